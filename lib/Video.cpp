// Video signal: Timer3 counts out each 63.5 us line, OC3 makes its sync pulse, SPI1 shifts
// the row out at 9 MHz, and DMA channels 1 and 0 feed SPI1 with two blank words and then
// the row's eight words. The Timer3 interrupt runs the vertical state machine.
#include "graphic.h"
#include "platform.h"

int VMap1[VWORDS];
#if VIDEO_DOUBLE_BUFFER
int VMap2[VWORDS];
#endif
int* VA = VMap1;
int* VH = VMap1;
volatile int* VPtr = nullptr;
volatile short VCount = 0;
volatile short VState = 0;
const short VS[4] = {1, 2, 3, 0};      // state that follows each state
const short VC[4] = {3, 30, 200, 29};  // length of the state that follows each state
const int zero[2] = {0, 0};

void initVideo(void) {
    // SPI1: master, 32-bit, framed, frame sync an active-high input (OC3's sync), clock / 4.
    SpiChnOpen(1, 0xE0008820, 4);
    AD1PCFGSET = 0x0004;  // AN2 is SS1: digital

    OC3RS = 0;        // sync low from count 0 ...
    OC3R = 180;       // ... to count 180 (5 us)
    OC3CON = 0x800D;  // on, Timer3, continuous pulses

    TMR3 = 0;
    PR3 = 2283;  // 2284 counts = 63.444 us per line
    T3CON = 0x8000;

    VState = 3;  // the first interrupt starts a frame with state 0
    VCount = 1;
    VA = VMap1;
#if VIDEO_DOUBLE_BUFFER
    VH = VMap2;
#else
    VH = VMap1;
#endif

    // Channel 1 sends the two blank words; when it is done it starts channel 0, which
    // sends the row.
    DmaChnOpen(1, 1, 0);
    DmaChnSetEventControl(1, 0x1810);  // start on IRQ 24, SPI1 transmit
    DmaChnSetTxfer(1, zero, &SPI1BUF, 8, 4, 4);
    DmaChnOpen(0, 0, 0);
    DmaChnSetEventControl(0, 0x1810);
    DmaChnSetTxfer(0, VPtr, &SPI1BUF, 32, 4, 4);
    DmaChnSetControl(0, 0x120);  // chained to channel 1

    IPC3CLR = 0x1C;
    IPC3SET = 0x1C;  // priority 7
    IEC0CLR = 0x1000;
    IEC0SET = 0x1000;
}

void haltVideo(void) { T3CON = T3CON & ~0x8000u; }

void* getAVideo(void) { return (void*)VA; }

void swapV(void) {
    if (VState == 3)
        while (VCount != 1) idleHook();  // until the last picture line is under way
    int* V = VA;
    VA = VH;
    VH = V;
    VPtr = VA;
}

void singleV(void) {
    VA = VMap1;
    VH = VA;
}

extern "C" ISR_SHADOW_MASKED void T3Interrupt(void) {
    VCount = (short)(VCount - 1);
    if (VCount == 0) {
        VCount = VC[VState & 3];
        VState = VS[VState & 3];
    }
    switch (VState) {
        case 0: VPtr = VA; break;
        case 1:
            OC3R = 1764;  // broad pulses
            break;
        case 2: OC3R = 180; break;
        default:  // a picture line
            SPI1BUF = 0;
            DCH0SSA = physAddr(VPtr);
            VPtr += 8;
            DmaChnEnable(1);
            break;
    }
    IFS0CLR = 0x1000;
}
