// Bar i covers frame-buffer rows 6i and 6i + 1, pixels 0..127, in 16 steps of 8 pixels;
// step k is lit when the band's value is above 2^k, so each step is a doubling of power.
// Bytes go straight into the shown buffer; rows 6i + 2 .. 6i + 5 and the right half are
// never touched.
#include "equalizer.h"

#include "graphic.h"

int peak[32];

void equDisplay(unsigned short* buffer) {
    static int cycle;
    cycle++;
    unsigned char* p = (unsigned char*)getAVideo();

    int thick = 2;  // the largest pitch at which 32 bars fit the screen
    while (32 * (thick + 1) < V_RES) thick++;

    for (int i = 0; i < 32; i++) {
        unsigned int v = buffer[i];
        for (int row = 0; row < 2; row++) {
            unsigned char* q = p + row * 32;
            unsigned int step = 1;  // 2^k
            for (int k = 0; k < 16; k++, step <<= 1) {
                if (step < v) {
                    if (peak[i] < k) peak[i] = k;
                    q[k ^ 3] = 0xFF;
                } else {
                    q[k ^ 3] = peak[i] == k ? 0xFF : 0;  // the marker, where the bar is dark
                }
            }
        }
        p += thick * 32;
        if ((cycle & 3) == 0) peak[i]--;
    }
}
