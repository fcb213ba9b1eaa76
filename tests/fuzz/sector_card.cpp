// The sector-level fuzz target: the file module and the player's WAV header code on the
// input's card (card_input.h) through a stand-in for the SD driver that moves whole sectors
// in memory, with the same addressing (a standard-capacity card is addressed by byte, so
// sector numbers wrap at 2^23; a card larger than 2 GiB is a high-capacity one, addressed by
// block) and the input's faults: a read or write fault at a sector after some transfers
// went through, the write-protect tab, and a card that stops answering after a number of
// transfers (which also bounds the time one input can take). The check is card_input.cpp's.
#include <algorithm>
#include <cstring>

#include "audio.h"
#include "card_input.h"
#include "fileio.h"
#include "sdmmc.h"
#include "sector_card.h"

unsigned playBounded(const char* name);  // player_stubs.cpp

namespace {

constexpr unsigned kTransfers = 1500;  // then the card is dead
constexpr unsigned kSlots = 1024;      // sectors given or written, per input (a power of two)

// The card's sectors that hold anything, in a table without allocation: an input costs only
// the sectors it touches.
struct StandIn {
    uint64_t sectors = 0;
    bool writeProtect = false;
    CardInput::Fault faults[7];
    unsigned seen[7];
    unsigned nfaults = 0;
    unsigned transfers = 0;
    unsigned readFailures = 0;
    unsigned used = 0;
    uint32_t key[kSlots];  // sector number + 1; 0 for a free slot
    uint8_t data[kSlots][512];
} card;

uint8_t* slot(uint32_t sector, bool make) {
    unsigned h = (sector * 2654435761u) & (kSlots - 1);
    for (unsigned n = 0; n < kSlots; ++n, h = (h + 1) & (kSlots - 1)) {
        if (card.key[h] == sector + 1) return card.data[h];
        if (card.key[h] == 0) {
            if (!make || card.used >= kSlots / 2) return nullptr;
            card.key[h] = sector + 1;
            card.used++;
            std::memset(card.data[h], 0, 512);
            return card.data[h];
        }
    }
    return nullptr;
}

// The sector a command reaches, or false when it lies past the card's end.
bool address(LBA& a) {
    if (card.sectors <= (1u << 22)) a &= 0x7FFFFF;  // the byte address wraps at 4 GiB
    return a < card.sectors;
}

bool faulty(bool write, LBA a) {
    if (++card.transfers > kTransfers) return true;
    for (unsigned i = 0; i < card.nfaults; ++i) {
        const CardInput::Fault& f = card.faults[i];
        if (f.write == write && f.sector == a && card.seen[i]++ >= f.after) return true;
    }
    return false;
}

uint32_t le32(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The input (card_input.h's format) read straight into the table.
void load(const uint8_t* data, size_t size) {
    std::memset(card.key, 0, sizeof card.key);
    card.used = card.transfers = card.nfaults = card.readFailures = 0;
    card.sectors = 0;
    card.writeProtect = false;
    if (size < 5) return;
    card.writeProtect = data[0] & 1;
    unsigned faults = (data[0] >> 1) & 7;
    uint64_t sectors = le32(data + 1), end = 0;
    size_t at = 5;
    for (; card.nfaults < faults && at + 6 <= size; at += 6, card.nfaults++) {
        card.faults[card.nfaults] = {(data[at] & 1) != 0, data[at + 1], le32(data + at + 2)};
        card.seen[card.nfaults] = 0;
    }
    while (at + 6 <= size) {
        uint32_t sector = le32(data + at);
        size_t n = data[at + 4] | size_t(data[at + 5]) << 8;
        at += 6;
        if (n > size - at) n = size - at;
        for (size_t k = 0; k < n; k += 512) {
            uint8_t* s = slot(uint32_t(sector + k / 512), true);
            if (s) std::memcpy(s, data + at + k, std::min<size_t>(512, n - k));
        }
        at += n;
        end = std::max<uint64_t>(end, sector + (n + 511) / 512);
    }
    card.sectors = sectors ? sectors : end;
}

}  // namespace

// ---------------------------------------------------------------------------- the driver
void initSD(void) {}
int getCD(void) { return 1; }
int getWP(void) { return card.writeProtect ? 1 : 0; }
unsigned char writeSPI(unsigned char) { return 0xFF; }
int sendSDCmd(unsigned char, unsigned int) { return 0xFF; }
int initMedia(void) { return 0; }

bool cardReadFailed() { return card.readFailures > 0; }

int readSECTOR(LBA a, char* p) {
    if (!address(a) || faulty(false, a)) {
        card.readFailures++;
        return 0;
    }
    const uint8_t* s = slot(a, false);
    if (s)
        std::memcpy(p, s, 512);
    else
        std::memset(p, 0, 512);
    return 1;
}

int writeSECTOR(LBA a, char* p) {
    if (card.writeProtect || !address(a) || faulty(true, a)) return 0;
    uint8_t* s = slot(a, true);
    if (!s) return 0;  // the stand-in's table is full: a card that fails
    std::memcpy(s, p, 512);
    return 1;
}

// ---------------------------------------------------------------------------- the check
int checkSectorCard(const uint8_t* data, size_t size) {
    load(data, size);
    playFirstWav = playBounded;
    return exerciseCard();
}

#ifdef QUORRELA_FUZZ
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkSectorCard(data, size);
    return 0;
}
#endif
