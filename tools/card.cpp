// quorrela card: FAT16 and FAT32 card images. `new` makes one with the standard tools (sfdisk,
// mkfs.fat); `put`, `ls` and `get` go through the firmware's own file functions, on the
// simulated card in the simulated socket, so the image is read and written exactly as the
// player's card would be.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Brevon.h"
#include "board.h"
#include "fileio.h"
#include "sdcard.h"

namespace {

// Bad command-line arguments: main() prints the message and exits with 2. Thrown before any card
// is mounted, so the image has not been touched when one of these appears.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Valid arguments, but the work failed: a tool, a host file or the card. It has no handler of its
// own; main() catches it as std::exception and exits with 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ends in a colon because main() prints sim::cardKindHelp() straight after it, followed by the
// notes on option syntax and exit status.
const char kUsage[] =
    "usage: quorrela card COMMAND ...\n"
    "FAT16 and FAT32 card images for the simulated SD card.\n\n"
    "  new IMG [--size MB] [--fat 16|32] [--sectors-per-cluster N] [--random-ids]\n"
    "        a new image: an MBR with one partition from sector 2048, FAT16 (type 0x06) or\n"
    "        FAT32 (type 0x0C), made with sfdisk and mkfs.fat; sparse, so a large card costs\n"
    "        nothing (default 64 MB, 4 MB to 2 TB; FAT16 up to 2048 MB, FAT32 above unless\n"
    "        --fat says; an image over 2 GB is a high-capacity (SDHC) card; N = 1, 2, 4 ...\n"
    "        128, default as mkfs.fat picks it); the disk and volume identifiers are fixed, so\n"
    "        the same command gives the same bytes, unless --random-ids asks for random ones\n"
    "  put IMG FILE...\n"
    "        copies the files into the root directory under their own names, which must be\n"
    "        8.3 names (NAME.EXT); an existing name is not overwritten\n"
    "  ls IMG [EXT]\n"
    "        the root directory's files with extension EXT (default WAV), one NAME.EXT per\n"
    "        line (as get takes them) in directory order, as the player's playlist gets them\n"
    "  get IMG NAME [OUT]\n"
    "        copies a file out of the root directory to OUT (default: standard output)\n"
    "  rm IMG NAME...\n"
    "        removes files from the root directory (a file that put could not finish, say)\n\n"
    "put, ls, get and rm take --card-kind KIND: the image in another kind of card than its size\n"
    "makes it (over 2 GiB sdhc, else sd2):\n";
// ---------------------------------------------------------------------------- errors
struct ErrorText {
    int number;
    const char* name;
    const char* meaning;
};
#define FS_ERROR_TEXT(number, name, meaning) {number, #name, meaning},
// FS_ERRORS applies the macro to its list of codes, and #name turns each identifier into its
// printed name, so the table follows that list. The row for 0 is added by hand in front.
const ErrorText kErrors[] = {{0, "FS_NONE", "no error code"}, FS_ERRORS(FS_ERROR_TEXT)};
#undef FS_ERROR_TEXT

std::string describe(int code) {
    std::ostringstream os;
    os << "FError " << code << " ";
    // A linear search by number. A code without a row still prints its number, followed by
    // "(unknown code)".
    const ErrorText* e =
        std::find_if(std::begin(kErrors), std::end(kErrors), [&](auto& t) { return t.number == code; });
    if (e != std::end(kErrors))
        os << e->name << ": " << e->meaning;
    else
        os << "(unknown code)";
    return os.str();
}

// Reads the global FError at the moment of the call, so it must come straight after the failing
// operation, before another file function can change the code.
[[noreturn]] void fsFailure(const std::string& what) { throw Failure(what + ": " + describe(FError)); }

// ---------------------------------------------------------------------------- names
bool shortNameChar(unsigned char c) {
    // The parameter is unsigned because isalnum is undefined for negative values, which a plain
    // char from 0x80 up may have. Lower case passes; space, slash, dot, plus and comma do not.
    return std::isalnum(c) || std::strchr("!#$%&'()-@^_`{}~", c) != nullptr || c >= 0x80;
}

// NAME.EXT with 1 to 8 and 0 to 3 characters that a short name may hold.
bool isShortName(const std::string& n) {
    // Split at the first dot: SONG.WAV gives SONG and WAV, and a name without a dot is all base.
    // A.B.C gives the extension B.C, which has an acceptable length but is refused for its second
    // dot.
    size_t dot = n.find('.');
    std::string base = n.substr(0, dot), ext = dot == std::string::npos ? "" : n.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return false;
    // "NAME." is refused, although NAME alone is accepted.
    if (dot != std::string::npos && ext.empty()) return false;
    // base + ext leaves out the separating dot, which shortNameChar would refuse.
    for (char c : base + ext)
        if (!shortNameChar(static_cast<unsigned char>(c))) return false;
    return true;
}

// The part after the last slash. A path ending in a slash gives an empty name, which isShortName
// then refuses.
std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---------------------------------------------------------------------------- the socket
// The image as the card in the socket of a freshly powered board, mounted by the firmware.
// --card-kind of put, ls, get and rm: the image in another kind of card than its size says.
std::optional<sim::CardKind> gCardKind;

class Card {
public:
    // The medium, the card's kind and the socket are all set up before powerOn(), and mount()
    // comes last, because it needs a running board with the card in it. cardInAt = 0 puts the card
    // in from the first cycle.
    explicit Card(const std::string& image) {
        card_ = std::make_unique<sim::SdCard>(std::make_unique<sim::FileMedium>(image));
        if (gCardKind) card_->kind = *gCardKind;
        board_.card = card_.get();
        board_.cardInAt = 0;
        board_.powerOn();
        initBrevon();
        if (!mount()) fsFailure("cannot mount " + image);
    }
    // Also runs when a command throws after the mount, as the exception unwinds to main(), so a
    // failed put settles the card as well.
    ~Card() { card_->settle(sim::now); }

private:
    // board_ holds only a raw pointer to the card; card_ owns it, and through it the FileMedium on
    // the image.
    sim::Board board_;
    std::unique_ptr<sim::SdCard> card_;
};

// Reads the whole file into memory, which lets cmdPut find an unreadable file before it opens the
// card.
std::vector<char> readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + path + ": " + std::strerror(errno));
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------- new
std::string findTool(const std::string& name) {
    // The user's PATH is searched first. The system directories are added because the PATH of an
    // ordinary user often lacks the sbin ones, where these tools may be installed.
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream dirs(path);
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
    throw Failure(name + " not found (Debian package " + (name == "sfdisk" ? "fdisk" : "dosfstools") + ")");
}

