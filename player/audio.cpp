// Audio playback. The Timer2 interrupt sends one sample frame per tick to the two PWM
// outputs from half CurBuf of ABuffer and switches halves when one is used up; the
// streaming loop of playWAV refills the idle half from the card and, after each refill,
// runs one step of the visualisation (transform, or bars and waveform).
#include "audio.h"

#include <stdio.h>
#include <string.h>

#include "Brevon.h"
#include "equalizer.h"
#include "fft.h"
#include "fileio.h"
#include "graphic.h"
#include "platform.h"

AudioCfg ACfg;
char ABuffer[2][512];
volatile short CurBuf;
volatile short AEmptyFlag;
unsigned char* BPtr;
short BCount;

volatile int inCount;
volatile int backgroundState;

// ------------------------------------------------------------------------------ engine
void initAudio(void) {
    OC1RS = 0;
    OC1R = 0;
    OC1CON = 0x8006;  // on, PWM without fault input, Timer2, 16-bit
    OC2RS = 0;
    OC2R = 0;
    OC2CON = 0x8006;
    TMR2 = 0;
    PR2 = 0;         // no period until a file starts
    T2CON = 0x8000;  // on, 1:1, peripheral clock
    IPC2CLR = 0x1c;
    IPC2SET = 0x10;  // priority 4, sub-priority 0
}

// Called only while the Timer2 interrupt is off; enables it as the last step.
void startAudio(int bitrate, int position, int count) {
    CurBuf = 0;
    BPtr = (unsigned char*)&ABuffer[CurBuf][position];
    AEmptyFlag = 0;
    BCount = (short)count;
    PR2 = 36000000 / bitrate;
    OC1RS = 128;
    OC1R = OC1RS;
    OC2RS = 128;
    OC2R = OC2RS;
    IFS0CLR = 0x100;
    IEC0CLR = 0x100;
    IEC0SET = 0x100;
}

// Timer2 and the PWM channels keep running: both outputs hold their last duty.
void haltAudio(void) {
    IEC0CLR = 0x100;
    IEC0SET = 0;
}

// Priority 4; lets the video interrupt (7) in. A duty is 30 + the sample byte: 30 to 285
// timer ticks, whatever the period.
extern "C" ISR_NESTING void T2Interrupt(void) {
    unsigned char left = (unsigned char)(*BPtr ^ ACfg.fix);
    OC1RS = 30u + left;
    if (ACfg.stereo)
        OC2RS = 30u + (unsigned char)(BPtr[ACfg.size] ^ ACfg.fix);
    else
        OC2RS = 30u + left;

    if (backgroundState == 0) {  // capture for the visualisation
        int n = inCount;
        if (n < 64) inB[n] = left;
        inCount = n + 1;
        if (n + 1 >= 64) backgroundState = backgroundState + 1;
    }

    BPtr += ACfg.skip;
    if (--BCount == 0) {
        CurBuf = (short)(1 - CurBuf);
        BPtr = (unsigned char*)&ABuffer[CurBuf][ACfg.size - 1];
        BCount = (short)(512 / ACfg.skip);
        AEmptyFlag = 1;
    }
    IFS0CLR = 0x100;
}

// ----------------------------------------------------------------------- visualisation
// Alternates: a completed capture is transformed; the next call shows the result, re-arms
// the capture, waits for it and draws the waveform of the samples the call after will
// transform.
void background(void) {
    int state = backgroundState;
    if (state == 1) {
        windowFFT(inB);
        FFT();
        backgroundState = 3;
    } else if (state == 3) {
        inCount = 0;  // before re-arming: the handler never stores past inB
        backgroundState = 0;
        powerScale(outB);
        equDisplay(outB);
        while (backgroundState == 0) idleHook();
        waveDisplay(inB);
    }
}

// One row per sample from row 135 down, the value from pixel 128 (0) to 255; each row is
// cleared just before its dot is drawn.
void waveDisplay(unsigned char* b) {
    unsigned char* p = (unsigned char*)getAVideo() + 135 * 32 + 16;
    for (int i = 0; i < 64; i++) {
        memset(p, 0, 16);
        plot(128u + b[i] / 2u, (unsigned int)(64 - i));
        p += 32;
    }
}

