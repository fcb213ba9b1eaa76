// The graph demo: a damped radial ripple z = A cos(r) / (r + 1) drawn as a 20 x 20 wire
// mesh in an oblique view, double-buffered. S1/S2 move the ripple's centre, S3/S4 change
// its amplitude; a short S1 press at the start picks amplitude 75, any other press 0.
#include <math.h>

#include "Brevon.h"
#include "graphic.h"
#include "platform.h"

BOOT_CONFIG_WORD(2, 0x00008731);  // PLL: 8 MHz / 2 x 18 / 1 = 72 MHz
BOOT_CONFIG_WORD(1, 0x001FC583);  // primary oscillator XT with PLL, bus divider 1, no watchdog
BOOT_CONFIG_WORD(0, 0x11FFF00B);  // debugger off, PGEC2/PGED2, no write protection

typedef struct {
    int x, y;
} point;

point edge[20];  // last drawn point of each grid column (the previous row)
point prev;      // last drawn point of the current row

static const double K = 0.09424777960769379;  // 0.03 pi: grid units to radians

int main(void) {
    int i, j, x, y, z, px, py;
    float xf, yf, sf, zf;

    initBrevon();
    clearScreen();
    initVideo();

    int xoff = 100;
    int scale = getKEY() == KEY_S1 ? 75 : 0;

    for (;;) {
        clearHScreen();
        line(5, 10, 246, 10);  // x axis
        line(8, 8, 130, 130);  // depth axis
        for (j = 0; j < 20; j++) edge[j] = {j * 5 + 10, j * 5 + 10};

        for (i = 0; i < 20; i++) {
            x = i * 10;
            xf = (float)((float)(x - xoff) * K);
            prev = {x + 10, 10};
            for (j = 0; j < 20; j++) {
                y = j * 10;
                yf = (float)((float)(y - 100) * K);
                sf = (float)sqrt((double)(xf * xf + yf * yf));
                zf = (float)((double)(1.0f / (sf + 1.0f)) * cos((double)sf));
                z = (int)((float)scale * zf);
                px = y / 2 + x + 10;
                py = y / 2 + z + 10;
                plot((unsigned int)px, (unsigned int)py);
                line((short)px, (short)py, (short)prev.x, (short)prev.y);
                line((short)px, (short)py, (short)edge[j].x, (short)edge[j].y);
                prev = {px, py};
                edge[j] = {px, py};
            }
        }
        swapV();

        switch (readKEY()) {
            case KEY_S1: xoff--; break;
            case KEY_S2: xoff++; break;
            case KEY_S3: scale--; break;
            case KEY_S4: scale++; break;
            default: break;
        }
    }
}
