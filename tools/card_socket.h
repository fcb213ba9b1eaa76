// The SD socket on the command line of a program that has one: which card image is in it,
// when it goes in and comes out, its write-protect tab, and the faults of the card.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "runner.h"
#include "sdcard.h"

namespace runner {

class CardSocket final : public Extension {
public:
    bool option(const std::string& name, const std::function<std::string()>& value) override;
    void help(std::ostream& os) const override;
    void setup(Session& s) override;                     // the card into the board's socket
    void report(Session& s, std::ostream& os) override;  // "card ...: value" lines
    int finish(Session& s) override;

    sim::SdCard* card() { return card_.get(); }

private:
    std::string image_;
    sim::Cycle at_ = 0, out_ = sim::kNever;
    bool atGiven_ = false, outGiven_ = false, writeProtect_ = false;
    std::string kind_;  // empty: chosen from the image's size
    std::vector<sim::CardFault> faults_;
    std::unique_ptr<sim::SdCard> card_;
};

}  // namespace runner