// Runs argv with `input` on its standard input; returns its exit status and output.
int runTool(const std::vector<std::string>& argv, const std::string& input, std::string& output) {
    // in carries the tool's standard input and out its output; index 0 is the reading end of each
    // pipe and 1 the writing end.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw Failure(std::string("pipe: ") + std::strerror(errno));
    pid_t pid = fork();
    if (pid < 0) throw Failure(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Standard error joins standard output in one pipe, so the text in a Failure includes the
        // tool's own error messages.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // The child must not keep in[1] open: while any writing end exists, reading standard input
        // never reaches end of file.
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        std::vector<char*> args;
        // execv takes an array of char* closed by a null pointer, but does not modify the strings,
        // hence the const_cast. The strings themselves stay owned by argv.
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv failed. _exit skips the exit handlers and stream flushing that
        // belong to the parent; 127 reaches the caller as a non-zero status.
        _exit(127);
    }
    // The parent gives up the child's ends. If it kept out[1], the read loop below would never see
    // end of file.
    close(in[0]);
    close(out[1]);
    // The whole input is written before any output is read, so it has to stay short enough for the
    // pipe's buffer. The script for sfdisk is at most three short lines, and mkfs.fat gets none.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {}
    close(in[1]);
    char buf[4096];
    // Output is drained to its end before waitpid: a tool blocked on a full pipe would never exit,
    // and waiting for it first would hang.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool ended by a signal counts as 128, so callers need only compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

uint32_t numberArg(const std::string& option, const std::string& v, uint32_t lo, uint32_t hi) {
    // Digits only, so signs, spaces and hex are refused. At most nine of them keeps the value at
    // 999999999 or less, which fits uint32_t and cannot make stoul throw.
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError(option + " wants a whole number, got '" + v + "'");
    uint32_t n = uint32_t(std::stoul(v));
    if (n < lo || n > hi)
        throw UsageError(option + " must be from " + std::to_string(lo) + " to " + std::to_string(hi));
    return n;
}

// The identifiers a new image gets unless random ones are asked for: fixed, so that the same
// command always makes the same bytes.
constexpr const char* kDiskId = "0x51a7c0de";  // MBR disk signature, written by sfdisk
// Written without 0x, because mkfs.fat's -i takes bare hex digits, where sfdisk's label-id has the
// prefix.
constexpr const char* kVolumeId = "5eed0016";  // FAT volume serial number, written by mkfs.fat

// Takes its arguments by value because it splits them in place. Arguments are checked and both
// tools found before any file is created; then the image is sized, partitioned, read back,
// formatted and renamed.
int cmdNew(std::vector<std::string> args) {
    std::string image;
    uint32_t mb = 64, spc = 0, fat = 0;
    bool randomIds = false;
    for (size_t i = 0; i < args.size(); ++i)  // --opt=value is --opt value
        if (size_t eq = args[i].find('='); args[i].rfind("--", 0) == 0 && eq != std::string::npos) {
            // --size=32 becomes --size and 32. The i++ here and the loop's own ++i step over the
            // new value, so it is not split again. Image names containing = stay whole unless they
            // begin with two dashes.
            args.insert(args.begin() + long(i) + 1, args[i].substr(eq + 1));
            args[i++].resize(eq);
        }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Advances i past the value, so the main loop does not see it as an argument of its own.
        // The reference a still names the option, because it is bound to the element and not to i.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
            return args[++i];
        };
        if (a == "--size")
            mb = numberArg(a, value(), 4, 2097151);  // sector numbers are 32 bits: 2 TiB
        else if (a == "--fat") {
            fat = numberArg(a, value(), 16, 32);
            // numberArg only checks the range and lets 17 to 31 through.
            if (fat != 16 && fat != 32) throw UsageError("--fat is 16 or 32");
        } else if (a == "--sectors-per-cluster") {
            spc = numberArg(a, value(), 1, 128);
            // A power of two has a single bit set, so n & (n - 1) is 0: 16 & 15 is 0, while 12 &
            // 11 is 8 and is refused.
            if (spc & (spc - 1)) throw UsageError("--sectors-per-cluster must be a power of two (1, 2, 4 ... 128)");
        } else if (a == "--random-ids")
            randomIds = true;
        else if (!a.empty() && a[0] == '-')
            throw UsageError("unknown option '" + a + "'");
        else if (image.empty())
            image = a;
        else
            throw UsageError("new takes one image, got '" + a + "' too");
    }
    if (image.empty()) throw UsageError("new: which image file?");
    if (!fat) fat = mb > 2048 ? 32 : 16;  // FAT16 up to 2 GB, as cards of that size come
    if (fat == 16 && mb > 4095) throw UsageError("FAT16 holds at most 4095 MB; --fat 32 for larger cards");
    if (fat == 32 && mb < 64) throw UsageError("FAT32 needs at least 64 MB (65525 clusters)");
    // One MB is 2048 sectors of 512 bytes, so the partition starts 1 MB into the image. The
    // largest --size, 2097151, gives 4294965248 sectors, just within 32 bits.
    const uint32_t start = 2048, total = mb * 2048;
    if (spc) {  // FAT16 holds 4085 to 65524 clusters, FAT32 from 65525
        // An estimate that counts the whole partition as data, although the FATs and reserved
        // sectors take some of it; so the lower limits are set above the real ones. With 64 MB, 2
        // sectors per cluster gives 129024 / 2 = 64512, good for FAT16, while 1 gives 129024, too
        // many.
        uint32_t clusters = (total - start) / spc;
        if (fat == 16 ? clusters < 4200 || clusters > 65524 : clusters < 65600)
            throw UsageError("--size " + std::to_string(mb) + " with " + std::to_string(spc) +
                             " sectors per cluster gives about " + std::to_string(clusters) + " clusters; FAT" +
                             std::to_string(fat) + (fat == 16 ? " needs 4085 to 65524" : " needs 65525 or more"));
    }
    // mkfs.fat takes 4 sectors per cluster up to 256 MB; below 12 MB that leaves too few
    // clusters for FAT16, so small cards get smaller clusters.
    if (fat == 16 && !spc && (total - start) / 4 < 4200) spc = (total - start) / 2 >= 4200 ? 2 : 1;
    // The partition type that the table read back from sfdisk must show.
    const int type = fat == 32 ? 0x0C : 0x06;
    std::string sfdisk = findTool("sfdisk"), mkfs = findTool("mkfs.fat");

    // Made under a temporary name and renamed when done: a failure leaves no half-made image,
    // and an image that was there before stays as it was.
    std::string made = image + ".new";
    int fd = open(made.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw Failure("cannot create " + made + ": " + std::strerror(errno));
    // Extends the empty file without writing data, which keeps it sparse. The cast comes before
    // the multiplication because total * 512 would wrap in 32 bits from 4 GB on.
    int rc = ftruncate(fd, off_t(total) * 512);
    close(fd);
    // Deletes the temporary file on every throw from here on. Clearing path after the rename
    // disarms it.
    struct Remove {
        std::string path;
        ~Remove() {
            if (!path.empty()) unlink(path.c_str());
        }
    } cleanup{made};
    if (rc != 0) throw Failure("cannot size " + image + ": " + std::strerror(errno));

    std::string out;
    // Without the label-id line sfdisk picks a random disk identifier. No size is given, so the
    // partition takes the rest of the image.
    if (runTool({sfdisk, "--quiet", "--no-reread", "--no-tell-kernel", made},
                std::string("label: dos\n") + (randomIds ? "" : "label-id: " + std::string(kDiskId) + "\n") +
                    "start=" + std::to_string(start) + (fat == 32 ? ", type=c\n" : ", type=6\n"),
                out) != 0)
        throw Failure("sfdisk failed:\n" + out);
    // The partition as sfdisk laid it out.
    std::ifstream in(made, std::ios::binary);
    // Zeroed first, so a short read leaves a type of 0 and fails the check below.
    unsigned char mbr[512] = {};
    in.read(reinterpret_cast<char*>(mbr), 512);
    auto le32 = [&](int at) {
        return uint32_t(mbr[at]) | uint32_t(mbr[at + 1]) << 8 | uint32_t(mbr[at + 2]) << 16 |
               uint32_t(mbr[at + 3]) << 24;
    };
    // The first partition entry begins at 0x1BE: its type is at offset 4 (0x1C2), its first sector
    // at 8 and its length in sectors at 12.
    uint32_t pstart = le32(0x1C6), psize = le32(0x1CA);
    if (mbr[0x1C2] != type || pstart != start || psize == 0) throw Failure("sfdisk made an unexpected partition table");

    // Both -h and --offset count sectors. The offset makes mkfs.fat write inside the partition;
    // without it the file system would overwrite the MBR.
    std::vector<std::string> cmd = {
        mkfs, "-F", std::to_string(fat), "-h", std::to_string(pstart), "--offset=" + std::to_string(pstart)};
    if (spc) cmd.insert(cmd.end(), {"-s", std::to_string(spc)});
    if (!randomIds) cmd.insert(cmd.end(), {"-i", kVolumeId});
    // mkfs.fat wants its size in 1024-byte blocks, half the number of sectors: 129024 sectors are
    // 64512 blocks.
    cmd.insert(cmd.end(), {made, std::to_string(psize / 2)});
    out.clear();
    if (runTool(cmd, "", out) != 0) throw Failure("mkfs.fat failed:\n" + out);
    if (rename(made.c_str(), image.c_str()) != 0) throw Failure("cannot rename " + made + ": " + std::strerror(errno));
    // The image now has its final name, so there is nothing left to remove.
    cleanup.path.clear();
    std::cout << image << ": " << mb << " MB, FAT" << fat << " partition at sector " << pstart << ", " << psize
              << " sectors" << (uint64_t(total) * 512 > (uint64_t(2) << 30) ? ", a high-capacity (SDHC) card" : "")
              << "\n";
    return 0;
}

