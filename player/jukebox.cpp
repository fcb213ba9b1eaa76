// The player: splash screen, card and playlist, and the four buttons: S1 previous, S2 next,
// S3 play all in order, S4 play all shuffled.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Brevon.h"
#include "audio.h"
#include "fft.h"
#include "fileio.h"
#include "graphic.h"
#include "platform.h"
#include "sdmmc.h"

BOOT_CONFIG_WORD(2, 0x00008731);  // PLL: 8 MHz / 2 x 18 / 1 = 72 MHz
BOOT_CONFIG_WORD(1, 0x001FD583);  // primary oscillator XT with PLL, bus divider 2, no watchdog
BOOT_CONFIG_WORD(0, 0x11FFF00B);  // debugger off, PGEC2/PGED2, no write protection

char list[40][8];  // playlist slots: 8 name characters, space-filled, no terminator
char name[13];     // slot + ".WAV" + NUL
char s[16];        // formatted screen lines

// Descending byte order: qsort leaves a name starting with Z before one starting with A.
int comp(const void* a, const void* b) { return -memcmp(a, b, 8); }

unsigned int play(int i) {
    strncpy(name, list[i], 8);
    name[8] = 0;
    cy = 1;
    cx = 18;
    putsV("Playing:");
    cx = 18;
    cy = 2;
    putsV(name);
    strcat(name, ".WAV");  // "SONG1   .WAV" opens SONG1.WAV
    return playWAV(name);
}

static void text(int row, int col, const char* t) {
    cy = row;
    cx = col;
    putsV(t);
}

// After a song: a card that is no longer in the socket is given up (its volume unmounted),
// and the card step begins again.
static int cardGone(void) {
    if (getCD()) return 0;
    unmount();
    return 1;
}

// A formatted line into s, at the cursor. Its value is a song count or a playlist index,
// 0 to 40 (the playlist's slots), so the longest line, "Found: 40 songs", fits s.
static void textLine(const char* format, int v) {
    snprintf(s, sizeof s, format, v < 0 ? 0 : v > 40 ? 40 : v);
    putsV(s);
}

int main(void) {
    short n, Index, c, i;

    initFFT();
    initBrevon();
    initAudio();
    initVideo();
    singleV();
    clearScreen();

    text(10, 6, "  Quorrela");
    text(12, 6, "        v3.0");
    text(14, 6, "S1->Prev     S2->Next");
    text(16, 6, "S3->PlayAll  S4->Shuffle");

    // Timer1 counts freely while the splash waits; the moment of the first press seeds
    // the shuffle. The C library's generator differs between machines (newlib on the
    // chip, the host's own in the simulator), so shuffle orders differ between them too.
    T1CON = 0x8000;
    while (readKEY() == 0) idleHook();
    srand(TMR1);
    getKEY();

    for (;;) {
        // Card: until a volume is mounted.
    insert:
        do {
            clearScreen();
            putsV("Insert SDCard...");
            while (!getCD()) idleHook();
            Delayms(100);
        } while (!mount());
        putsV("Card Detected");
        putsV("Creating Playlist");

        for (;;) {
            // Listing.
            n = (short)listTYPE(&list[0][0], 40, "WAV");
            textLine("Found: %d songs", n);
            if (n <= 0) {
                unmount();
                putsV("No WAV files found!");
                putsV("Change Card, then press any button...");
                getKEY();
                clearScreen();
                break;  // back to the card step
            }
            qsort(list, (size_t)n, 8, comp);
            Index = n;

            // Commands.
            while (n > 0) {
                c = (short)getKEY();
                if (c == KEY_S2) {
                    clearScreen();
                    Index = Index < n - 1 ? (short)(Index + 1) : (short)0;
                    cy = 0;
                    cx = 18;
                    textLine("Index: %d", Index);
                    play(Index);
                    if (cardGone()) goto insert;
                } else if (c == KEY_S1) {
                    clearScreen();
                    Index = (short)(Index - 1);
                    if (Index < 0) Index = (short)(n - 1);
                    cy = 0;
                    cx = 18;
                    textLine("Index: %d", Index);
                    play(Index);
                    if (cardGone()) goto insert;
                } else if (c == KEY_S3 || c == KEY_S4) {
                    // Each pass plays one slot and moves the last unplayed one into its place.
                    while (n > 0) {
                        clearScreen();
                        if (c == KEY_S4) {
                            i = (short)(rand() % n);
                            textLine("Shfl Mode: %d", i);
                        } else {
                            i = (short)(n - 1);
                            textLine("Seq Mode: %d", i);
                        }
                        while (readKEY() != 0) idleHook();
                        unsigned int played = play(i);
                        if (cardGone()) goto insert;
                        if (!played) break;
                        if (i < n - 1) memcpy(list[i], list[n - 1], 8);
                        n = (short)(n - 1);
                    }
                }
            }
            // All played (n is 0): the card is listed again, without a new mount.
        }
    }
}
