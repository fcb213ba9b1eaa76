// The charge of a firmware function call (the -finstrument-functions entry hook): every call
// costs the call charge, a function given its own charge costs that much more. The hook finds
// the charged ones by address; held here against the plain list of what was charged.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "sim.h"

extern "C" void __cyg_profile_func_enter(void* fn, void* site);

namespace {

const void* at(uintptr_t a) { return reinterpret_cast<const void*>(a); }

// The cycles one call of `fn` takes.
sim::Cycle chargeOf(const void* fn) {
    const sim::Cycle before = sim::now;
    __cyg_profile_func_enter(const_cast<void*>(fn), nullptr);
    return sim::now - before;
}

// Every charged function, its neighbours (a call site's worth, a cache line, a page away) and
// addresses that share its slot in the hook's table, plus addresses at random: each
// costs the call charge and, where charged, its own charge, as the list says.
void expectChargesAsListed(const std::map<const void*, uint32_t>& listed, std::mt19937& random) {
    const uint32_t call = sim::costTable.functionCall;
    std::vector<uintptr_t> probes;
    for (const auto& [fn, cycles] : listed) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(fn);
        for (uintptr_t d : {uintptr_t(0), uintptr_t(1), uintptr_t(16), uintptr_t(64), uintptr_t(4096)})
            probes.insert(probes.end(), {a + d, a - d});
        int sharing = 0;  // functions after it that fall in its slot
        for (uintptr_t b = a + 16; sharing < 3; b += 16)
            if (sim::chargeSlotOf(at(b)) == sim::chargeSlotOf(fn)) {
                probes.push_back(b);
                ++sharing;
            }
    }
    for (int i = 0; i < 2000; ++i) probes.push_back(0x400000u + (random() % 0x100000u) * 16u);
    for (uintptr_t p : probes) {
        const auto it = listed.find(at(p));
        ASSERT_EQ(chargeOf(at(p)), call + (it == listed.end() ? 0 : it->second)) << std::hex << p;
    }
}

TEST(CallCharge, EachCallCostsTheCallChargeAndAChargedFunctionItsOwnOnTop) {
    sim::reset();
    sim::forgetChargedFunctions();
    std::mt19937 random(7);
    std::map<const void*, uint32_t> listed;
    auto charge = [&](uintptr_t a, uint32_t cycles) {
        sim::chargeFunction(at(a), cycles);
        listed[at(a)] = cycles;
    };
    EXPECT_EQ(chargeOf(at(0x401230)), sim::costTable.functionCall);  // nothing charged yet
    // Functions far apart (as a program's spectrum routines lie), next to each other, and
    // ones that differ only in a few high or low bits.
    const struct {
        uintptr_t fn;
        uint32_t cycles;
    } table[] = {
        {0x0041f2a0, 116822}, {0x0047c010, 11734}, {0x00402000, 14144}, {0x00402010, 4571},
        {0x00402100, 1},      {0x00412000, 77},    {0x00502000, 300},   {0x00402020, 0},
    };
    for (const auto& c : table) {
        charge(c.fn, c.cycles);
        expectChargesAsListed(listed, random);
    }
    // Charged again: the new charge replaces the old one.
    charge(0x0047c010, 5);
    charge(0x0041f2a0, 116823);
    expectChargesAsListed(listed, random);
    // As many as there is room for, at random.
    while (listed.size() < sim::kMaxCharged) charge(0x400000u + (random() % 0x100000u) * 16u, random() % 100000u);
    expectChargesAsListed(listed, random);
    EXPECT_THROW(sim::chargeFunction(at(0x00600000), 1), std::logic_error);
    sim::chargeFunction(at(0x00402100), 2);  // one already there still takes a new charge
    listed[at(0x00402100)] = 2;
    expectChargesAsListed(listed, random);
}

void noteTime(void* when) { static_cast<std::vector<sim::Cycle>*>(when)->push_back(sim::now); }

// An event that falls inside a charged call runs at its own time, as inside a plain call.
TEST(CallCharge, AnEventInsideAChargedCallRunsAtItsOwnTime) {
    sim::reset();
    sim::forgetChargedFunctions();
    const void* fn = at(0x00700000);
    sim::chargeFunction(fn, 1000);
    std::vector<sim::Cycle> ran;
    const sim::Cycle start = sim::now;
    sim::schedule(sim::kSlotUser, start + 700, noteTime, &ran);
    EXPECT_EQ(chargeOf(fn), 1000u + sim::costTable.functionCall);
    sim::schedule(sim::kSlotUser, sim::now + 5, noteTime, &ran);
    EXPECT_EQ(chargeOf(at(0x00700010)), sim::costTable.functionCall);
    EXPECT_EQ(ran, (std::vector<sim::Cycle>{start + 700, start + 1000 + sim::costTable.functionCall + 5}));
}

}  // namespace
