// The fuzz target's check, replayed on its seed corpus and on every input that ever made it
// fail (tests/fuzz/regressions), in the normal and the sanitizer builds.
#include <gtest/gtest.h>

#include "card_image.h"
#include "card_input.h"
#include "replay.h"

namespace {

TEST(FuzzInputs, SeedsPassAndTheGoodOnesGoAllTheWay) {
    fuzz::expectSeedStages(
        {
            {"good.card", kWrittenAndReadBack},
            {"fat32.card", kWrittenAndReadBack},
            {"good-4-sectors-per-cluster.card", kWrittenAndReadBack},
            {"root-17-entries.card", kWrittenAndReadBack},
            {"chain-loops.card", kWrittenAndReadBack},
            {"mbr-signature-missing.card", kRejected},
            {"bpb-zero-sectors-per-cluster.card", kRejected},
            {"root-full.card", kMounted},
            {"fat-full.card", kMounted},
        },
        checkCardImage);
}

TEST(FuzzInputs, SavedCrashInputsPass) { fuzz::replaySaved({"regressions"}, checkCardImage); }

}  // namespace
