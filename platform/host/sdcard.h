// An SD or MMC card in SPI mode, as the card's side of the SPI-mode protocol defines it:
// power-up clocks, CMD0 into SPI mode and the idle state, initialisation by CMD1 or ACMD41,
// the other commands such a card answers (CMD8, CMD13, CMD16, CMD55, CMD58, CMD59),
// single-block reads (R1, access time, data token, data, CRC-16) and single-block writes
// (token, data, data response, busy). The kind of card (CardKind) decides which commands
// it knows and how it is addressed; the card's contents live in a Medium that it reads and
// writes in place.
//
// The card sees every byte clocked on the bus, selected or not, and answers only while
// selected. Faults that real cards show can be switched on (CardFault).
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim.h"

namespace sim {

// What a card stores.
class Medium {
public:
    virtual ~Medium() = default;
    virtual uint64_t size() const = 0;  // bytes
    virtual void read(uint64_t offset, uint8_t* p, size_t n) = 0;
    virtual void write(uint64_t offset, const uint8_t* p, size_t n) = 0;
};

// A disk image file, read and written in place. Throws std::runtime_error when it cannot
// be opened, read or written.
class FileMedium final : public Medium {
public:
    explicit FileMedium(const std::string& path);
    ~FileMedium() override;
    FileMedium(const FileMedium&) = delete;
    FileMedium& operator=(const FileMedium&) = delete;
    uint64_t size() const override { return size_; }
    void read(uint64_t offset, uint8_t* p, size_t n) override;
    void write(uint64_t offset, const uint8_t* p, size_t n) override;

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Memory, kept sparse: a sector never written reads as zeros, so large cards cost nothing.
class MemoryMedium final : public Medium {
public:
    explicit MemoryMedium(uint64_t bytes) : size_(bytes) {}
    // A card holding `n` bytes from `p`, its size rounded up to whole sectors.
    MemoryMedium(const uint8_t* p, size_t n);
    uint64_t size() const override { return size_; }
    void read(uint64_t offset, uint8_t* p, size_t n) override;
    void write(uint64_t offset, const uint8_t* p, size_t n) override;

private:
    uint64_t size_;
    std::map<uint64_t, std::vector<uint8_t>> blocks_;  // by sector
};

// A fault switch. Transfer faults apply to the sectors first..last; of the transfers that
// match, the first `after` go through, then `times` fail (all of them by default).
struct CardFault {
    enum Kind {
        kMute,            // never drives its data output: every byte reads 0xFF
        kStuckIdle,       // answers every CMD1 / ACMD41 with 0x01 (still initialising)
        kReadError,       // CMD17 answered with R1 `r1`
        kReadErrorToken,  // CMD17 answered 0x00, then a data error token instead of 0xFE
        kNoToken,         // CMD17 answered 0x00, then the data token never comes
        kWriteError,      // CMD24 answered with R1 `r1`
        kWriteReject,     // data response 0xEB: CRC error, nothing written
        kWriteFail,       // data response 0xED: write error, nothing written
        kBusyForever,     // data accepted, then busy for ever (nothing is ever written)
    };
    Kind kind = kMute;
    uint8_t r1 = 0x40;  // for kReadError / kWriteError (parameter error)
    uint32_t first = 0, last = UINT32_MAX;
    uint32_t after = 0;
    uint32_t times = UINT32_MAX;
    uint32_t seen = 0;  // matching transfers so far
};

// The faults switched on, in order. Adding or dropping one is a change of the card's state
// that its common byte rests on (linkChanges); a fault's fields may be changed in place.
class CardFaults {
public:
    void push_back(const CardFault& f) {
        list_.push_back(f);
        ++linkChanges;
    }
    void clear() {
        list_.clear();
        ++linkChanges;
    }
    CardFaults& operator=(std::vector<CardFault> faults) {
        list_ = std::move(faults);
        ++linkChanges;
        return *this;
    }
    bool empty() const { return list_.empty(); }
    size_t size() const { return list_.size(); }
    CardFault& operator[](size_t i) { return list_[i]; }
    auto begin() { return list_.begin(); }
    auto end() { return list_.end(); }
    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }

private:
    std::vector<CardFault> list_;
};

// "KIND[:key=value,...]" with keys sector=A or sector=A-B, after=N, times=N, r1=0xNN.
// Throws std::invalid_argument with a one-line reason.
CardFault parseCardFault(const std::string& text);
// The kinds and keys, for --help texts.
std::string cardFaultHelp();

// The kinds of card, as the SPI-mode start-up tells them apart.
enum class CardKind {
    kMmc,   // MultiMediaCard: CMD8 and CMD55 are illegal, starts with CMD1; byte addresses
    kSd1,   // SD version 1: CMD8 is illegal, starts with ACMD41 or CMD1; byte addresses
    kSd2,   // SD version 2, standard capacity: answers CMD8, ignores HCS; byte addresses
    kSdhc,  // SD version 2, high capacity (SDHC, SDXC): leaves idle only after CMD8 and an
            // ACMD41 or CMD1 with HCS; CCS set; block addresses, blocks always 512 bytes
};
// Standard-capacity cards hold at most 2 GiB; a larger image is a high-capacity card.
constexpr uint64_t kStandardCapacityMax = uint64_t(2) << 30;
CardKind cardKindFor(uint64_t bytes);
// "mmc", "sd1", "sd2" or "sdhc". Throws std::invalid_argument with a one-line reason.
CardKind parseCardKind(const std::string& text);
const char* cardKindName(CardKind kind);
// The kinds, for --help texts.
std::string cardKindHelp();

struct CardTiming {
    int responseDelay = 1;         // NCR: bytes of 0xFF between a command and its response (0..8)
    double initSeconds = 0.02;     // from the first CMD1 / ACMD41 until the card is ready
    double readSeconds = 50e-6;    // access time from CMD17 to the data token
    double writeSeconds = 250e-6;  // programming time (busy) after a data block
    uint32_t powerUpClocks = 74;   // clocks with the card deselected before it takes CMD0
};

// The bytes a card has decided to send, in order: a response, or a data block with its
// CRC. Room for the longest (a block of 512 bytes and its CRC, or a response after the
// longest response delay); it starts again at the front whenever a byte comes to it empty.
// (SPI2's quick way takes them from the front in place: ByteQueue.)
class ByteFifo : private ByteQueue {
public:
    static constexpr size_t kCapacity = ByteQueue::kCapacity;
    bool empty() const { return head_ == tail_; }
    size_t size() const { return tail_ - head_; }
    void clear() { head_ = tail_ = 0; }
    uint8_t pop() { return bytes_[head_++]; }
    void push(uint8_t b) {
        room(1);
        bytes_[tail_++] = b;
    }
    void push(const uint8_t* p, size_t n) {
        room(n);
        std::copy(p, p + n, bytes_ + tail_);
        tail_ += uint32_t(n);
    }
    ByteQueue* queue() { return this; }

private:
    void room(size_t n) {
        if (head_ == tail_) head_ = tail_ = 0;
        if (tail_ + n <= kCapacity) return;
        std::copy(bytes_ + head_, bytes_ + tail_, bytes_);  // what is left moves to the front
        tail_ -= head_;
        head_ = 0;
        if (tail_ + n > kCapacity) throw std::logic_error("card output queue overflow");
    }
};

class SdCard {
public:
    // The kind follows the medium's size (cardKindFor) unless set before the first command.
    explicit SdCard(std::unique_ptr<Medium> medium);

