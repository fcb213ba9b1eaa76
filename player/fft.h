// 64-point spectrum: the capture buffer the audio handler fills, the transform, and the
// 32 band powers scaled against the loudest band met since the file started.
#pragma once

extern unsigned char inB[64];    // captured output samples, 0..255, centred on 128
extern unsigned short outB[32];  // scaled band powers; outB[0] is always 0
extern float maxScale;           // largest band power since it was last set to 0

extern float xr[64], xi[64];   // working arrays; the spectrum in bit-reversed order
extern float wr[32], wi[32];   // twiddles: cos and sin of 2 pi n / 64
extern unsigned char rev[32];  // rev[n]: n with its six low bits reversed

void initFFT(void);
void windowFFT(unsigned char* s);
void FFT(void);
void powerScale(unsigned short* r);
