// SD card driver: polled byte exchanges on SPI2 in SPI mode 0, 250 kHz while the card
// starts, 18 MHz after. Besides the select pin and the SPI rate its only state is the kind
// of card found by the start-up, which tells how sectors are addressed.
#include "sdmmc.h"

#include "platform.h"

#define CMD_GO_IDLE 0
#define CMD_SEND_OP_COND 1  // the start-up of cards that refuse ACMD41 (MMC)
#define CMD_SEND_IF_COND 8
#define CMD_SET_BLOCKLEN 16
#define CMD_READ_SINGLE 17
#define CMD_WRITE_SINGLE 24
#define CMD_APP 55  // the next command is an application command (ACMD)
#define ACMD_SEND_OP_COND 41
#define CMD_READ_OCR 58
#define DATA_START 0xFE
#define DATA_ACCEPTED 0x05

#define R1_IDLE 0x01
#define R1_ILLEGAL 0x04
#define R1_NONE 0xFF       // what sendSDCmd returns when no answer came
#define IF_COND_ARG 0x1AA  // supply 2.7-3.6 V, check pattern 0xAA
#define HCS 0x40000000     // the host takes high-capacity cards
#define OCR_READY 0x80     // first OCR byte: powered up, CCS valid
#define OCR_CCS 0x40       // first OCR byte: high capacity, block addressed
#define BLOCK_LEN 512

// The CRCs of the two commands a card in SPI mode checks, with the fixed arguments sent
// here (CMD0 with 0, CMD8 with IF_COND_ARG). The others carry CRC_GO_IDLE, not checked.
#define CRC_GO_IDLE 0x95
#define CRC_IF_COND 0x87

#define R1_POLLS 8
#define OP_COND_TRIES 10000  // per start-up command: ACMD41, or CMD1 where it is refused
#define TOKEN_POLLS 25000
#define BUSY_POLLS 250000

#define SPI_MODE0_MASTER 0x8120  // on, CKE = 1, master, 8 bits
#define BRG_SLOW 0x47            // 36 MHz / 144 = 250 kHz
#define BRG_FAST 0               // 36 MHz / 2 = 18 MHz

int SDKind;

static void selectCard(void) { PORTFCLR = 1; }

// Chip select high, then one more byte so that the card lets go of its data output.
static void deselectCard(void) {
    PORTFSET = 1;
    writeSPI(0xFF);
}

void initSD(void) {
    PORTFSET = 1;  // the latch first, so select never glitches low
    TRISFCLR = 1;  // RF0 drives
    SPI2CON = SPI_MODE0_MASTER;
    SPI2BRG = BRG_SLOW;
}

int getCD(void) { return (PORTF & 2) ? 0 : 1; }

int getWP(void) { return (PORTG & 2) ? 1 : 0; }

unsigned char writeSPI(unsigned char b) {
    SPI2BUF = b;
    while (!(SPI2STAT & 1)) {}
    return (unsigned char)SPI2BUF;
}

int sendSDCmd(unsigned char c, unsigned int a) {
    selectCard();
    writeSPI(c | 0x40);
    writeSPI(a >> 24);
    writeSPI(a >> 16);
    writeSPI(a >> 8);
    writeSPI(a);
    writeSPI(c == CMD_SEND_IF_COND ? CRC_IF_COND : CRC_GO_IDLE);
    int r = R1_NONE;
    for (int i = 0; i < R1_POLLS; i++) {
        r = writeSPI(0xFF);
        if (r != R1_NONE) break;
    }
    return r;  // the card stays selected
}

// One SEND_OP_COND attempt, by ACMD41 (CMD55 first) or CMD1: the last R1, 0 once the card
// is ready. A CMD55 answered with anything but a plain R1 ends the attempt.
static int opCond(int app, unsigned int hcs) {
    int r;
    if (app) {
        r = sendSDCmd(CMD_APP, 0);
        deselectCard();
        if (r > R1_IDLE) return r;
        r = sendSDCmd(ACMD_SEND_OP_COND, hcs);
    } else {
        r = sendSDCmd(CMD_SEND_OP_COND, hcs);
    }
    deselectCard();
    return r;
}