    CardKind kind;
    CardTiming timing;
    CardFaults faults;
    // Identification mode runs at 400 kHz at most, data transfer at 25 MHz at most; a
    // faster clock than that is not followed (the card sees no command). Strict by default.
    void setStrictClock(bool on) {
        strictClock_ = on;
        ++linkChanges;
    }

    // Socket contact: power comes with insertion and goes with removal.
    void powerUp(Cycle t);
    void powerDown(Cycle t);
    bool powered() const { return powered_; }

    // One byte clocked at `bitRate` bits per second. Returns the byte the card drives on
    // its data output, or -1 while it leaves the line alone (deselected, or muted).
    int exchange(uint8_t mosi, bool selected, Cycle t, double bitRate) {
        const int quick = quickByte(selected, t, bitRate);
        return quick != kFullPath ? quick : exchangeByte(mosi, selected, t, bitRate);
    }
    // The byte of most exchanges, whatever the host sends: selected, at a clock the card
    // follows, nothing programming, nothing being written, no faults, and one of a response
    // or a data block on its way, or one of the access time before a block's token (the
    // line stays high). kFullPath for every other byte (exchange's full way).
    static constexpr int kFullPath = -2;
    int quickByte(bool selected, Cycle t, double bitRate) {
        return selected && takesQuickBytes(bitRate) ? queuedByte(t) : kFullPath;
    }
    // What quickByte rests on besides the select line, all of it state whose every change
    // counts in linkChanges: where the answer is yes, it stays yes while the count stays.
    bool takesQuickBytes(double bitRate) const {
        return phase_ != Phase::kBusy && phase_ != Phase::kWriteData && powered_ && faults.empty() &&
               (!strictClock_ || bitRate <= clockLimit());
    }
    // The common byte of a selected card that takes quick bytes (kFullPath: none): the next
    // queued, or with none the line left high before highUntil().
    int queuedByte(Cycle t) {
        if (!out_.empty()) return out_.pop();
        if (t < highUntil()) return 0xFF;
        return kFullPath;
    }
    // The two as the link's quick way takes them in place (SpiRegisters::QuickWay), valid for
    // as long as linkChanges stays: the queue, and the end of the access time before a block's
    // token (0: none).
    ByteQueue* queuedBytes() { return out_.queue(); }
    Cycle highUntil() const { return phase_ == Phase::kReadAccess ? phaseUntil_ : 0; }

