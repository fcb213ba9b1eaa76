// The check both fuzz targets run on the input's card (see card_input.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "card_input.h"
#include "fileio.h"

unsigned (*playFirstWav)(const char* name) = nullptr;

namespace {

constexpr unsigned kReadCap = 4 * 1024;  // per file: past a few clusters and chain faults
constexpr unsigned kFilesRead = 2;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "card check failed: %s (FError %d)\n", what, int(FError));
    std::abort();
}

void expectPoolIdle() {
    if (Bcount != 0 || Fcount != 0) broken("the pool is not back to idle");
}

void expectCode() {
    if (FError < 0 || FError >= FS_CODES_END) broken("FError out of its range");
}

// Reads a file to its end or the cap; every call stays within what was asked.
void readThrough(const char* name) {
    MFILE* fp = fopenM(name, "r");
    expectCode();
    if (!fp) {
        expectPoolIdle();
        return;
    }
    if (Bcount != 1 || Fcount != 1 || fp->top > 512) broken("an open file's record");
    static unsigned char buf[700];
    unsigned total = 0, pieces[] = {1, 511, 700, 512, 3};
    for (int i = 0; total < kReadCap; ++i) {
        unsigned want = pieces[i % 5];
        unsigned got = freadM(buf, want, fp);
        if (got > want) broken("freadM delivered more than asked");
        if (fp->pos > fp->top || fp->top > 512) broken("freadM's buffer position");
        total += got;
        if (got == 0) {
            if (freadM(buf, 512, fp) != 0) broken("freadM went on after it stopped");
            break;
        }
    }
    if (fp->size >= 0 && total > unsigned(fp->size)) broken("read past the file's size");
    if (fcloseM(fp) != 1) broken("closing a file read returned 0");
    expectPoolIdle();
}

// The written file can only be expected back when the volume lies below the 32-bit byte
// address: beyond 4 GiB a standard-capacity card's sectors repeat.
bool plainLayout(const MEDIA* m) {
    uint64_t end = uint64_t(m->data) + uint64_t(m->maxcls) * m->sxc;
    return m->fat <= m->root && m->root <= m->data && end < (1u << 23);
}

bool writeAndReadBack() {
    static unsigned char out[1500], in[1600];
    if (out[1] == 0)
        for (unsigned i = 0; i < sizeof out; ++i) out[i] = (unsigned char)(i * 31 + 7);
    MFILE* fp = fopenM("FUZZ.BIN", "w");
    expectCode();
    if (!fp) {
        expectPoolIdle();
        return false;
    }
    bool ok =
        fwriteM(out, 100, fp) == 100 && fwriteM(out + 100, 1000, fp) == 1000 && fwriteM(out + 1100, 400, fp) == 400;
    if ((ok && fp->size != 1500) || fp->pos > 512) broken("fwriteM's record");
    ok = fcloseM(fp) == 1 && ok;
    expectCode();
    expectPoolIdle();
    // What the close kept is a whole file, whatever failed.
    if (!plainLayout(D)) return false;
    fp = fopenM("fuzz.bin", "r");
    expectCode();
    if (!fp) return false;  // a card that fails its reads
    unsigned got = freadM(in, sizeof in, fp);
    if (got > sizeof out || std::memcmp(in, out, got) != 0) broken("the file just written reads back differently");
    // Short only when a card read failed on the way: a data sector (FS_DISK_ERROR) or a FAT
    // sector, which reads as an end of chain.
    if (ok && got != sizeof out && !(cardReadFailed() && (FError == FS_DISK_ERROR || FError == FS_CHAIN_END)))
        broken("the file just written is not all there");
    if (ok && got == sizeof out && freadM(in, 1, fp) != 0) broken("the file just written is longer");
    fcloseM(fp);
    expectPoolIdle();
    if (!fdeleteM("fuzz.bin")) expectCode();
    expectPoolIdle();
    return ok;
}

}  // namespace

int exerciseCard() {
    D = nullptr;
    FError = 0;
    Bcount = Fcount = 0;
    MEDIA* m = mount();
    expectCode();
    expectPoolIdle();
    if (!m) {
        if (D) broken("a failed mount left a volume");
        return kRejected;
    }
    if (m->sxc == 0 || m->fatcopy == 0 || uint64_t(m->maxcls) + 2 > uint64_t(m->fatsize) * (m->fat32 ? 128 : 256))
        broken("the mounted layout");

    static char list[8 * 8 + 1];
    list[64] = '#';
    unsigned n = listTYPE(list, 8, "WAV");
    expectCode();
    expectPoolIdle();
    if (n > 8 || list[64] != '#') broken("listTYPE filled more slots than it was given");
    for (unsigned i = 0; i < n && i < kFilesRead; ++i) {
        char name[13];
        std::memcpy(name, list + i * 8, 8);
        std::memcpy(name + 8, ".WAV", 5);
        readThrough(name);
        if (i == 0 && playFirstWav) {
            playFirstWav(name);
            expectCode();
            expectPoolIdle();
        }
    }
    readThrough("README.TXT");
    bool written = writeAndReadBack();
    unmount();
    return written ? kWrittenAndReadBack : kMounted;
}
