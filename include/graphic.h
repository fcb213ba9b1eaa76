// Composite video from a 256 x 200, 1-bit frame buffer, and drawing into it.
//
// A buffer is 200 rows of 8 words, row 0 at the top; pixel x of a row is bit 31 - (x mod 32)
// of word x / 32. Graphics coordinates (plot, line) have y = 0 at the bottom; the text
// cursor (cx, cy) counts 8 x 8 cells from the top left.
//
// Built with VIDEO_DOUBLE_BUFFER = 1, drawing goes into a hidden buffer that swapV shows.
#pragma once

#ifndef VIDEO_DOUBLE_BUFFER
#define VIDEO_DOUBLE_BUFFER 0
#endif

#define H_RES 256
#define V_RES 200
#define VWORDS (V_RES * H_RES / 32)

extern int VMap1[VWORDS];
#if VIDEO_DOUBLE_BUFFER
extern int VMap2[VWORDS];
#endif
extern int* VA;                // shown buffer
extern int* VH;                // drawing buffer
extern volatile int* VPtr;     // next row to send
extern volatile short VCount;  // lines left in the current vertical state
extern volatile short VState;  // 0 blank after, 1 vertical sync, 2 blank before, 3 picture
extern const short VS[4];
extern const short VC[4];
extern const int zero[2];

extern int cx, cy;  // text cursor, in cells

void initVideo(void);
void haltVideo(void);
void* getAVideo(void);
void swapV(void);
void singleV(void);

void clearScreen(void);
void clearHScreen(void);
void plot(unsigned int x, unsigned int y);
void line(short x0, short y0, short x1, short y1);
void putcV(char a);
void putsV(const char* s);
