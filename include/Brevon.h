// Board support: start-up configuration, millisecond delays and the four push buttons.
#pragma once

// Key codes: the OR of the buttons held; getKEY adds KEY_LONG for a long press.
#define KEY_S1 8
#define KEY_S2 4
#define KEY_S3 2
#define KEY_S4 1
#define KEY_LONG 0x80

void initBrevon(void);
void Delayms(unsigned int t);
int readKEY(void);
int getKEY(void);