int initMedia(void) {
    SDKind = SD_KIND_NONE;
    // At least 74 clocks with the card deselected before the first command.
    deselectCard();
    for (int i = 0; i < 10; i++) writeSPI(0xFF);

    selectCard();
    int r = sendSDCmd(CMD_GO_IDLE, 0);
    deselectCard();
    if (r != R1_IDLE) return SD_NO_IDLE;

    // A version 2 card answers CMD8 with R7, echoing the supply range and the pattern; a
    // version 1 card or an MMC calls it illegal or stays silent.
    int kind = SD_KIND_SD1;
    unsigned int hcs = 0;
    r = sendSDCmd(CMD_SEND_IF_COND, IF_COND_ARG);
    if (r == R1_IDLE) {
        unsigned int echo = 0;
        for (int i = 0; i < 4; i++) echo = echo << 8 | writeSPI(0xFF);
        deselectCard();
        if ((echo & 0xFFF) != IF_COND_ARG) return SD_BAD_IF_COND;
        kind = SD_KIND_SD2;
        hcs = HCS;
    } else {
        deselectCard();
        if (r != R1_NONE && !(r & R1_ILLEGAL)) return SD_BAD_IF_COND;
    }

    // ACMD41 until the card leaves the idle state; a card that refuses the first one as
    // illegal (an MMC) gets CMD1 instead, the refused attempt not counted. There is no
    // pause between attempts.
    int app = 1, tries = 1;
    r = opCond(app, hcs);
    if (r != R1_NONE && (r & R1_ILLEGAL)) {
        app = tries = 0;
        if (kind == SD_KIND_SD1) kind = SD_KIND_MMC;
    }
    while (r != 0 && tries < OP_COND_TRIES) {
        r = opCond(app, hcs);
        tries++;
    }
    if (r != 0) return SD_INIT_TIMEOUT;

    // CCS in the OCR, valid once the card is powered up, tells a version 2 card's addressing.
    if (kind == SD_KIND_SD2) {
        unsigned char ocr = 0;
        r = sendSDCmd(CMD_READ_OCR, 0);
        if (r == 0) {
            ocr = writeSPI(0xFF);
            for (int i = 0; i < 3; i++) writeSPI(0xFF);
        }
        deselectCard();
        if (r != 0 || !(ocr & OCR_READY)) return SD_BAD_OCR;
        if (ocr & OCR_CCS) kind = SD_KIND_SDHC;
    }
    // A byte-addressed card may start with another block length than 512.
    if (kind != SD_KIND_SDHC) {
        r = sendSDCmd(CMD_SET_BLOCKLEN, BLOCK_LEN);
        deselectCard();
        if (r != 0) return SD_BAD_BLOCK_LEN;
    }

    SPI2CON = 0;
    SPI2BRG = BRG_FAST;
    SPI2CON = SPI_MODE0_MASTER;
    SDKind = kind;
    return 0;
}

// The command argument for sector a: its number on a high-capacity card, else its byte
// address, in 32 bits (wraps at 4 GiB).
static unsigned int cardAddress(LBA a) { return SDKind == SD_KIND_SDHC ? a : a << 9; }

int readSECTOR(LBA a, char* p) {
    int got = 0;
    PORTACLR = 4;
    int r = sendSDCmd(CMD_READ_SINGLE, cardAddress(a));
    if (r == 0) {
        for (int i = 0; i < TOKEN_POLLS; i++) {
            if (writeSPI(0xFF) == DATA_START) {
                got = 1;
                break;
            }
        }
        if (got) {
            for (int i = 0; i < BLOCK_LEN; i++) p[i] = (char)writeSPI(0xFF);
            writeSPI(0xFF);  // CRC, not checked
            writeSPI(0xFF);
        }
    }
    deselectCard();
    return got;
}

int writeSECTOR(LBA a, char* p) {
    if (getWP()) return 0;
    int r = sendSDCmd(CMD_WRITE_SINGLE, cardAddress(a));
    if (r != 0) {
        deselectCard();
        return 0;
    }
    writeSPI(DATA_START);
    for (int i = 0; i < BLOCK_LEN; i++) writeSPI((unsigned char)p[i]);
    writeSPI(0xFF);  // no CRC
    writeSPI(0xFF);
    r = writeSPI(0xFF);
    if ((r & 0x0F) != DATA_ACCEPTED) {
        deselectCard();
        return 0;
    }
    PORTACLR = 4;
    r = 0;
    for (int i = 0; i < BUSY_POLLS; i++) {  // 0 while the card programs the block
        r = writeSPI(0xFF);
        if (r != 0) break;
    }
    PORTASET = 4;
    deselectCard();
    return r;
}