// ---------------------------------------------------------------------------- put, ls, get
int cmdPut(const std::vector<std::string>& args) {
    if (args.size() < 2) throw UsageError("put IMG FILE...: which files?");
    for (size_t i = 1; i < args.size(); ++i)
        if (!isShortName(baseName(args[i])))
            throw UsageError("'" + baseName(args[i]) + "' is not an 8.3 name (NAME.EXT, at most 8 and 3 characters)");
    // Every name has been checked and every file is read before the card is opened, so a bad
    // argument leaves the image alone.
    std::vector<std::vector<char>> contents;
    for (size_t i = 1; i < args.size(); ++i) contents.push_back(readHostFile(args[i]));

    Card card(args[0]);
    for (size_t i = 1; i < args.size(); ++i) {
        std::string name = baseName(args[i]);
        MFILE* fp = fopenM(name.c_str(), "w");
        if (!fp) fsFailure("cannot create " + name);
        std::vector<char>& data = contents[i - 1];
        std::string why;
        // Writes in pieces of 4096 and stops at the first short one: 10000 bytes go as 4096, 4096
        // and 1808. An empty file skips the loop and is just created and closed.
        for (size_t at = 0; at < data.size() && why.empty(); at += 4096) {
            unsigned n = unsigned(std::min<size_t>(4096, data.size() - at));
            // Described at once, because the close below may change FError.
            if (fwriteM(data.data() + at, n, fp) != n) why = describe(FError);
        }
        // The close can fail too, but an earlier write error is kept as the cause.
        if (!fcloseM(fp) && why.empty()) why = describe(FError);
        if (!why.empty()) {
            // The close keeps what reached the card as the file: its size says how much.
            fp = fopenM(name.c_str(), "r");
            long kept = fp ? long(fp->size) : 0;
            if (fp) fcloseM(fp);
            // Ends the command here: files already copied stay on the card, and later ones are not
            // tried.
            throw Failure("writing " + name + " failed: " + why + "; " + std::to_string(kept) + " of " +
                          std::to_string(data.size()) + " bytes reached the card" +
                          (fp ? " (quorrela card rm " + args[0] + " " + name + " removes them)" : ""));
        }
        std::cout << name << ": " << data.size() << " bytes\n";
    }
    return 0;
}

