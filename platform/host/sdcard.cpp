#include "sdcard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

// ============================================================================== media
FileMedium::FileMedium(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR);
    if (fd_ < 0) throw std::runtime_error("cannot open card image " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw std::runtime_error("card image " + path + " is not a regular file");
    }
    size_ = uint64_t(st.st_size);
}

FileMedium::~FileMedium() {
    if (fd_ >= 0) ::close(fd_);
}

void FileMedium::read(uint64_t offset, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t got = ::pread(fd_, p, n, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error("reading card image " + path_ + ": " + std::strerror(errno));
        if (got == 0) {  // past the end of the file: erased
            std::memset(p, 0, n);
            return;
        }
        p += got, n -= size_t(got), offset += uint64_t(got);
    }
}

void FileMedium::write(uint64_t offset, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t put = ::pwrite(fd_, p, n, off_t(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw std::runtime_error("writing card image " + path_ + ": " + std::strerror(errno));
        p += put, n -= size_t(put), offset += uint64_t(put);
    }
}

MemoryMedium::MemoryMedium(const uint8_t* p, size_t n) : size_((uint64_t(n) + 511) / 512 * 512) {
    for (size_t at = 0; at < n; at += 512) {
        std::vector<uint8_t>& b = blocks_[at / 512];
        b.assign(512, 0);
        std::memcpy(b.data(), p + at, std::min<size_t>(512, n - at));
    }
}

void MemoryMedium::read(uint64_t offset, uint8_t* p, size_t n) {
    while (n > 0) {
        uint64_t sector = offset / 512;
        size_t in = size_t(offset % 512), len = std::min<size_t>(n, 512 - in);
        auto it = blocks_.find(sector);
        if (it == blocks_.end())
            std::memset(p, 0, len);
        else
            std::memcpy(p, it->second.data() + in, len);
        p += len, n -= len, offset += len;
    }
}

void MemoryMedium::write(uint64_t offset, const uint8_t* p, size_t n) {
    while (n > 0) {
        uint64_t sector = offset / 512;
        size_t in = size_t(offset % 512), len = std::min<size_t>(n, 512 - in);
        std::vector<uint8_t>& b = blocks_[sector];
        if (b.empty()) b.assign(512, 0);
        std::memcpy(b.data() + in, p, len);
        p += len, n -= len, offset += len;
    }
}

// ============================================================================== faults
namespace {
struct KindName {
    CardFault::Kind kind;
    const char* name;
    const char* meaning;
};
const KindName kKinds[] = {
    {CardFault::kMute, "mute", "the card never answers (every byte reads 0xFF)"},
    {CardFault::kStuckIdle, "stuck-idle", "CMD1/ACMD41 always answer 0x01: never leaves the idle state"},
    {CardFault::kReadError, "read-error", "CMD17 answered with an error R1 (r1=, default 0x40)"},
    {CardFault::kReadErrorToken, "read-error-token", "CMD17 accepted, then an error token instead of the data"},
    {CardFault::kNoToken, "no-token", "CMD17 accepted, then the data token never comes"},
    {CardFault::kWriteError, "write-error", "CMD24 answered with an error R1 (r1=, default 0x40)"},
    {CardFault::kWriteReject, "write-reject", "data response 0xEB (CRC error): the block is rejected"},
    {CardFault::kWriteFail, "write-fail", "data response 0xED (write error): the block is not written"},
    {CardFault::kBusyForever, "busy-forever", "data accepted, then busy for ever"},
};

uint32_t parseNumber(const std::string& s, const std::string& what) {
    if (s.empty()) throw std::invalid_argument(what + " needs a number");
    size_t used = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(s, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != s.size() || s[0] == '-' || v > UINT32_MAX)
        throw std::invalid_argument(what + ": not a number: '" + s + "'");
    return uint32_t(v);
}
}  // namespace

CardFault parseCardFault(const std::string& text) {
    CardFault f;
    std::string kind = text.substr(0, text.find(':'));
    bool known = false;
    for (const KindName& k : kKinds)
        if (kind == k.name) f.kind = k.kind, known = true;
    if (!known) throw std::invalid_argument("unknown card fault '" + kind + "' (see --help)");
    if (kind.size() == text.size()) return f;
    std::string rest = text.substr(kind.size() + 1);
    size_t at = 0;
    while (at <= rest.size()) {
        size_t comma = rest.find(',', at);
        std::string item = rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t eq = item.find('=');
        if (eq == std::string::npos) throw std::invalid_argument("card fault option '" + item + "' wants key=value");
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "sector") {
            size_t dash = value.find('-');
            f.first = parseNumber(value.substr(0, dash), "sector");
            f.last = dash == std::string::npos ? f.first : parseNumber(value.substr(dash + 1), "sector");
            if (f.last < f.first) throw std::invalid_argument("sector range " + value + " runs backwards");
        } else if (key == "after") {
            f.after = parseNumber(value, "after");
        } else if (key == "times") {
            f.times = parseNumber(value, "times");
        } else if (key == "r1") {
            uint32_t r = parseNumber(value, "r1");
            if (r > 0xFF || (r & 0x80)) throw std::invalid_argument("r1 must be a response byte 0x00..0x7F");
            f.r1 = uint8_t(r);
        } else {
            throw std::invalid_argument("unknown card fault option '" + key + "' (sector, after, times, r1)");
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return f;
}

std::string cardFaultHelp() {
    std::string s;
    for (const KindName& k : kKinds) {
        std::string name = k.name;
        s += "    " + name + std::string(name.size() < 18 ? 18 - name.size() : 1, ' ') + k.meaning + "\n";
    }
    s += "  options after a colon: sector=A or sector=A-B (transfers of these sectors only),\n"
         "  after=N (let the first N matching transfers through), times=N (then fail N of them),\n"
         "  r1=0xNN; e.g. read-error:sector=2048,times=1\n";
    return s;
}

// ============================================================================== kinds
namespace {
struct KindText {
    CardKind kind;
    const char* name;
    const char* meaning;
};
const KindText kCardKinds[] = {
    {CardKind::kSdhc, "sdhc", "high capacity (SDHC/SDXC): block addresses; images over 2 GiB"},
    {CardKind::kSd2, "sd2", "SD version 2, standard capacity: byte addresses; images up to 2 GiB"},
    {CardKind::kSd1, "sd1", "SD version 1: no CMD8, byte addresses"},
    {CardKind::kMmc, "mmc", "MultiMediaCard: no CMD8, no ACMD41 (starts with CMD1), byte addresses"},
};
}  // namespace

CardKind cardKindFor(uint64_t bytes) { return bytes > kStandardCapacityMax ? CardKind::kSdhc : CardKind::kSd2; }

CardKind parseCardKind(const std::string& text) {
    for (const KindText& k : kCardKinds)
        if (text == k.name) return k.kind;
    throw std::invalid_argument("unknown card kind '" + text + "' (sdhc, sd2, sd1 or mmc)");
}

const char* cardKindName(CardKind kind) {
    for (const KindText& k : kCardKinds)
        if (kind == k.kind) return k.name;
    return "?";
}

std::string cardKindHelp() {
    std::string s;
    for (const KindText& k : kCardKinds) {
        std::string name = k.name;
        s += "    " + name + std::string(18 - name.size(), ' ') + k.meaning + "\n";
    }
    s += "  (default: sdhc for an image over 2 GiB, else sd2)\n";
    return s;
}

// ============================================================================== CRCs
// CRC7 of a command frame: x^7 + x^3 + 1, sent in the frame's last byte as (crc << 1) | 1.
uint8_t SdCard::crc7(const uint8_t* p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t d = p[i];
        for (int b = 0; b < 8; ++b, d <<= 1) {
            crc <<= 1;
            if ((d ^ crc) & 0x80) crc ^= 0x09;
        }
    }
    return crc & 0x7F;
}

// CRC16 of a data block: x^16 + x^12 + x^5 + 1, starting from 0, sent high byte first.
// The division is linear: what a byte leaves behind followed by k zero bytes is table k's
// entry for it (table 0: the byte alone), so eight bytes go in one step, the CRC so far
// added into the first two of them.
namespace {
using Crc16Table = std::array<uint16_t, 256>;
constexpr std::array<Crc16Table, 8> kCrc16Tables = [] {
    std::array<Crc16Table, 8> t{};
    for (unsigned v = 0; v < 256; ++v) {
        uint16_t crc = uint16_t(v << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        t[0][v] = crc;
    }
    for (size_t k = 1; k < 8; ++k)
        for (unsigned v = 0; v < 256; ++v) t[k][v] = uint16_t(t[k - 1][v] << 8) ^ t[0][t[k - 1][v] >> 8];
    return t;
}();
}  // namespace

uint16_t SdCard::crc16(const uint8_t* p, size_t n) {
    const auto& t = kCrc16Tables;
    uint16_t crc = 0;
    for (; n >= 8; n -= 8, p += 8)
        crc = t[7][(crc >> 8) ^ p[0]] ^ t[6][(crc & 0xFFu) ^ p[1]] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
              t[1][p[6]] ^ t[0][p[7]];
    for (; n > 0; --n, ++p) crc = uint16_t(crc << 8) ^ t[0][(crc >> 8) ^ *p];
    return crc;
}

// ============================================================================== the card
SdCard::SdCard(std::unique_ptr<Medium> medium) : kind(cardKindFor(medium->size())), medium_(std::move(medium)) {
    ++linkChanges;  // perhaps where another card was
}

// Every turn that may change the card's state (power, the end of programming, a byte taken
// the full way) counts as a change its common byte rests on.
void SdCard::powerUp(Cycle) {
    ++linkChanges;
    powered_ = true;
    clocksUp_ = 0;
    setMode(false, true);
    initStart_ = kNever;
    appNext_ = ifCond_ = crcOn_ = false;
    blockLen_ = 512;
    cmdLen_ = 0;
    out_.clear();
    phase_ = Phase::kCommand;
    pendingWrite_ = false;
}

void SdCard::powerDown(Cycle t) {
    ++linkChanges;
    settle(t);  // a block whose programming finished before the contacts opened is kept
    powered_ = false;
    pendingWrite_ = false;
    phase_ = Phase::kCommand;
    out_.clear();
}

void SdCard::settle(Cycle t) {
    if (phase_ != Phase::kBusy || t < phaseUntil_) return;
    ++linkChanges;
    if (pendingWrite_) {
        medium_->write(blockAddr_, block_.data(), 512);
        writeLog.push_back(uint32_t(blockAddr_ / 512));
        pendingWrite_ = false;
    }
    phase_ = Phase::kCommand;
}

bool SdCard::muted() {
    for (const CardFault& f : faults)
        if (f.kind == CardFault::kMute) return true;
    return false;
}

bool SdCard::faulty(CardFault::Kind kind, uint32_t sector, CardFault** which) {
    bool hit = false;
    for (CardFault& f : faults) {
        if (f.kind != kind || sector < f.first || sector > f.last) continue;
        ++f.seen;
        if (!hit && f.seen > f.after && f.seen - f.after <= f.times) {
            hit = true;
            if (which) *which = &f;
        }
    }
    return hit;
}

void SdCard::respond(std::initializer_list<uint8_t> bytes) {
    for (int i = 0; i < timing.responseDelay; ++i) out_.push(0xFF);
    out_.push(bytes.begin(), bytes.size());
}

int SdCard::exchangeByte(uint8_t mosi, bool selected, Cycle t, double bitRate) {
    ++linkChanges;
    if (!powered_) return -1;
    settle(t);
    if (!selected) {
        clocksUp_ += 8;
        // Deselecting ends a command or transfer in progress; programming goes on.
        cmdLen_ = 0;
        out_.clear();
        if (phase_ != Phase::kBusy) phase_ = Phase::kCommand;
        return -1;
    }
    if (!faults.empty() && muted()) return -1;
    if (strictClock_ && bitRate > clockLimit()) return -1;

    // What goes out in this byte was decided before it: the card answers a byte later. A
    // byte on its way (a response, a data block) is all this byte does, except while a
    // block is written (nothing is on its way then).
    if (!out_.empty() && phase_ != Phase::kWriteData) return out_.pop();
    bool sending = !out_.empty();
    int miso = 0xFF;
    if (sending) {
        miso = out_.pop();
    } else if (phase_ == Phase::kReadAccess && t >= phaseUntil_) {
        if (tokenIsError_) {
            miso = 0x01;  // data error token: general error
        } else {
            miso = 0xFE;
            out_.push(block_.data(), block_.size());
            uint16_t crc = crc16(block_.data(), block_.size());
            out_.push(uint8_t(crc >> 8));
            out_.push(uint8_t(crc));
        }
        phase_ = Phase::kCommand;
        sending = true;
    } else if (phase_ == Phase::kBusy) {
        miso = 0x00;  // data out held low while programming
    }

    switch (phase_) {
        case Phase::kCommand:
            if (sending) break;
            if (cmdLen_ == 0 && (mosi & 0xC0) != 0x40) break;  // start and transmission bits
            cmd_[cmdLen_++] = mosi;
            if (cmdLen_ == 6) {
                cmdLen_ = 0;
                command(t);
            }
            break;
        case Phase::kWriteToken:
            if (!sending && mosi == 0xFE) {
                phase_ = Phase::kWriteData;
                blockFill_ = 0;
            }
            break;
        case Phase::kWriteData: {
            block_[blockFill_++] = mosi;
            if (blockFill_ < block_.size()) break;
            uint32_t sector = uint32_t(blockAddr_ / 512);
            uint16_t sent = uint16_t(block_[512] << 8 | block_[513]);
            if (faulty(CardFault::kWriteReject, sector) || (crcOn_ && crc16(block_.data(), 512) != sent)) {
                out_.push(0xEB);  // the data response follows the block at once
                phase_ = Phase::kCommand;
            } else if (faulty(CardFault::kWriteFail, sector)) {
                out_.push(0xED);
                phase_ = Phase::kCommand;
            } else {
                out_.push(0xE5);
                phase_ = Phase::kBusy;
                pendingWrite_ = !faulty(CardFault::kBusyForever, sector);
                phaseUntil_ = pendingWrite_ ? t + cyclesFromSeconds(timing.writeSeconds) : kNever;
            }
            break;
        }
        case Phase::kReadAccess:
        case Phase::kBusy: break;
    }
    return miso;
}

void SdCard::command(Cycle t) {
    const uint8_t index = cmd_[0] & 0x3F;
    const uint32_t arg = uint32_t(cmd_[1]) << 24 | uint32_t(cmd_[2]) << 16 | uint32_t(cmd_[3]) << 8 | cmd_[4];
    const bool crcOk = (cmd_[5] & 1) && crc7(cmd_, 5) == (cmd_[5] >> 1);
    const bool app = appNext_;
    appNext_ = false;
    const bool version2 = kind == CardKind::kSd2 || kind == CardKind::kSdhc;  // knows CMD8
    const bool hc = highCapacity();

    if (!spi_) {
        // Still in SD mode: only a reset with a good CRC, after the power-up clocks, is
        // taken; chip select low during it puts the card into SPI mode.
        if (index == 0 && crcOk && clocksUp_ >= timing.powerUpClocks) {
            commands.push_back({index, false, arg, t});
            setMode(true, true);
            respond({0x01});
        }
        return;
    }
    commands.push_back({index, app, arg, t});

    // In SPI mode the CRC is checked only when switched on, and always for CMD8 by a card
    // that knows the command.
    if ((crcOn_ || (index == 8 && version2)) && !crcOk) {
        respond({uint8_t(r1() | 0x08)});
        return;
    }
    auto initialise = [&] {
        if (!idle_) {
            respond({0x00});
            return;
        }
        // A high-capacity card stays busy for a host that has not shown it knows such cards:
        // no CMD8 since the reset, or HCS (bit 30) clear.
        if (hc && !(ifCond_ && (arg & 0x40000000u))) {
            respond({0x01});
            return;
        }
        if (initStart_ == kNever) initStart_ = t;
        if (faulty(CardFault::kStuckIdle, 0))
            respond({0x01});
        else if (t >= initStart_ + cyclesFromSeconds(timing.initSeconds)) {
            setMode(spi_, false);
            respond({0x00});
        } else {
            respond({0x01});
        }
    };
    const uint8_t illegal = uint8_t(r1() | 0x04);
    if (app) {
        if (index == 41)
            initialise();
        else
            respond({illegal});
        return;
    }
    // While initialising, the card takes only CMD0, CMD1, CMD8, CMD55, CMD58, CMD59, ACMD41.
    if (idle_ && (index == 13 || index == 16 || index == 17 || index == 24)) {
        respond({illegal});
        return;
    }
    // A high-capacity card takes block numbers and always moves 512 bytes; the others take
    // byte addresses and read blocks of the length set by CMD16.
    const uint64_t at = hc ? uint64_t(arg) * 512 : arg;
    const uint32_t sector = uint32_t(at / 512);
    const uint32_t len = hc ? 512 : blockLen_;
    switch (index) {
        case 0:  // GO_IDLE_STATE
            setMode(spi_, true);
            initStart_ = kNever;
            ifCond_ = crcOn_ = false;
            blockLen_ = 512;
            respond({0x01});
            break;
        case 1:  // SEND_OP_COND
            initialise();
            break;
        case 8: {  // SEND_IF_COND: R7 echoes the voltage it accepts (2.7-3.6 V) and the pattern
            // Unknown to a version 1 card; on an MMC it reads the extended registers, which
            // the idle state does not allow.
            if (!version2) {
                respond({illegal});
                break;
            }
            uint8_t vhs = (arg >> 8) & 0x0F;
            ifCond_ = ifCond_ || vhs == 1;
            respond({r1(), 0x00, 0x00, uint8_t(vhs == 1 ? 1 : 0), uint8_t(arg)});
            break;
        }
        case 13:  // SEND_STATUS: R2
            respond({r1(), 0x00});
            break;
        case 16:  // SET_BLOCKLEN: reads of 1 to 512 bytes; a high-capacity card ignores it
            if (arg >= 1 && arg <= 512) {
                blockLen_ = arg;
                respond({r1()});
            } else {
                respond({uint8_t(r1() | 0x40)});
            }
            break;
        case 17: {  // READ_SINGLE_BLOCK
            CardFault* f = nullptr;
            if (!hc && arg % 512 + len > 512)
                respond({0x20});  // crosses a physical block
            else if (at + len > medium_->size())
                respond({0x40});
            else if (faulty(CardFault::kReadError, sector, &f))
                respond({f->r1});
            else {
                respond({0x00});
                block_.resize(len);
                medium_->read(at, block_.data(), len);
                readLog.push_back(sector);
                tokenIsError_ = faulty(CardFault::kReadErrorToken, sector);
                phase_ = Phase::kReadAccess;
                phaseUntil_ = faulty(CardFault::kNoToken, sector) ? kNever : t + cyclesFromSeconds(timing.readSeconds);
            }
            break;
        }
        case 24: {  // WRITE_BLOCK, 512 bytes (no partial writes)
            CardFault* f = nullptr;
            if (len != 512)
                respond({0x40});
            else if (!hc && arg % 512)
                respond({0x20});
            else if (at + 512 > medium_->size())
                respond({0x40});
            else if (faulty(CardFault::kWriteError, sector, &f))
                respond({f->r1});
            else {
                respond({0x00});
                blockAddr_ = at;
                block_.assign(514, 0);
                phase_ = Phase::kWriteToken;
            }
            break;
        }
        case 55:  // APP_CMD; an MMC has no application commands
            if (kind == CardKind::kMmc) {
                respond({illegal});
                break;
            }
            appNext_ = true;
            respond({r1()});
            break;
        case 58: {  // READ_OCR: R3; bit 31 once initialised, then CCS (bit 30); 2.7-3.6 V
            uint32_t ocr = 0x00FF8000u;
            if (!idle_) ocr |= hc ? 0xC0000000u : 0x80000000u;
            respond({r1(), uint8_t(ocr >> 24), uint8_t(ocr >> 16), uint8_t(ocr >> 8), uint8_t(ocr)});
            break;
        }
        case 59:  // CRC_ON_OFF
            crcOn_ = arg & 1;
            respond({r1()});
            break;
        default: respond({illegal}); break;
    }
}

}  // namespace sim
