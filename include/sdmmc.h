// SD/MMC card in SPI mode on SPI2: chip select RF0 (low selects), card detect RF1 (low
// while a card is in), write protect RG1 (high while protected), activity lamp RA2.
// Single 512-byte sectors, byte addressed; every time limit is a count of byte exchanges.
#pragma once
#include <stdint.h>

typedef uint32_t LBA;  // 512-byte sector number, from the first sector of the card

// initMedia results
#define SD_NO_IDLE 0x80       // the reset command was not answered with the idle state
#define SD_INIT_TIMEOUT 0x81  // the card did not leave the idle state

void initSD(void);
int getCD(void);
int getWP(void);
unsigned char writeSPI(unsigned char b);
int sendSDCmd(unsigned char c, unsigned int a);
int initMedia(void);
int readSECTOR(LBA a, char* p);
int writeSECTOR(LBA a, char* p);
