// Board support: clocks, cache and interrupt mode, the general-exception policy, the
// millisecond delay on Timer1 and the debounced buttons.
#include "Brevon.h"

#include "platform.h"

void initBrevon(void) {
    DDPCONCLR = 1u << 3;  // JTAGEN off: the JTAG pins become ordinary I/O
    SYSTEMConfigPerformance(72000000);
    INTEnableSystemMultiVectoredInt();
    LATA = 0;
    TRISA = 0xFF80;  // RA0..RA6 outputs (low); RA7 (S3) and up stay inputs
}

// Kept for a debugger: the core's Cause and Status at the exception.
volatile unsigned int ExceptionCause, ExceptionStatus;

extern "C" void _general_exception_handler(unsigned int c, unsigned int s) {
    ExceptionCause = c;
    ExceptionStatus = s;
    for (;;) exceptionHalt(c, s);  // halted until reset
}

void Delayms(unsigned int t) {
    T1CON = 0x8000;  // on, peripheral clock, 1:1
    while (t--) {
        TMR1 = 0;
        while (TMR1 < 36000) {  // 1 ms at 36 MHz
        }
    }
}

int readKEY(void) {
    int k = 0;
    if (!(PORTD & (1u << 6))) k += KEY_S1;
    if (!(PORTD & (1u << 7))) k += KEY_S2;
    if (!(PORTA & (1u << 7))) k += KEY_S3;
    if (!(PORTD & (1u << 13))) k += KEY_S4;
    return k;
}

int getKEY(void) {
    int steady = 0, held = 0, code = 0;

    // Press: ten samples in a row with a button down; the result is the largest sample.
    while (steady < 10) {
        Delayms(10);
        int k = readKEY();
        if (k) {
            if (k > code) code = k;
            steady++;
        } else {
            steady = 0;
        }
    }
    // Release: ten samples in a row with all buttons up; time held is never reset.
    steady = 0;
    while (steady < 10) {
        Delayms(10);
        int k = readKEY();
        if (k) {
            if (k > code) code = k;
            held++;
            steady = 0;
        } else {
            steady++;
        }
    }
    return held >= 51 ? code + KEY_LONG : code;
}