int cmdLs(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) throw UsageError("ls IMG [EXT]");
    std::string ext = args.size() == 2 ? args[1] : "WAV";
    if (ext.size() > 3) throw UsageError("an extension has at most 3 characters, got '" + ext + "'");
    char want[4] = {0, 0, 0, 0};  // a shorter one compares its NUL, as the firmware does
    for (size_t i = 0; i < ext.size(); ++i) want[i] = char(std::toupper(static_cast<unsigned char>(ext[i])));

    Card card(args[0]);
    // D is read only once the Card has mounted the image. At least one slot keeps the buffer from
    // being empty.
    unsigned slots = D->maxroot ? D->maxroot : 1;
    std::vector<char> list(size_t(slots) * 8);
    // listTYPE returns 0 for an empty list as well as for a failure. Clearing FError first means a
    // non-zero code afterwards comes from this call.
    FError = 0;
    unsigned n = listTYPE(list.data(), int(slots), want);
    if (n == 0 && FError) fsFailure("cannot list the root directory");
    for (unsigned i = 0; i < n; ++i) {
        // Each entry is 8 characters padded with spaces, without a terminator. "SONG    " has its
        // last letter at index 3, so erasing from 4 leaves SONG.
        std::string name(list.data() + i * 8, 8);
        name.erase(name.find_last_not_of(' ') + 1);
        std::cout << name << (*want ? "." : "") << want << "\n";
    }
    return 0;
}

