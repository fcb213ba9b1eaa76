// SD card driver: polled byte exchanges on SPI2 in SPI mode 0, 250 kHz while the card
// starts, 18 MHz after. No state of its own: only the select pin and the SPI rate.
#include "sdmmc.h"

#include "platform.h"

#define CMD_GO_IDLE 0
#define CMD_SEND_OP_COND 1
#define CMD_READ_SINGLE 17
#define CMD_WRITE_SINGLE 24
#define DATA_START 0xFE
#define DATA_ACCEPTED 0x05

#define R1_POLLS 8
#define OP_COND_TRIES 10000
#define TOKEN_POLLS 25000
#define BUSY_POLLS 250000

#define SPI_MODE0_MASTER 0x8120  // on, CKE = 1, master, 8 bits
#define BRG_SLOW 0x47            // 36 MHz / 144 = 250 kHz
#define BRG_FAST 0               // 36 MHz / 2 = 18 MHz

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
    writeSPI(0x95);  // right for CMD0 with argument 0; the card ignores it afterwards
    int r = 0xFF;
    for (int i = 0; i < R1_POLLS; i++) {
        r = writeSPI(0xFF);
        if (r != 0xFF) break;
    }
    return r;  // the card stays selected
}

int initMedia(void) {
    // At least 74 clocks with the card deselected before the first command.
    deselectCard();
    for (int i = 0; i < 10; i++) writeSPI(0xFF);

    selectCard();
    int r = sendSDCmd(CMD_GO_IDLE, 0);
    deselectCard();
    if (r != 1) return SD_NO_IDLE;

    for (int i = 0; i < OP_COND_TRIES; i++) {
        r = sendSDCmd(CMD_SEND_OP_COND, 0);
        deselectCard();
        if (r == 0) break;
    }
    if (r != 0) return SD_INIT_TIMEOUT;

    SPI2CON = 0;
    SPI2BRG = BRG_FAST;
    SPI2CON = SPI_MODE0_MASTER;
    return 0;
}

int readSECTOR(LBA a, char* p) {
    int got = 0;
    PORTACLR = 4;
    int r = sendSDCmd(CMD_READ_SINGLE, a << 9);  // byte address, 32 bits
    if (r == 0) {
        for (int i = 0; i < TOKEN_POLLS; i++) {
            if (writeSPI(0xFF) == DATA_START) {
                got = 1;
                break;
            }
        }
        if (got) {
            for (int i = 0; i < 512; i++) p[i] = (char)writeSPI(0xFF);
            writeSPI(0xFF);  // CRC, not checked
            writeSPI(0xFF);
        }
    }
    deselectCard();
    return got;
}

int writeSECTOR(LBA a, char* p) {
    if (getWP()) return 0;
    int r = sendSDCmd(CMD_WRITE_SINGLE, a << 9);
    if (r != 0) {
        deselectCard();
        return 0;
    }
    writeSPI(DATA_START);
    for (int i = 0; i < 512; i++) writeSPI((unsigned char)p[i]);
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
