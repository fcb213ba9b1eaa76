// Audio playback: the PWM output engine (Timer2, OC1 left, OC2 right) with its two-half
// sample buffer, WAV file playback from the card, and the visualisation cycle run between
// buffer refills.
#pragma once
#include <stdint.h>

typedef struct {
    unsigned char stereo;  // 1: the right sample lies `size` bytes after the left one
    unsigned char fix;     // XORed onto every played byte: 0x80 turns signed into unsigned
    unsigned char skip;    // bytes per output tick: frame size times the decimation factor
    unsigned char size;    // bytes per single-channel sample; only the last (high) one plays
} AudioCfg;

// The RIFF header as declared: the fields run in the reverse of the file order.
typedef struct {
    uint32_t dlength;  // data length in bytes
    char data[4];
    uint16_t bitpsample;  // bits per sample
    uint16_t bpsample;    // bytes per sample frame (block align)
    uint32_t bps;         // bytes per second
    uint32_t srate;       // sample rate
    uint16_t channels;
    uint16_t subtype;  // format tag
    uint32_t flength;  // format chunk length
    char fmt_[4];
    char type[4];
    uint32_t tlength;  // RIFF length
    char riff[4];
} WAVE;

extern AudioCfg ACfg;
extern char ABuffer[2][512];
extern volatile short CurBuf;      // the half being played
extern volatile short AEmptyFlag;  // 1: the idle half may be overwritten
extern unsigned char* BPtr;        // the byte of the current frame for the left output
extern short BCount;               // ticks left in the current half

// Capture hand-over with the visualisation: 0 capturing, 1 captured, 3 transformed.
extern volatile int inCount;
extern volatile int backgroundState;
// 1: the halves last long enough for the spectrum; 0: the visualisation draws only the
// waveform (set by playWAV for each file).
extern unsigned char ASpectrum;

void initAudio(void);
void startAudio(int bitrate, int position, int count);
void haltAudio(void);

unsigned int playWAV(const char* name);

void background(void);
void waveDisplay(unsigned char* b);
