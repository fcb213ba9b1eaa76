#include "card_socket.h"

#include <ostream>
#include <stdexcept>

namespace runner {

bool CardSocket::option(const std::string& name, const std::function<std::string()>& value) {
    if (name == "--card") {
        image_ = value();
    } else if (name == "--card-at") {
        at_ = parseTime(value());
        atGiven_ = true;
    } else if (name == "--card-out") {
        out_ = parseTime(value());
        outGiven_ = true;
    } else if (name == "--card-kind") {
        kind_ = value();
        try {
            sim::parseCardKind(kind_);
        } catch (const std::invalid_argument& e) {
            throw UsageError("--card-kind: " + std::string(e.what()));
        }
    } else if (name == "--write-protect") {
        writeProtect_ = true;
    } else if (name == "--card-fault") {
        std::string fault = value();
        try {
            faults_.push_back(sim::parseCardFault(fault));
        } catch (const std::invalid_argument& e) {
            throw UsageError("--card-fault " + fault + ": " + e.what());
        }
    } else {
        return false;
    }
    return true;
}

void CardSocket::help(std::ostream& os) const {
    os << "  --card IMG             a card with this image in the SD socket from the start; the card\n"
       << "                         reads and writes the file in place (make one: quorrela card new)\n"
       << "  --card-at T            the card goes into the socket at T instead\n"
       << "  --card-out T           the card is pulled out at T\n"
       << "  --card-kind KIND       the kind of card the image is in:\n"
       << sim::cardKindHelp() << "  --write-protect        the card's write-protect tab is set\n"
       << "  --card-fault KIND[:OPTIONS]\n"
       << "                         the card misbehaves; repeatable. Kinds:\n"
       << sim::cardFaultHelp();
}

void CardSocket::setup(Session& s) {
    if (image_.empty()) {
        if (atGiven_ || outGiven_ || writeProtect_ || !faults_.empty() || !kind_.empty())
            throw UsageError("--card-at, --card-out, --card-kind, --write-protect and --card-fault need --card IMG");
        return;
    }
    if (out_ <= at_) throw UsageError("--card-out must come after the card goes in");
    card_ = std::make_unique<sim::SdCard>(std::make_unique<sim::FileMedium>(image_));
    if (!kind_.empty()) {
        card_->kind = sim::parseCardKind(kind_);
        if (!card_->highCapacity() && card_->medium().size() > sim::kStandardCapacityMax)
            throw UsageError("--card-kind " + kind_ + ": a standard-capacity card holds at most 2 GiB; " + image_ +
                             " is larger (use sdhc)");
    }
    card_->faults = faults_;
    s.board.card = card_.get();
    s.board.insertCard(at_);
    if (out_ != sim::kNever) s.board.pullCard(out_);
    s.board.setWriteProtect(writeProtect_, 0);
}

void CardSocket::report(Session&, std::ostream& os) {
    if (!card_) return;
    os << "card kind: " << sim::cardKindName(card_->kind) << "\n"
       << "card commands: " << card_->commands.size() << "\n"
       << "card sectors read: " << card_->readLog.size() << "\n"
       << "card sectors written: " << card_->writeLog.size() << "\n";
}

int CardSocket::finish(Session&) {
    if (card_) card_->settle(sim::now);
    return 0;
}

}  // namespace runner
