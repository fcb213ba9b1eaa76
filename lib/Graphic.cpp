// Drawing into the frame buffers: clearing, points, lines and 8 x 8 text. The video signal
// that shows them is in Video.cpp.
#include <string.h>

#include "font.h"
#include "graphic.h"

int cx = 0, cy = 0;

void clearScreen(void) {
    memset(VA, 0, VWORDS * sizeof(int));
    cy = 0;
    cx = 0;
}

void clearHScreen(void) {
    memset(VH, 0, VWORDS * sizeof(int));
    cy = 0;
    cx = 0;
}

void plot(unsigned int x, unsigned int y) {
    // Negative coordinates cast to unsigned become huge, so the two upper bounds reject them too.
    // Pixel (33, 0) sets mask 0x40000000 in word 199 * 8 + 1 = 1593.
    if (x < H_RES && y < V_RES) VH[(V_RES - 1 - y) * 8 + x / 32] |= (int)(0x80000000u >> (x & 31));
}

static short absShort(short v) { return v < 0 ? (short)-v : v; }

void line(short x0, short y0, short x1, short y1) {
    // A line with an end outside is dropped whole, not clipped. Ends at 256 or 200 pass, and plot
    // discards their off-screen pixels.
    if (x0 < 0 || x0 > H_RES || x1 < 0 || x1 > H_RES || y0 < 0 || y0 > V_RES || y1 < 0 || y1 > V_RES) return;
    bool steep = absShort((short)(y1 - y0)) > absShort((short)(x1 - x0));
    short t;
    if (steep) {
        t = x0;
        x0 = y0;
        y0 = t;
        t = x1;
        x1 = y1;
        y1 = t;
    }
    if (x0 > x1) {
        t = x0;
        x0 = x1;
        x1 = t;
        t = y0;
        y0 = y1;
        y1 = t;
    }
    short deltax = (short)(x1 - x0);
    short deltay = absShort((short)(y1 - y0));
    short error = 0;
    short y = y0;
    short ystep = y0 < y1 ? 1 : -1;
    // The end with the larger x (y when steep) is left undrawn, whichever order the ends came in;
    // equal ends draw nothing.
    for (short x = x0; x < x1; x++) {
        if (steep)
            plot((unsigned int)y, (unsigned int)x);
        else
            plot((unsigned int)x, (unsigned int)y);
        error = (short)(error + deltay);
        // With deltax 4 and deltay 1, error reaches 2 after the second pixel, y steps once and
        // error drops to -2.
        if (2 * error >= deltax) {
            y = (short)(y + ystep);
            error = (short)(error - deltax);
        }
    }
}

void putcV(char a) {
    unsigned char c = (unsigned char)a;
    if (c == 8) {  // backspace: back one cell, nothing erased
        if (cx > 0) cx--;
        return;
    }
    if (c < 0x20 || c >= 0x80) return;
    // A cursor set below 0 is taken as 0, so no write leaves the buffer.
    if (cx < 0) cx = 0;
    if (cy < 0) cy = 0;
    // Wrapping waits for the next character, so filling the last cell does not scroll yet.
    if (cx >= 32) {
        cx = 0;
        cy++;
    }
    if (cy >= 25) {  // scroll up one text row
        for (int i = 64; i < VWORDS; i++) VH[i - 64] = VH[i];
        for (int i = VWORDS - 64; i < VWORDS; i++) VH[i] = 0;
        cy = 24;
    }
    const unsigned char* glyph = &Font8x8[(c - 0x20) * 8];
    // Four cells share a word, leftmost in the top byte: cx = 5 gives word 1, shift 16.
    int shift = 8 * (3 - (cx % 4));
    int* w = &VH[cy * 64 + cx / 4];
    for (int i = 0; i < 8; i++, w += 8)
        *w = (int)(((unsigned int)*w & ~(0xFFu << shift)) | ((unsigned int)glyph[i] << shift));
    cx++;
}

void putsV(const char* s) {
    while (*s) putcV(*s++);
    cx = 0;
    cy++;
}