// All names are checked before the mount. Removal then goes in order and stops at the first
// failure; files removed by then stay removed.
int cmdRm(const std::vector<std::string>& args) {
    if (args.size() < 2) throw UsageError("rm IMG NAME...: which files?");
    for (size_t i = 1; i < args.size(); ++i)
        if (!isShortName(args[i])) throw UsageError("'" + args[i] + "' is not an 8.3 name");
    Card card(args[0]);
    for (size_t i = 1; i < args.size(); ++i)
        if (!fdeleteM(args[i].c_str())) fsFailure("cannot remove " + args[i]);
    return 0;
}

int cmdGet(const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3) throw UsageError("get IMG NAME [OUT]");
    const std::string& name = args[1];
    if (!isShortName(name)) throw UsageError("'" + name + "' is not an 8.3 name");
    std::vector<char> data;
    {
        // The card lives only in this block, and OUT is opened after it, so a failed read leaves
        // an existing OUT as it was.
        Card card(args[0]);
        MFILE* fp = fopenM(name.c_str(), "r");
        if (!fp) fsFailure("cannot open " + name);
        // Kept for the error message, which is built after fp is closed.
        int32_t size = fp->size;
        FError = 0;
        char buf[4096];
        for (unsigned n; (n = freadM(buf, sizeof buf, fp)) > 0;) data.insert(data.end(), buf, buf + n);
        fcloseM(fp);
        // freadM returns 0 at the end of the file and on an error alike; only the code tells a
        // complete copy from a partial one.
        if (FError != FS_END_OF_FILE)
            throw Failure("reading " + name + " failed after " + std::to_string(data.size()) + " of " +
                          std::to_string(size) + " bytes: " + describe(FError));
    }
    if (args.size() == 3 && args[2] != "-") {
        std::ofstream out(args[2], std::ios::binary | std::ios::trunc);
        out.write(data.data(), std::streamsize(data.size()));
        // A failed open, write or flush all leave the stream in a failed state, so this one test
        // covers the three.
        if (!out.flush()) throw Failure("cannot write " + args[2] + ": " + std::strerror(errno));
    } else {
        std::cout.write(data.data(), std::streamsize(data.size()));
        std::cout.flush();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --version wins wherever it stands, even over a wrong command or --help.
    for (const std::string& a : args)
        if (a == "--version") {
            std::cout << "quorrela card " << QUORRELA_VERSION << "\n";
            return 0;
        }
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help" ||
        std::find_if(args.begin(), args.end(), [](auto& a) { return a == "--help" || a == "-h"; }) != args.end()) {
        std::cout << kUsage << sim::cardKindHelp()
                  << "\nOptions may be given as --opt VALUE or --opt=VALUE; COMMAND --help prints this help.\n"
                     "Exit status: 0 done, 1 failed (the file system's error code is printed), 2 bad arguments.\n";
        // No arguments at all prints the same help but counts as bad usage.
        return args.empty() ? 2 : 0;
    }
    std::string cmd = args[0];
    args.erase(args.begin());
    // UsageError is caught ahead of std::exception, which is its base and would otherwise take it
    // and return 1.
    try {
        // Taken out here, before the commands count their arguments. It is left in place for new,
        // which refuses it as an unknown option.
        if (cmd != "new")
            for (size_t i = 0; i < args.size(); ++i)
                if (args[i] == "--card-kind" || args[i].rfind("--card-kind=", 0) == 0) {
                    // --card-kind has 11 characters, so with = the value begins at 12. Otherwise
                    // the next argument is the value and is removed along with the option.
                    std::string v = args[i].size() > 11 ? args[i].substr(12) : "";
                    if (v.empty() && i + 1 < args.size()) v = args[i + 1], args.erase(args.begin() + long(i) + 1);
                    args.erase(args.begin() + long(i));
                    try {
                        gCardKind = sim::parseCardKind(v);
                    } catch (const std::invalid_argument& e) {
                        throw UsageError(e.what());
                    }
                    break;
                }
        if (cmd == "new") return cmdNew(args);
        if (cmd == "put") return cmdPut(args);
        if (cmd == "ls") return cmdLs(args);
        if (cmd == "get") return cmdGet(args);
        if (cmd == "rm") return cmdRm(args);
        throw UsageError("unknown command '" + cmd + "' (new, put, ls, get, rm)");
    } catch (const UsageError& e) {
        std::cerr << "quorrela card: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {  // failures, and whatever the simulated chip reports
        std::cerr << "quorrela card " << cmd << ": " << e.what() << "\n";
        return 1;
    }
}
