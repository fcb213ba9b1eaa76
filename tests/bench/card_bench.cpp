// The card's byte loop alone: the SD driver reading sectors from the card model on the
// simulated board, nothing else running. Prints the bytes clocked and the host time per
// byte; under `valgrind --tool=callgrind` two runs of different lengths give the host
// instructions per byte (the difference of their totals over the difference of bytes).
//
// usage: card_bench [SECTORS]   (default 4000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Brevon.h"
#include "board.h"
#include "platform.h"
#include "sdcard.h"
#include "sdmmc.h"

int main(int argc, char** argv) {
    const long sectors = argc > 1 ? std::atol(argv[1]) : 4000;
    auto medium = std::make_unique<sim::MemoryMedium>(uint64_t(8) << 20);
    uint8_t block[512];
    for (uint32_t s = 0; s < 16384; s += 97) {
        for (int i = 0; i < 512; ++i) block[i] = uint8_t(i * 7 + s);
        medium->write(uint64_t(s) * 512, block, 512);
    }
    sim::SdCard card(std::move(medium));
    sim::Board board;
    board.card = &card;
    board.insertCard(0);
    board.powerOn();
    initBrevon();  // the board started as the programs start it (36 MHz bus)
    initSD();
    if (initMedia() != 0) {
        std::fprintf(stderr, "card_bench: the card did not start\n");
        return 1;
    }
    // The bytes a sector takes on the bus (command, answer, the wait for the token, the
    // block, its CRC, the deselect), counted once; the timed loop runs with nobody listening.
    auto readOne = [](long i, char* buffer) {
        if (readSECTOR(uint32_t(i % 16384), buffer)) return true;
        std::fprintf(stderr, "card_bench: sector %ld not read\n", i);
        return false;
    };
    char buffer[512];
    uint64_t bytes = 0;
    {
        sim::Connection count = sim::chip().spi2.exchanged.connect([&bytes](uint32_t, uint32_t, int) { ++bytes; });
        for (long i = 0; i < 16; ++i)
            if (!readOne(i, buffer)) return 1;
    }
    const double perSector = double(bytes) / 16;
    const sim::Cycle start = sim::now;
    unsigned sum = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < sectors; ++i) {
        if (!readOne(i, buffer)) return 1;
        sum += uint8_t(buffer[i % 512]);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double simulated = sim::secondsFromCycles(sim::now - start);
    std::printf(
        "card: %ld sectors, %.1f bytes each on the bus, in %.3f simulated s and %.3f wall s: "
        "%.1f ns per byte, %.0fx real time (check %u)\n",
        sectors, perSector, simulated, wall, wall * 1e9 / (perSector * double(sectors)), simulated / wall, sum);
    return 0;
}
