// Runs the player's spectrum and display functions as in the image. Regions of the trace:
// 1 windowFFT + FFT, 2 powerScale, 3 equDisplay, 4 waveDisplay, on a music-like capture
// (two tones and noise, every band non-zero). Then, for the check, a pure tone of 5 cycles
// in the 64 samples as the first spectrum of a file; its 32 outputs are printed.
#include <math.h>

#include "audio.h"
#include "equalizer.h"
#include "fft.h"
#include "harness.h"

static void spectrum(void) {
    windowFFT(inB);
    FFT();
}

int main(void) {
    initFFT();

    unsigned int noise = 12345;
    for (int i = 0; i < 64; i++) {
        noise = noise * 1103515245u + 12345u;
        double v = 60.0 * sin(6.283185307179586 * 3.0 * i / 64.0) + 35.0 * sin(6.283185307179586 * 11.0 * i / 64.0);
        int s = 128 + (int)lround(v) + (int)((noise >> 16) % 9) - 4;
        inB[i] = (unsigned char)s;
    }
    maxScale = 0.0f;

    benchMark();
    spectrum();
    benchMark();
    powerScale(outB);
    benchMark();
    equDisplay(outB);
    benchMark();
    waveDisplay(inB);
    benchMark();

    for (int i = 0; i < 64; i++)
        inB[i] = (unsigned char)(128 + lround(100.0 * sin(6.283185307179586 * 5.0 * i / 64.0)));
    maxScale = 0.0f;
    spectrum();
    powerScale(outB);
    for (int i = 0; i < 32; i++) {
        benchPrintInt(outB[i]);
        benchPrint("\n");
    }
    return 0;
}
