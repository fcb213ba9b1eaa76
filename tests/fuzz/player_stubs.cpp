// What the player's audio module needs around it when it runs on the sector-level stand-in:
// registers that keep nothing, a screen that shows nothing, no spectrum, and a Timer2
// interrupt that comes whenever the code waits for one. A play stops after a few refills
// (a key is pressed), so that a header that promises gigabytes costs no more than any other.
#include <cstdint>

#include "Brevon.h"
#include "audio.h"
#include "equalizer.h"
#include "fft.h"
#include "graphic.h"
#include "platform.h"

namespace {
int keyPolls = 0;
unsigned char frame[200 * 32];
}  // namespace

namespace sim {
SpiRegisters spi2Stub;
SpiRegisters& spi2Registers = spi2Stub;
TimerRegisters timerStub;
TimerRegisters &timer1Registers = timerStub, &timer2Registers = timerStub, &timer3Registers = timerStub;
PortRegisters portStub;  // no input level known: every read asks hostPortRead
PortRegisters& portRegisters = portStub;
CompareRegisters compareStub[3];  // never in place: a duty write goes to hostCompareRsWrite
CompareRegisters& oc1Registers = compareStub[0];
CompareRegisters& oc2Registers = compareStub[1];
CompareRegisters& oc3Registers = compareStub[2];
InterruptRegisters interruptStub;  // no host core: an acknowledge goes to hostFlagClear
InterruptRegisters& interruptRegisters = interruptStub;
}  // namespace sim

namespace platform {
uint32_t sfrRead(uint32_t) { return 0; }
void sfrWrite(uint32_t, uint32_t) {}
void hostAdvance(uint32_t) {}
void hostSpi2Settle() {}
uint32_t hostPortRead(uint32_t) { return 0; }
uint32_t hostTimerCountRead(uint32_t) { return 0; }
void hostCompareRsWrite(uint32_t, uint32_t) {}
void hostSpi1BufferWrite(uint32_t) {}
void hostDmaWrite(uint32_t, uint32_t) {}
void hostFlagClear(uint32_t, uint32_t) {}
void hostIdle() { T2Interrupt(); }
}  // namespace platform

int readKEY(void) { return ++keyPolls > 4; }

int cx, cy;
void putsV(const char* s) {
    while (*s) ++s;
}
void plot(unsigned int, unsigned int) {}
void* getAVideo(void) { return frame; }

unsigned char inB[64];
unsigned short outB[32];
float maxScale;
void windowFFT(unsigned char*) {}
void FFT(void) {}
void powerScale(unsigned short*) {}
void equDisplay(unsigned short*) {}

// A play from a fresh start, as after a reset of the player.
unsigned playBounded(const char* name) {
    keyPolls = 0;
    CurBuf = 0;
    AEmptyFlag = 0;
    inCount = 0;
    backgroundState = 0;
    return playWAV(name);
}
