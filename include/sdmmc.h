// SD/MMC card in SPI mode on SPI2: chip select RF0 (low selects), card detect RF1 (low
// while a card is in), write protect RG1 (high while protected), activity lamp RA2.
// Single 512-byte sectors, by block number on high-capacity cards and by byte address on the
// others; every time limit is a count of byte exchanges.
#pragma once
#include <stdint.h>

typedef uint32_t LBA;  // 512-byte sector number, from the first sector of the card

// initMedia results
#define SD_NO_IDLE 0x80        // the reset command was not answered with the idle state
#define SD_INIT_TIMEOUT 0x81   // the card did not leave the idle state
#define SD_BAD_IF_COND 0x82    // CMD8 answered with an error or a wrong echo: unusable supply
#define SD_BAD_OCR 0x83        // the OCR could not be read or shows the card not powered up
#define SD_BAD_BLOCK_LEN 0x84  // a byte-addressed card refused 512-byte blocks

// SDKind, the card found by the last successful initMedia (SD_KIND_NONE before and after a
// failed one)
#define SD_KIND_NONE 0
#define SD_KIND_MMC 1   // MultiMediaCard, started with CMD1, byte addresses
#define SD_KIND_SD1 2   // SD version 1, byte addresses
#define SD_KIND_SD2 3   // SD version 2, standard capacity, byte addresses
#define SD_KIND_SDHC 4  // SD version 2, high capacity (SDHC, SDXC), block numbers
extern int SDKind;

void initSD(void);
int getCD(void);
int getWP(void);
unsigned char writeSPI(unsigned char b);
int sendSDCmd(unsigned char c, unsigned int a);
int initMedia(void);
int readSECTOR(LBA a, char* p);
int writeSECTOR(LBA a, char* p);
