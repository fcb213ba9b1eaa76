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
unsigned char ASpectrum = 1;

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

// The timer period, in peripheral-clock ticks, whose tick rate 36 MHz / period is the
// nearest to `bitrate`: of the two periods around 36 MHz / bitrate, the one whose rate
// lies closer (44100 per second: 816 ticks, 44117.6 per second, not 817 and 44063.6).
static uint32_t periodFor(uint32_t bitrate) {
    uint32_t p = 36000000u / bitrate;
    uint64_t below = (uint64_t)(36000000u - bitrate * p) * (p + 1);  // p's rate above bitrate, times p (p + 1)
    uint64_t above = (uint64_t)(bitrate * (p + 1) - 36000000u) * p;  // (p + 1)'s rate below it, the same
    return below > above ? p + 1 : p;
}

// Called only while the Timer2 interrupt is off; enables it as the last step.
void startAudio(int bitrate, int position, int count) {
    CurBuf = 0;
    BPtr = (unsigned char*)&ABuffer[CurBuf][position];
    AEmptyFlag = 0;
    BCount = (short)count;
    PR2 = periodFor((uint32_t)bitrate) - 1;  // a period is PR2 + 1 ticks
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
// transform. Without ASpectrum a completed capture is drawn as the waveform and the
// capture re-armed at once: no transform, no bars, no waiting.
void background(void) {
    int state = backgroundState;
    if (!ASpectrum) {
        if (state == 1) {
            waveDisplay(inB);
            inCount = 0;  // before re-arming: the handler never stores past inB
            backgroundState = 0;
        }
    } else if (state == 1) {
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

// The sub-format of an extensible format chunk that holds plain PCM samples.
static const unsigned char kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
#define WAVE_FORMAT_PCM 0x0001
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

// The spectrum's share of a half. Each half must be refilled before it plays, and a
// visualisation step runs after each refill: the heavier one, windowFFT and FFT, takes
// about 117 000 instructions on the chip (./quorrela bench), and the longest refill, a
// read that crosses into a new cluster (a FAT sector and a data sector at 18 MHz), about
// 70 000 cycles. A half of 512 / skip ticks shorter than both together, 93 500 ticks of
// the 36 MHz peripheral clock (2.6 ms), gets the waveform only.
#define TRANSFORM_CYCLES 117000u
#define LONGEST_REFILL_CYCLES 70000u
#define SPECTRUM_MIN_HALF ((TRANSFORM_CYCLES + LONGEST_REFILL_CYCLES) / 2u)

// Bytes that can be a chunk identifier: four printable characters.
static int chunkId(const unsigned char* p) {
    for (int i = 0; i < 4; i++)
        if (p[i] < 0x20 || p[i] > 0x7E) return 0;
    return 1;
}

// Where the chunk after the one at `at` starts: its 8-byte header, its data, and a pad byte
// (0) when the length is odd. A writer that left the pad out has the next identifier right
// after the data; such files are still read. Past the first sector only 512 is returned.
static uint32_t nextChunk(const unsigned char* h, uint32_t at) {
    uint32_t len = le32(h + at + 4);
    if (len > 512) return 512;
    uint32_t next = at + 8 + len;
    if ((len & 1) == 0 || next > 504) return next + (len & 1);
    if (h[next] == 0) return next + 1;  // the pad byte
    if (next + 1 <= 504 && (memcmp(h + next + 1, "data", 4) == 0 || memcmp(h + next + 1, "fmt ", 4) == 0))
        return next + 1;  // a pad byte that is not 0
    return chunkId(h + next) ? next : next + 1;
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

#define LENGTH_UNKNOWN 0xFFFFFFFFu

unsigned int playWAV(const char* name) {
    WAVE wav;

    MFILE* fp = fopenM(name, "r");
    if (!fp) return 0;
    const unsigned char* h = fp->buffer;  // the file's first 512 bytes

    if (memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0) goto reject;

    // The chunks in the order of the file, among the headers that lie wholly in the first
    // 512 bytes: the format chunk, then the data chunk.
    {
        uint32_t wi = 12, fmt = 0;
        for (;;) {
            if (wi > 504) goto reject;
            if (memcmp(h + wi, "data", 4) == 0) break;
            if (fmt == 0 && memcmp(h + wi, "fmt ", 4) == 0) fmt = wi;
            wi = nextChunk(h, wi);
        }
        if (fmt == 0 || le32(h + fmt + 4) < 16 || fmt + 8 + 16 > 512) goto reject;
        const unsigned char* f = h + fmt + 8;
        wav.subtype = le16(f);
        wav.channels = le16(f + 2);
        wav.srate = le32(f + 4);
        wav.bps = le32(f + 8);
        wav.bpsample = le16(f + 12);
        wav.bitpsample = le16(f + 14);
        wav.dlength = le32(h + wi + 4);

        // What the engine plays: PCM samples of 8 (unsigned) or 16 bits (signed), one or two
        // channels, frames of exactly those samples.
        if (wav.subtype == WAVE_FORMAT_EXTENSIBLE) {
            if (le32(h + fmt + 4) < 40 || fmt + 8 + 40 > 512 || memcmp(f + 24, kPcmSubFormat, 16) != 0) goto reject;
        } else if (wav.subtype != WAVE_FORMAT_PCM) {
            goto reject;
        }
        if ((wav.bitpsample != 8 && wav.bitpsample != 16) || (wav.channels != 1 && wav.channels != 2) ||
            wav.bpsample != wav.channels * (wav.bitpsample / 8))
            goto reject;

        // Rate and step; rates above 48000 are halved, every second frame skipped. The step
        // must fit its 8 bits, and the period its 16-bit register.
        uint32_t rate = wav.bps / wav.bpsample;
        unsigned int skip = wav.bpsample;
        while (rate > 48000) {
            rate >>= 1;
            skip <<= 1;
        }
        if (skip > 255 || rate == 0 || 36000000 / rate >= 65538) goto reject;

        CurBuf = 0;
        ACfg.stereo = wav.channels == 2 ? 1 : 0;
        ACfg.size = 1;
        ACfg.fix = 0;
        ACfg.skip = (unsigned char)skip;
        uint32_t start = wi + 8;  // the first sample frame
        int32_t pos = (int32_t)start;
        if (wav.bitpsample == 16) {
            pos = (int32_t)start + 1;  // the high byte of the first sample
            ACfg.size = 2;
            ACfg.fix = 0x80;
        }

        // The first read ends at a frame boundary: every later block of 512 bytes then
        // begins with a whole frame, where the engine takes it to begin.
        uint32_t first = start + (512 - start) / wav.bpsample * wav.bpsample;
        int32_t n = (int32_t)freadM(ABuffer[0], first, fp);  // header included
        // A data length of 0 or 0xFFFFFFFF is written when the length is not known: the
        // data then run to the end of the file. A known length can end them in this block.
        int known = wav.dlength != 0 && wav.dlength != LENGTH_UNKNOWN;
        int32_t end = n;
        if (known && n > (int32_t)start && wav.dlength < (uint32_t)n - start) end = (int32_t)(start + wav.dlength);
        // The first half must give at least one tick.
        if (end - pos < (int32_t)skip) goto reject;
        int32_t count = (end - pos) / (int32_t)skip;
        // Bytes still to read: up to offset dlength of the file, or to its end.
        uint32_t left = (uint32_t)n < first   ? 0
                        : !known              ? LENGTH_UNKNOWN
                        : wav.dlength > first ? wav.dlength - first
                                              : 0;

        showLine(4, 18, "Length:");
        showValue(5, "%lu byte", wav.dlength);
        showLine(6, 18, "Sample Rate:");
        showValue(7, "%lu smp/s", wav.srate);
        showLine(8, 18, "Resolution:");
        showValue(9, "%lu bit", wav.bitpsample);
        if (wav.channels == 2) showLine(10, 19, "Stereo");

        ASpectrum = (512u / skip) * periodFor(rate) >= SPECTRUM_MIN_HALF ? 1 : 0;
        startAudio((int)rate, (int)pos, (int)count);
        AEmptyFlag = 1;  // half 1 holds nothing yet
        maxScale = 0;

        // A read that gives fewer bytes than asked (the file's end, a bad sector, a broken
        // chain, the card pulled) is the last block.
        int refilled = 0;
        short playing = 0;
        char* half = 0;
        unsigned int d = 512;
        while (left >= 512) {
            if (readKEY()) goto stop;  // the half in play still finishes
            if (!AEmptyFlag) {
                idleHook();
                continue;
            }
            playing = CurBuf;
            half = ABuffer[1 - playing];
            d = freadM(half, 512, fp);
            if (left != LENGTH_UNKNOWN) left -= 512;
            if (d < 512) break;
            AEmptyFlag = 0;
            refilled = 1;
            background();
        }
        if (d == 512 && left > 0) {  // the rest of the data
            while (!AEmptyFlag) idleHook();
            playing = CurBuf;
            half = ABuffer[1 - playing];
            d = freadM(half, left, fp);
        } else if (d == 512) {
            // The data ended with a whole block: it is the last refill, which the engine may
            // not have started yet. It is played like a last block, not dropped.
            if (refilled)
                while (!AEmptyFlag) idleHook();
            goto stop;
        }

        // The last block: the rest of the half repeats its last byte, so the outputs hold
        // the last level.
        if (d > 0) {
            memset(half + d, half[d - 1], 512 - d);
            if (CurBuf == playing) {  // not started yet: wait until the engine moves on to it
                AEmptyFlag = 0;
                while (!AEmptyFlag) idleHook();
            }
        } else if (CurBuf != playing) {
            goto halt;  // nothing came, and the engine already plays the half meant for it
        }
    }

stop:
    AEmptyFlag = 0;
    while (!AEmptyFlag) idleHook();  // the half being played is finished
halt:
    haltAudio();
    fcloseM(fp);
    return 1;

reject:
    fcloseM(fp);
    return 0;
}
