// One fuzz input: a card, described sparsely so that a small input can stand for a large
// card, with the faults it shows. Read by both fuzz targets and by their unit-test replays.
//
//   byte 0      bit 0: write-protect tab set; bits 1-3: number of faults (0 to 7)
//   bytes 1-4   the card's size in sectors, little-endian (0: up to the last sector given)
//   6 per fault byte 0 bit 0: a write fault (else a read fault); byte 1: how many transfers
//               of that sector succeed first; bytes 2-5: the sector
//   then runs   sector (4 bytes), length (2 bytes), that many bytes from the sector's start;
//               sectors not given read as zeros; a run cut short by the input's end is kept
//               as far as it goes
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct CardInput {
    struct Fault {
        bool write;
        uint8_t after;
        uint32_t sector;
    };
    struct Run {
        uint32_t sector;
        std::vector<uint8_t> bytes;
    };
    uint64_t sectors = 0;
    bool writeProtect = false;
    std::vector<Fault> faults;
    std::vector<Run> runs;
};

CardInput parseCardInput(const uint8_t* data, size_t size);
// A raw card image as an input: the sectors holding anything, as runs.
std::vector<uint8_t> encodeCardInput(const std::vector<uint8_t>& image, uint64_t sectors, bool writeProtect = false,
                                     const std::vector<CardInput::Fault>& faults = {});

// The check both targets run on a mounted-or-not card: mount, list, open and read, create,
// write and read back, and (where the player's code is linked) play. Aborts on a failure;
// otherwise tells how far the card let it go.
enum CardStage { kRejected, kMounted, kWrittenAndReadBack };
int exerciseCard();
// Whether a card read has failed so far in this input (each target's own count).
bool cardReadFailed();
// Set by a target that links the player: plays the first listed WAV file.
extern unsigned (*playFirstWav)(const char* name);
