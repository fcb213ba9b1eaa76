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
    const std::string& image() const { return image_; }

private:
    // The card is in the socket from `in` to `out` (kNever: to the end of the run).
    struct Period {
        sim::Cycle in, out;
    };
    // The board holds the current period; when it ends the next one takes its place.
    static void nextPeriod(void* socket);

    std::string image_;
    std::vector<std::pair<bool, sim::Cycle>> moves_;  // (in, time) from --card-at and --card-out
    std::vector<Period> periods_;
    size_t period_ = 0;
    bool pulled_ = false;
    sim::Board* board_ = nullptr;
    bool writeProtect_ = false;
    std::string kind_;  // empty: chosen from the image's size
    std::vector<sim::CardFault> faults_;
    std::unique_ptr<sim::SdCard> card_;
};

}  // namespace runner
