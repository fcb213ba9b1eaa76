// A small caller of the geometry module on the simulated board: a wire-frame cube,
// double-buffered, its hidden faces dropped. S1/S2 turn it about the vertical axis, S3/S4
// about the horizontal one; it also spins slowly about its own z axis.
#include "Brevon.h"
#include "geometry.h"
#include "graphic.h"
#include "platform.h"

BOOT_CONFIG_WORD(2, 0x00008731);
BOOT_CONFIG_WORD(1, 0x001FC583);
BOOT_CONFIG_WORD(0, 0x11FFF00B);

// Corners of a cube of side 240 around the origin.
static short corner[8][3] = {{-120, -120, -120}, {120, -120, -120}, {120, 120, -120}, {-120, 120, -120},
                             {-120, -120, 120},  {120, -120, 120},  {120, 120, 120},  {-120, 120, 120}};
// Faces, corners counter-clockwise as seen from outside.
static const int face[6][4] = {{4, 5, 6, 7}, {1, 0, 3, 2}, {5, 1, 2, 6}, {0, 4, 7, 3}, {7, 6, 2, 3}, {0, 1, 5, 4}};

int main(void) {
    short alpha = 20, beta = 30, gamma = 0;
    short p[8][3];

    initBrevon();
    clearScreen();
    initVideo();
    for (;;) {
        initWorld(alpha, beta, gamma, 0, 0, 0);
        for (int i = 0; i < 8; i++) {
            matrixProd(corner[i], p[i]);
            normalize(p[i]);
            perspective(p[i]);
            p[i][0] = (short)(p[i][0] + H_RES / 2);
            p[i][1] = (short)(p[i][1] + V_RES / 2);
        }
        clearHScreen();
        for (int f = 0; f < 6; f++) {
            const int* c = face[f];
            if (vectorZProduct(p[c[0]], p[c[1]], p[c[2]]) <= 0) continue;  // turned away
            for (int k = 0; k < 4; k++) {
                short* a = p[c[k]];
                short* b = p[c[(k + 1) % 4]];
                line(a[0], a[1], b[0], b[1]);
                plot((unsigned int)b[0], (unsigned int)b[1]);
            }
        }
        swapV();

        int k = readKEY();
        if (k == KEY_S1) beta = (short)(beta - 3);
        if (k == KEY_S2) beta = (short)(beta + 3);
        if (k == KEY_S3) alpha = (short)(alpha - 3);
        if (k == KEY_S4) alpha = (short)(alpha + 3);
        gamma = (short)((gamma + 1) % 360);
        Delayms(15);
    }
}