    // Commits a block whose programming time is over by t.
    void settle(Cycle t);

    uint32_t sectors() const { return uint32_t(std::min<uint64_t>(medium_->size() / 512, UINT32_MAX)); }
    Medium& medium() { return *medium_; }
    bool ready() const { return spi_ && !idle_; }
    bool highCapacity() const { return kind == CardKind::kSdhc; }

    // What the card saw, for tests and reports.
    struct Command {
        uint8_t index;  // 0..63
        bool app;       // after CMD55
        uint32_t arg;
        Cycle at;
    };
    std::vector<Command> commands;
    std::vector<uint32_t> readLog, writeLog;  // sectors read and committed, in order

    static uint8_t crc7(const uint8_t* p, size_t n);
    static uint16_t crc16(const uint8_t* p, size_t n);

private:
    enum class Phase { kCommand, kReadAccess, kWriteToken, kWriteData, kBusy };
    int exchangeByte(uint8_t mosi, bool selected, Cycle t, double bitRate);
    double clockLimit() const { return clockLimit_; }
    void setMode(bool spi, bool idle) {  // and the clock that goes with it
        spi_ = spi;
        idle_ = idle;
        clockLimit_ = (ready() ? 25e6 : 400e3) * 1.0001;
    }
    void command(Cycle t);
    void respond(std::initializer_list<uint8_t> bytes);
    bool faulty(CardFault::Kind kind, uint32_t sector, CardFault** which = nullptr);
    bool muted();
    uint8_t r1() const { return idle_ ? 0x01 : 0x00; }

    std::unique_ptr<Medium> medium_;
    bool strictClock_ = true;
    bool powered_ = false;
    uint64_t clocksUp_ = 0;               // deselected clocks since power-up
    bool spi_ = false;                    // SPI mode entered (CMD0 while selected)
    bool idle_ = true;                    // initialising
    double clockLimit_ = 400e3 * 1.0001;  // the fastest clock followed in this mode (setMode)
    Cycle initStart_ = kNever;
    bool appNext_ = false;
    bool ifCond_ = false;  // a good CMD8 since the last reset: the host knows version 2
    bool crcOn_ = false;
    uint32_t blockLen_ = 512;

    uint8_t cmd_[6] = {};
    int cmdLen_ = 0;
    ByteFifo out_;  // bytes to send, in order
    Phase phase_ = Phase::kCommand;
    Cycle phaseUntil_ = kNever;  // end of the access or busy time
    bool tokenIsError_ = false;
    std::vector<uint8_t> block_;  // data of the read or write in progress
    uint64_t blockAddr_ = 0;      // byte offset in the medium
    size_t blockFill_ = 0;
    bool pendingWrite_ = false;
};

}  // namespace sim