// ---------------------------------------------------------------------------- playback
// Header fields are assembled byte by byte: a chunk may start at an odd offset.
static uint16_t le16(const unsigned char* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void showLine(int row, int col, const char* text) {
    cy = row;
    cx = col;
    putsV(text);
}

// One value line of the file data, formatted into 16 bytes: an absurd header value is
// cut short instead of overrunning the buffer.
static void showValue(int row, const char* format, unsigned long v) {
    char s[16];
    snprintf(s, sizeof s, format, v);
    showLine(row, 19, s);
}

unsigned int playWAV(const char* name) {
    WAVE wav;

    MFILE* fp = fopenM(name, "r");
    if (!fp) return 0;
    const unsigned char* h = fp->buffer;  // the file's first 512 bytes

    if (memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0 || memcmp(h + 12, "fmt ", 4) != 0) {
        fcloseM(fp);
        return 0;
    }
    wav.channels = le16(h + 22);
    wav.srate = le32(h + 24);
    wav.bps = le32(h + 28);
    wav.bpsample = le16(h + 32);
    wav.bitpsample = le16(h + 34);

    // The data chunk, among the chunk headers that lie wholly in the first 512 bytes.
    // Offsets are 16-bit; a length that would wrap the offset back ends the search.
    uint16_t wi = (uint16_t)(20 + le16(h + 16));
    for (;;) {
        if (wi > 504) {
            fcloseM(fp);
            return 0;
        }
        if (memcmp(h + wi, "data", 4) == 0) break;
        uint16_t next = (uint16_t)(wi + le16(h + wi + 4) + 8);
        if (next <= wi) {
            fcloseM(fp);
            return 0;
        }
        wi = next;
    }
    wav.dlength = le32(h + wi + 4);

    // Rate and step; rates above 48000 are halved, every second frame skipped. The step
    // must fit its 8 bits, and the period its 16-bit register.
    if (wav.bpsample == 0) {
        fcloseM(fp);
        return 0;
    }
    uint32_t rate = wav.bps / wav.bpsample;
    unsigned int skip = wav.bpsample;
    while (rate > 48000) {
        rate >>= 1;
        skip <<= 1;
    }
    if (skip > 255 || rate == 0 || 36000000 / rate >= 65538) {
        fcloseM(fp);
        return 0;
    }

    CurBuf = 0;
    ACfg.stereo = wav.channels == 2 ? 1 : 0;
    ACfg.size = 1;
    ACfg.fix = 0;
    ACfg.skip = (unsigned char)skip;
    int32_t pos = wi + 8;
    if (wav.bitpsample == 16) {
        pos = wi + 9;  // the high byte of the first sample
        ACfg.size = 2;
        ACfg.fix = 0x80;
    }
    // A frame step shorter than the bytes a tick plays would read past the half.
    if (skip < (unsigned int)ACfg.size * (ACfg.stereo + 1u)) {
        fcloseM(fp);
        return 0;
    }

    int32_t n = (int32_t)freadM(ABuffer[0], 512, fp);  // header included
    // The first half must give at least one tick.
    if (n - pos < (int32_t)skip) {
        fcloseM(fp);
        return 0;
    }
    int32_t count = (n - pos) / (int32_t)skip;
    int32_t lc = n < 512 ? 0 : (int32_t)(wav.dlength - 512);

    showLine(4, 18, "Length:");
    showValue(5, "%lu byte", wav.dlength);
    showLine(6, 18, "Sample Rate:");
    showValue(7, "%lu smp/s", wav.srate);
    showLine(8, 18, "Resolution:");
    showValue(9, "%lu bit", wav.bitpsample);
    if (wav.channels == 2) showLine(10, 19, "Stereo");

    startAudio((int)rate, (int)pos, (int)count);
    AEmptyFlag = 1;  // half 1 holds nothing yet
    maxScale = 0;

    int refilled = 0;
    while (lc >= 512) {
        if (readKEY()) goto stop;  // the half in play still finishes
        if (AEmptyFlag) {
            freadM(ABuffer[1 - CurBuf], 512, fp);
            lc -= 512;
            AEmptyFlag = 0;
            refilled = 1;
            background();
        } else {
            idleHook();
        }
    }

    if (lc > 0) {
        while (!AEmptyFlag) idleHook();
        char* half = ABuffer[1 - CurBuf];
        unsigned int d = freadM(half, (unsigned int)lc, fp);
        // The rest of the last half repeats the last byte, so the outputs hold the last
        // level; with nothing read it repeats the last byte of the half in play.
        char last = d > 0 ? half[d - 1] : ABuffer[CurBuf][511];
        if (d < 512) memset(half + d, last, 512 - d);
        AEmptyFlag = 0;
        while (!AEmptyFlag) idleHook();
    } else if (refilled) {
        // The data ended with a whole block: it is the last refill, which the engine may
        // not have started yet. It is played like a last block, not dropped.
        while (!AEmptyFlag) idleHook();
    }

stop:
    AEmptyFlag = 0;
    while (!AEmptyFlag) idleHook();  // the half being played is finished
    haltAudio();
    fcloseM(fp);
    return 1;
}
