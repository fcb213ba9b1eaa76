/*
 * Puts a card image into the simulated board's SD socket, and pulls it out and back in at given
 * times, as command-line options ask. option() only collects settings; setup() checks them
 * together, turns the moves into periods, builds the card and connects it to the session's board.
 * With more than one period, setup() also schedules nextPeriod(), which works through periods_
 * using period_ and pulled_ as its position. report() and finish() look at the same card and do
 * nothing without one. The options must therefore all be in before setup() runs.
 */
#include "card_socket.h"

#include <ostream>
#include <stdexcept>

namespace runner {

// Returns false for a name it does not know, without calling value(), so the caller can deal with
// that option.
bool CardSocket::option(const std::string& name, const std::function<std::string()>& value) {
    if (name == "--card") {
        image_ = value();
    } else if (name == "--card-at" || name == "--card-out") {
        // Kept in command-line order, true for in and false for out; setup() checks that order and
        // does not sort.
        moves_.push_back({name == "--card-at", parseTime(value())});
    } else if (name == "--card-kind") {
        kind_ = value();
        try {
            // Parsed here only to refuse a bad kind early. The text is kept, because setup() takes
            // an empty kind_ to mean that none was given.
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
       << "  --card-at T            the card goes into the socket at T instead; repeatable\n"
       << "  --card-out T           the card is pulled out at T; repeatable: pulled out and put back\n"
       << "                         in as the times of --card-out and --card-at follow each other\n"
       << "  --card-kind KIND       the kind of card the image is in:\n"
       << sim::cardKindHelp() << "  --write-protect        the card's write-protect tab is set\n"
       << "  --card-fault KIND[:OPTIONS]\n"
       << "                         the card misbehaves; repeatable. Kinds:\n"
       << sim::cardFaultHelp();
}

void CardSocket::setup(Session& s) {
    // A run without a card is valid, and card_ then stays null.
    if (image_.empty()) {
        if (!moves_.empty() || writeProtect_ || !faults_.empty() || !kind_.empty())
            throw UsageError("--card-at, --card-out, --card-kind, --write-protect and --card-fault need --card IMG");
        return;
    }
    // Given in time order, in and out by turns; without a first --card-at the card is in from
    // the start.
    std::vector<std::pair<bool, sim::Cycle>> moves = moves_;
    // --card-out 5 --card-at 8 becomes in at 0, out at 5, in at 8, which gives the periods 0 to 5
    // and 8 to kNever.
    if (moves.empty() || !moves[0].first) moves.insert(moves.begin(), {true, 0});
    for (size_t i = 0; i < moves.size(); ++i) {
        // Even positions must be in and odd ones out, at strictly rising times. The first move is
        // thus always in, so periods_.back() below has an entry to close.
        if (moves[i].first != (i % 2 == 0) || (i > 0 && moves[i].second <= moves[i - 1].second))
            throw UsageError(std::string(moves[i].first ? "--card-at" : "--card-out") +
                             ": the card goes in and comes out by turns, in time order (--card-at, --card-out, "
                             "--card-at, ...)");
        if (moves[i].first)
            periods_.push_back({moves[i].second, sim::kNever});
        else
            periods_.back().out = moves[i].second;
    }
    card_ = std::make_unique<sim::SdCard>(std::make_unique<sim::FileMedium>(image_));
    if (!kind_.empty()) {
        card_->kind = sim::parseCardKind(kind_);
        // Checked after the kind is set, since highCapacity() is asked of the card as it will be
        // used.
        if (!card_->highCapacity() && card_->medium().size() > sim::kStandardCapacityMax)
            throw UsageError("--card-kind " + kind_ + ": a standard-capacity card holds at most 2 GiB; " + image_ +
                             " is larger (use sdhc)");
    }
    card_->faults = faults_;
    // The board gets a plain pointer; this object keeps ownership.
    s.board.card = card_.get();
    s.board.insertCard(periods_[0].in);
    if (periods_[0].out != sim::kNever) s.board.pullCard(periods_[0].out);
    s.board.setWriteProtect(writeProtect_, 0);
    board_ = &s.board;
    // A second period can only follow a --card-out, so the first one's out is a real time here.
    if (periods_.size() > 1) sim::schedule(sim::kSlotBoard, periods_[0].out, &CardSocket::nextPeriod, this);
}

// The end of the current period (the card pulled: it loses its power at once, where the
// board would notice only at its next exchange), or the start of the next one (the card
// back in, powered again).
void CardSocket::nextPeriod(void* socket) {
    auto* self = static_cast<CardSocket*>(socket);
    sim::Board& b = *self->board_;
    if (!self->pulled_) {
        // setup() has already told the board when the first period ends.
        if (self->period_ > 0) b.pullCard(sim::now);
        self->card_->powerDown(sim::now);
        self->pulled_ = true;
        // This branch is scheduled only when another period follows, so ++period_ stays within
        // periods_.
        sim::schedule(sim::kSlotBoard, self->periods_[++self->period_].in, &nextPeriod, self);
    } else {
        b.insertCard(sim::now);
        self->card_->powerUp(sim::now);
        self->pulled_ = false;
        if (self->period_ + 1 < self->periods_.size())
            sim::schedule(sim::kSlotBoard, self->periods_[self->period_].out, &nextPeriod, self);
    }
}

void CardSocket::report(Session&, std::ostream& os) {
    if (!card_) return;
    os << "card kind: " << sim::cardKindName(card_->kind) << "\n"
       << "card commands: " << card_->commands.size() << "\n"
       << "card sectors read: " << card_->readLog.size() << "\n"
       << "card sectors written: " << card_->writeLog.size() << "\n";
}

int CardSocket::finish(Session&) {
    // Settles the card at the current simulated time, once the run is over.
    if (card_) card_->settle(sim::now);
    return 0;
}

}  // namespace runner
