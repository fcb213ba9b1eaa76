// The card-path fuzz target: the input's card (card_input.h) in the simulated socket behind
// the simulated SPI port, driven by the firmware's SD driver and file module exactly as on
// the board. Whatever the card holds or does, nothing may crash, hang or leave the storage
// module in a state its interface rules out (card_input.cpp's check). Built with libFuzzer
// (run.sh) and, for the saved inputs, as a unit test.
#include "card_image.h"

#include <memory>

#include "Brevon.h"
#include "board.h"
#include "card_input.h"
#include "sdcard.h"

namespace {
sim::SdCard* current = nullptr;
}

// A read failed when the card was sent more read commands than it delivered sectors.
bool cardReadFailed() {
    if (!current) return false;
    size_t reads = 0;
    for (const sim::SdCard::Command& c : current->commands) reads += c.index == 17 && !c.app;
    return reads > current->readLog.size();
}

int checkCardImage(const uint8_t* data, size_t size) {
    CardInput in = parseCardInput(data, size);
    auto medium = std::make_unique<sim::MemoryMedium>(in.sectors * 512);
    for (const CardInput::Run& r : in.runs)
        if (r.sector < in.sectors)
            medium->write(uint64_t(r.sector) * 512, r.bytes.data(),
                          std::min<size_t>(r.bytes.size(), (in.sectors - r.sector) * 512));
    sim::Board board;
    sim::SdCard card(std::move(medium));
    card.timing.initSeconds = card.timing.readSeconds = card.timing.writeSeconds = 0;  // fewer polls
    for (const CardInput::Fault& f : in.faults) {
        sim::CardFault cf;
        cf.kind = f.write ? sim::CardFault::kWriteError : sim::CardFault::kReadError;
        cf.first = cf.last = f.sector;
        cf.after = f.after;
        card.faults.push_back(cf);
    }
    board.card = &card;
    board.insertCard(0);
    board.setWriteProtect(in.writeProtect, 0);
    board.powerOn();
    initBrevon();
    current = &card;
    int stage = exerciseCard();
    current = nullptr;
    return stage;
}

#ifdef QUORRELA_FUZZ
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkCardImage(data, size);
    return 0;
}
#endif
