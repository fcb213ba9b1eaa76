// Radix-2 decimation-in-frequency transform over 64 complex points in single precision,
// natural-order input, bit-reversed output, no scaling; then band powers scaled to 16 bits.
#include "fft.h"

#include <math.h>

unsigned char inB[64];
unsigned short outB[32];
float maxScale;

float xr[64], xi[64];
float wr[32], wi[32];
unsigned char rev[32];

void initFFT(void) {
    for (int n = 0; n < 32; n++) {
        double angle = n * 0.09817477042468103;  // 2 pi / 64
        wr[n] = (float)cos(angle);
        wi[n] = (float)sin(angle);
        unsigned char r = 0;
        for (int b = 0; b < 6; b++)
            if (n & (1 << b)) r |= (unsigned char)(1 << (5 - b));
        rev[n] = r;
    }
}

// No window weighting: every sample counts with weight 1.
void windowFFT(unsigned char* s) {
    for (int i = 0; i < 64; i++) {
        xr[i] = (float)(s[i] - 128);
        xi[i] = 0.0f;
    }
}

void FFT(void) {
    for (int m = 32, k = 0; m > 0; m >>= 1, k++) {
        for (int i = 0; i < 64; i += 2 * m) {
            for (int j = 0; j < m; j++) {
                int a = i + j, b = i + j + m;
                float c = wr[j << k], s = wi[j << k];
                float pr = xr[a] - xr[b];
                float pi = xi[a] - xi[b];
                xr[a] = xr[a] + xr[b];
                xi[a] = xi[a] + xi[b];
                // The difference turned by e^(+j 2 pi index / 64).
                xr[b] = pr * c - pi * s;
                xi[b] = pr * s + pi * c;
            }
        }
    }
}

// Bands 1..31 (band 0, the constant part, is left out). Once per transform: the powers
// replace the spectrum in xr.
void powerScale(unsigned short* r) {
    float max = maxScale;
    for (int i = 1; i < 32; i++) {
        int p = rev[i];
        float t = xr[p] * xr[p] + xi[p] * xi[p];
        xr[p] = t;
        if (t > max) max = t;
    }
    maxScale = max;
    r[0] = 0;
    if (max <= 0.0f) {  // nothing but silence so far: no scale to divide by
        for (int i = 1; i < 32; i++) r[i] = 0;
        return;
    }
    float scale = 65536.0f / max;
    for (int i = 1; i < 32; i++) {
        float t = xr[rev[i]] * scale;
        if (t > 65535.0f) t = 65535.0f;
        r[i] = (unsigned short)t;
    }
}
