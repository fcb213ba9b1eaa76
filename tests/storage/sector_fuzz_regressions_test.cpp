// The sector-level fuzz target's check, replayed on the seed corpus and on every input that
// ever made either target fail, in the normal and the sanitizer builds.
#include <gtest/gtest.h>

#include "card_input.h"
#include "replay.h"
#include "sector_card.h"

namespace {

TEST(SectorFuzzInputs, SeedsPassAndTheGoodOnesGoAllTheWay) {
    fuzz::expectSeedStages(
        {
            {"good.card", kWrittenAndReadBack},
            {"good-4-sectors-per-cluster.card", kWrittenAndReadBack},
            {"mtools.card", kWrittenAndReadBack},
            {"fat32.card", kWrittenAndReadBack},
            {"mbr-signature-missing.card", kRejected},
            {"fat12.card", kRejected},
            {"root-full.card", kMounted},
            {"write-protected.card", kMounted},
        },
        checkSectorCard);
}

TEST(SectorFuzzInputs, SavedCrashInputsPass) {
    fuzz::replaySaved({"regressions", "regressions/sector"}, checkSectorCard);
}

}  // namespace
