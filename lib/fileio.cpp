// FAT16 and FAT32 on the SD card: the volume, the FAT and cluster chains, the root
// directory, files.
// Every number read from the card is outside input: it is checked where it is first used,
// so that no image can make this code read or write outside its buffers, divide by zero,
// walk a chain for ever, or write over a sector it has not understood.
#include "fileio.h"

#include <ctype.h>
#include <string.h>

char FError = 0;
MEDIA* D = 0;
MEDIA disk;
alignas(4) unsigned char B[1][512];  // the WAV reader takes 16-bit fields from it in place
MFILE F[1];
int Bcount = 0, Fcount = 0;

// The pool tells its objects apart by their sizes.
static_assert(sizeof(MFILE) != 512 && sizeof(MEDIA) != 512 && sizeof(MFILE) != sizeof(MEDIA),
              "pool objects must differ in size");

// Directory entry fields
#define DIR_NAME 0
#define DIR_ATTR 11
#define DIR_CTIME 14
#define DIR_CDATE 16
#define DIR_TIME 22
#define DIR_DATE 24
#define DIR_CLUSTER_HIGH 20  // FAT32: the first cluster's high 16 bits
#define DIR_CLUSTER 26
#define DIR_SIZE 28
#define DIR_FREE 0x00       // first name byte: end of the directory
#define DIR_DELETED 0xE5    // first name byte: a deleted entry
#define DIR_E5_ESCAPE 0x05  // first name byte: stands for a name that starts with 0xE5
#define ATTR_HIDDEN 0x02
#define ATTR_DIR 0x10
#define ATTR_LONG_NAME 0x0F
#define ATTR_ARCHIVE 0x20

#define NO_FAT_PAGE 0xFFFFFFFFu
#define FAT32_ENTRIES 0x0FFFFFFFu  // FAT32 entries are 28 bits; the top 4 are kept as they are
#define FAT32_ROOT_ENTRIES 65536   // no directory holds more

// A few instructions that the chip build compiles in place: not charged as calls.
#define INLINE __attribute__((no_instrument_function)) inline

static unsigned get16(const unsigned char* p) { return p[0] | (unsigned)p[1] << 8; }
static uint32_t get32(const unsigned char* p) { return get16(p) | (uint32_t)get16(p + 2) << 16; }
static void put16(unsigned char* p, unsigned v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
static void put32(unsigned char* p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// ================================================================ pool
void* mallocM(unsigned int size) {
    if (size == 512) {
        if (Bcount >= 1) return 0;
        Bcount++;
        return B[0];
    }
    if (size == sizeof(MFILE)) {
        if (Fcount >= 1) return 0;
        Fcount++;
        return F;
    }
    if (size == sizeof(MEDIA)) return &disk;
    return 0;
}

void freeM(void* p) {
    if (p == B[0])
        Bcount--;
    else if (p == &disk) {
    } else
        Fcount--;
}

static void giveBack(MFILE* fp) {
    freeM(fp->buffer);
    freeM(fp);
}

// ================================================================ mount
// Sector 0 of the card: the partition table (all fields little-endian).
#define MBR_PART1_TYPE 0x1C2   // first partition entry (0x1BE), its type: 0x04, 0x06 or 0x0E for FAT16
#define MBR_PART1_START 0x1C6  // 32-bit: its first sector, the boot sector; the other entries are ignored
#define MBR_PART1_SIZE 0x1CA   // 32-bit: its number of sectors, which bounds the volume
#define SIGNATURE 0x1FE        // 0x55 then 0xAA end sector 0 and the boot sector

// The partition's first sector: the boot sector with its parameter block (little-endian).
// Every field is checked before anything is derived from it.
#define BPB_SECTOR_BYTES 0x0B     // 16-bit: bytes per sector, 512 on every card this module reads
#define BPB_CLUSTER_SECTORS 0x0D  // sectors per cluster: a power of two, 1 to 128
#define BPB_RESERVED 0x0E         // 16-bit: sectors before the first FAT, the boot sector included (so >= 1)
#define BPB_FATS 0x10             // number of FAT copies, back to back: 1 or 2
#define BPB_ROOT_ENTRIES 0x11     // 16-bit at an odd offset: 32-byte root directory entries
#define BPB_SECTORS16 0x13        // 16-bit: sectors of the volume; 0 when BPB_SECTORS32 holds them
#define BPB_FAT_SECTORS 0x16      // 16-bit: sectors per FAT copy
#define BPB_SECTORS32 0x20        // 32-bit: sectors of the volume when BPB_SECTORS16 is 0

// FAT32's parameter block goes on after the common part.
#define BPB_FAT_SECTORS32 0x24  // 32-bit: sectors per FAT copy (BPB_FAT_SECTORS is 0)
#define BPB_ROOT_CLUSTER 0x2C   // 32-bit: the root directory's first cluster
#define BPB_FSINFO 0x30         // 16-bit: the FSInfo sector, counted from the boot sector

// FSInfo: a hint of the free clusters, kept by whoever wrote last; never trusted.
#define FSI_LEAD 0      // 32-bit: 0x41615252
#define FSI_STRUCT 484  // 32-bit: 0x61417272
#define FSI_FREE 488    // 32-bit: free clusters, 0xFFFFFFFF for unknown
#define FSI_NEXT 492    // 32-bit: where a free cluster may be, 0xFFFFFFFF for unknown
#define FSI_TRAIL 508   // 32-bit: 0xAA550000

// The cluster count alone tells the FAT type: below 4085 FAT12, from 65525 on FAT32.
#define FAT16_MIN_CLUSTERS 4085
#define FAT16_MAX_CLUSTERS 65524
#define FAT32_MAX_CLUSTERS 0x0FFFFFF5u

static int signed55AA(const unsigned char* b) { return b[SIGNATURE] == 0x55 && b[SIGNATURE + 1] == 0xAA; }
INLINE static int isCluster(const MEDIA* m, uint32_t c) { return c >= 2 && c - 2 < m->maxcls; }

// A FAT32 volume's FSInfo sector, read for its hints, each checked before it is used: where
// free clusters are, and how many (kept up to date with every FAT change; an unknown count is
// counted from the FAT before it is written back). Counts no volume can have mark a damaged
// card, which is read but never written, since no count written back could be right.
static void readFSInfo(MEDIA* m, unsigned char* b, unsigned at, unsigned reserved) {
    m->fsinfo = 0;
    m->nextfree = 2;
    m->freecount = 0xFFFFFFFFu;
    if (at == 0 || at >= reserved || !readSECTOR(m->fat - reserved + at, (char*)b)) return;
    if (get32(b + FSI_LEAD) != 0x41615252u || get32(b + FSI_STRUCT) != 0x61417272u ||
        get32(b + FSI_TRAIL) != 0xAA550000u)
        return;
    m->fsinfo = m->fat - reserved + at;
    uint32_t free = get32(b + FSI_FREE), next = get32(b + FSI_NEXT);
    if ((free != 0xFFFFFFFFu && free > m->maxcls) || (next != 0xFFFFFFFFu && !isCluster(m, next))) m->fsinfoBad = 1;
    if (free <= m->maxcls) m->freecount = free;
    if (isCluster(m, next)) m->nextfree = next;
}

static char checkRootChain(MEDIA* m, unsigned char* b);

static char readLayout(MEDIA* m, unsigned char* b) {
    if (!readSECTOR(0, (char*)b)) return FS_MBR_READ_FAILED;
    if (!signed55AA(b)) return FS_BAD_MBR;
    uint32_t psize = get32(b + MBR_PART1_SIZE);
    LBA start = get32(b + MBR_PART1_START);
    unsigned char type = b[MBR_PART1_TYPE];
    int fat32 = type == 0x0B || type == 0x0C;
    if (type != 0x04 && type != 0x06 && type != 0x0E && !fat32) return FS_BAD_PARTITION;

    if (!readSECTOR(start, (char*)b) || !signed55AA(b)) return FS_BAD_BOOT_SECTOR;
    // The partition's type and its volume agree: only FAT32 has no 16-bit FAT size.
    if (fat32 && get16(b + BPB_FAT_SECTORS) != 0) return FS_BAD_PARTITION;
    if (get16(b + BPB_SECTOR_BYTES) != 512) return FS_BAD_SECTOR_SIZE;
    unsigned spc = b[BPB_CLUSTER_SECTORS];
    if (spc == 0 || (spc & (spc - 1)) != 0) return FS_BAD_CLUSTER_SIZE;
    uint32_t reserved = get16(b + BPB_RESERVED);
    if (reserved == 0) return FS_NO_RESERVED_SECTOR;  // the FAT would lie over the boot sector
    unsigned fats = b[BPB_FATS];
    if (fats != 1 && fats != 2) return FS_BAD_FAT_COUNT;
    // The volume lies inside its partition, and the partition inside the sector numbers.
    uint32_t total = get16(b + BPB_SECTORS16);
    if (total == 0) total = get32(b + BPB_SECTORS32);
    if (total == 0) return FS_BAD_BOOT_SECTOR;
    if (total > psize || psize > 0xFFFFFFFFu - start) return FS_PAST_VOLUME_END;
    uint32_t fatsize = fat32 ? get32(b + BPB_FAT_SECTORS32) : get16(b + BPB_FAT_SECTORS);
    unsigned maxroot = fat32 ? 0 : get16(b + BPB_ROOT_ENTRIES);
    // 16 entries per sector; a partly used last sector still belongs to the directory.
    uint64_t ahead = reserved + (uint64_t)fatsize * fats + (maxroot + 15u) / 16;
    if (ahead > total) return FS_PAST_VOLUME_END;
    uint32_t clusters = (total - (uint32_t)ahead) / spc;
    if (clusters < FAT16_MIN_CLUSTERS) return FS_FAT12;
    if (fat32 ? clusters <= FAT16_MAX_CLUSTERS || clusters > FAT32_MAX_CLUSTERS : clusters > FAT16_MAX_CLUSTERS)
        return FS_BAD_CLUSTER_COUNT;
    // Entries 0 and 1 come first: 256 entries to a FAT16 sector, 128 to a FAT32 one.
    if ((uint64_t)fatsize * (fat32 ? 128 : 256) < (uint64_t)clusters + 2) return FS_FAT_TOO_SMALL;

    m->sxc = (unsigned char)spc;
    m->fat = start + reserved;
    m->fatsize = fatsize;
    m->fatcopy = (unsigned char)fats;
    m->root = m->fat + fatsize * fats;
    m->maxroot = (unsigned short)maxroot;
    m->data = start + (uint32_t)ahead;
    m->maxcls = clusters;
    m->fat32 = (unsigned char)fat32;
    m->fsinfoDue = 0;
    m->fsinfoBad = 0;
    m->fsinfo = 0;
    m->rootcls = 0;
    if (fat32) {
        m->rootcls = get32(b + BPB_ROOT_CLUSTER);
        if (!isCluster(m, m->rootcls)) return FS_BAD_ROOT;
        m->root = m->data + (m->rootcls - 2) * spc;
        readFSInfo(m, b, get16(b + BPB_FSINFO), reserved);
        return checkRootChain(m, b);
    }
    return 0;
}

MEDIA* mount(void) {
    D = 0;
    Bcount = 0;  // whatever was handed out before is abandoned
    Fcount = 0;
    initSD();
    if (!getCD()) {
        FError = FS_NO_CARD;
        return 0;
    }
    if (initMedia()) {
        FError = FS_INIT_FAILED;
        return 0;
    }
    MEDIA* m = (MEDIA*)mallocM(sizeof(MEDIA));
    unsigned char* b = (unsigned char*)mallocM(512);
    char code = readLayout(m, b);
    freeM(b);
    if (code) {
        FError = code;
        freeM(m);
        return 0;
    }
    D = m;
    return m;
}

void unmount(void) {
    if (D) freeM(D);
    D = 0;
}

// ================================================================ FAT and data sectors
// FAT16: a 16-bit entry per cluster, 256 to a sector; FAT32: 28 bits in 32, 128 to a sector.
// 0 is a free cluster, from 0xFFF8 (0x0FFFFFF8) on the end of a chain. The data area's maxcls
// clusters are numbered 2 to maxcls + 1.
INLINE static unsigned endOfChain(const MEDIA* m) { return m->fat32 ? 0x0FFFFFFFu : 0xFFFFu; }  // as written
INLINE static unsigned lastLink(const MEDIA* m) { return m->fat32 ? 0x0FFFFFF7u : 0xFFF7u; }

// Why a write failed: the card's write-protect tab, or the card.
static char writeFailure(void) { return getWP() ? FS_WRITE_PROTECTED : FS_DISK_ERROR; }

unsigned readFAT(MFILE* fp, unsigned ccls) {
    MEDIA* m = fp->mda;
    unsigned per = m->fat32 ? 128 : 256;
    uint32_t p = ccls / per;
    if (fp->fpage != p) {
        if (!readSECTOR(m->fat + p, (char*)fp->buffer)) return endOfChain(m);
        fp->fpage = p;
    }
    if (m->fat32) return get32(fp->buffer + (ccls % 128) * 4) & FAT32_ENTRIES;
    return get16(fp->buffer + (ccls % 256) * 2);
}

// FAT32: the root directory's chain, followed in the FAT with the files' loop check: every
// cluster of it linked within the data area up to an end. A FAT that marks one of them free
// would hand the directory's own cluster to the next file written, so such a volume is
// refused. A FAT sector that cannot be read ends the walk (the card's fault, not the
// volume's: the reads that need it report it).
static char checkRootChain(MEDIA* m, unsigned char* b) {
    MFILE f;
    f.mda = m;
    f.buffer = b;
    f.fpage = NO_FAT_PAGE;
    uint32_t c = m->rootcls, mark = c, links = 0, span = 1;
    for (;;) {
        uint32_t next = readFAT(&f, c);
        if (next > lastLink(m)) return 0;
        if (!isCluster(m, next) || next == mark) return FS_BAD_ROOT;
        if (++links == span) {
            mark = next;
            span *= 2;
        }
        c = next;
    }
}

// FAT32: FSInfo takes the free count and the hint after a change of the FAT, at the end of
// the file function that changed it; a count not known is counted first (the whole FAT).
static unsigned writeFSInfo(MFILE* fp) {
    MEDIA* m = fp->mda;
    if (!m->fsinfoDue) return 1;
    if (m->freecount > m->maxcls) {  // counted a FAT sector at a time
        uint32_t n = 0;
        for (uint32_t c = 2; c - 2 < m->maxcls;) {
            if (!readSECTOR(m->fat + c / 128, (char*)fp->buffer)) return 0;
            for (; c - 2 < m->maxcls; c++) {
                n += (get32(fp->buffer + (c % 128) * 4) & FAT32_ENTRIES) == 0;
                if (c % 128 == 127) {
                    c++;
                    break;
                }
            }
        }
        m->freecount = n;
    }
    fp->fpage = NO_FAT_PAGE;
    if (!readSECTOR(m->fsinfo, (char*)fp->buffer)) return 0;
    put32(fp->buffer + FSI_FREE, m->freecount);
    put32(fp->buffer + FSI_NEXT, m->nextfree);
    if (!writeSECTOR(m->fsinfo, (char*)fp->buffer)) return 0;
    m->fsinfoDue = 0;
    return 1;
}

unsigned writeFAT(MFILE* fp, unsigned cls, unsigned v) {
    MEDIA* m = fp->mda;
    unsigned per = m->fat32 ? 128 : 256;
    uint32_t p = cls / per;
    readFAT(fp, cls);
    // Unless the buffer now holds that FAT sector, writing it back would put something
    // else in the FAT.
    if (fp->fpage != p) return 0;
    unsigned char* e = fp->buffer + (cls % per) * (m->fat32 ? 4 : 2);
    int taken = 0;  // 1: a free cluster taken, -1: one given back
    if (m->fat32) {
        uint32_t old = get32(e) & FAT32_ENTRIES;
        taken = (old == 0) - ((v & FAT32_ENTRIES) == 0);
        put32(e, (get32(e) & ~FAT32_ENTRIES) | (v & FAT32_ENTRIES));
    } else {
        put16(e, v);
    }
    for (unsigned i = 0; i < m->fatcopy; i++) {
        if (!writeSECTOR(m->fat + p + i * m->fatsize, (char*)fp->buffer)) {
            fp->fpage = NO_FAT_PAGE;  // the buffer may now differ from the card
            return 0;
        }
        if (i == 0 && taken && m->fsinfo) {  // the first copy is the one that counts
            if (m->freecount <= m->maxcls) m->freecount -= (uint32_t)taken;
            m->fsinfoDue = 1;
        }
    }
    return 1;
}

unsigned nextFAT(MFILE* fp, unsigned n) {
    unsigned c = fp->ccls;
    while (n-- > 0) {
        c = readFAT(fp, c);
        if (c > lastLink(fp->mda)) {
            FError = FS_CHAIN_END;
            return 0;
        }
        // 0 (free) and 1 are no links; numbers from maxcls + 2 up lie outside the data area.
        if (!isCluster(fp->mda, c)) {
            FError = FS_BAD_CLUSTER;
            return 0;
        }
    }
    fp->ccls = c;
    return 1;
}

unsigned newFAT(MFILE* fp) {
    MEDIA* m = fp->mda;
    unsigned c = fp->ccls;
    // First fit, from just after the current cluster round to just before it; cluster
    // numbers 0 and 1 are skipped whatever their entries hold. A FAT32 file's first cluster
    // is looked for from the hint (FSInfo's, checked, then the cluster after the last taken).
    if (c == 0 && m->fat32) c = m->nextfree - 1;
    for (uint32_t n = 0;; n++) {
        c = isCluster(m, c + 1) ? c + 1 : 2;
        if (c == fp->ccls || n >= m->maxcls) {
            FError = FS_NO_FREE_CLUSTER;
            return 0;
        }
        if (readFAT(fp, c) == 0) break;
    }
    if (!writeFAT(fp, c, endOfChain(m))) {
        FError = writeFailure();
        writeFAT(fp, c, 0);  // undo what reached the first copies
        return 0;
    }
    if (fp->ccls != 0 && !writeFAT(fp, fp->ccls, c)) {
        FError = writeFailure();
        writeFAT(fp, fp->ccls, endOfChain(m));  // the chain keeps its old end ...
        writeFAT(fp, c, 0);                     // ... and the new cluster goes back
        return 0;
    }
    fp->fpage = NO_FAT_PAGE;  // the buffer is the file's again
    fp->ccls = c;
    if (m->fat32) m->nextfree = isCluster(m, c + 1) ? c + 1 : 2;
    return 1;
}

// Cluster c, sector s at data + (c - 2) x sxc + s. Clusters 0 and 1 have no sectors.
static int dataSector(MFILE* fp, LBA* a) {
    MEDIA* m = fp->mda;
    if (!isCluster(m, fp->ccls) || fp->sec >= m->sxc) return 0;
    *a = m->data + (LBA)(fp->ccls - 2) * m->sxc + fp->sec;
    return 1;
}

unsigned readDATA(MFILE* fp) {
    LBA a;
    fp->fpage = NO_FAT_PAGE;
    if (!dataSector(fp, &a)) return 0;
    return readSECTOR(a, (char*)fp->buffer) ? 1 : 0;
}

unsigned writeDATA(MFILE* fp) {
    LBA a;
    if (!dataSector(fp, &a)) return 0;
    return writeSECTOR(a, (char*)fp->buffer) ? 1 : 0;
}

// ================================================================ root directory
// 32-byte entries, 16 to a sector. FAT16: entry e in sector root + e / 16 of a fixed area.
// FAT32: the root directory is a chain of clusters from rootcls, sxc x 16 entries each.
// readDIR and writeDIR move the sector of an entry that a walk found (in esec).
unsigned readDIR(MFILE* fp, unsigned e) {
    fp->fpage = NO_FAT_PAGE;
    if (!fp->mda->fat32) fp->esec = fp->mda->root + e / 16;
    return readSECTOR(fp->esec, (char*)fp->buffer) ? 1 : 0;
}

unsigned writeDIR(MFILE* fp, unsigned entry) {
    LBA a = fp->mda->fat32 ? fp->esec : fp->mda->root + entry / 16;
    return writeSECTOR(a, (char*)fp->buffer) ? 1 : 0;
}

// Why the last walk stopped short: FS_DIR_READ_FAILED, or FS_BAD_ROOT for a FAT32 root
// directory whose chain leaves the data area or loops.
static char dirFault;

// Loads the sector of entry e (a multiple of 16) for a walk that goes forward from entry 0:
// 2 when loaded, 1 when the directory ends before it (the end of the FAT32 chain), 0 on a
// fault (dirFault). A FAT32 walk follows the chain with the files' loop check.
static unsigned loadDIR(MFILE* fp, unsigned e) {
    MEDIA* m = fp->mda;
    if (m->fat32) {
        unsigned per = m->sxc * 16u;
        if (e == 0) {
            fp->dcls = fp->mark = m->rootcls;
            fp->links = 0;
            fp->span = 1;
        } else if (e % per == 0) {
            uint32_t next = readFAT(fp, fp->dcls);
            if (next > lastLink(m)) return 1;
            dirFault = FS_BAD_ROOT;
            if (!isCluster(m, next) || next == fp->mark) return 0;
            if (++fp->links == fp->span) {
                fp->mark = next;
                fp->span *= 2;
            }
            fp->dcls = next;
        }
        fp->esec = m->data + (fp->dcls - 2) * m->sxc + (e / 16) % m->sxc;
    }
    dirFault = FS_DIR_READ_FAILED;
    return readDIR(fp, e) ? 2 : 0;
}

// What a walk of the root directory stops at.
enum {
    DIR_VISIBLE,  // an ordinary entry: neither deleted, hidden nor a directory (a volume label is one)
    DIR_LIVE,     // any entry in use but a long-name part
    DIR_UNUSED,   // a free or deleted entry, to be taken
};

// The root directory's one walker, for the lookups, the free-entry search and the listing:
// from entry `e` on, the first entry of the `kind` asked for whose bytes from `at` equal the
// `len` bytes of `key`. Returns 2 with its index in `entry` and its sector in the buffer (and
// in esec), 1 when the directory holds none (its end marker comes first, all maxroot entries
// were seen, or the FAT32 chain ended: then `entry` is the number of entries it holds), 0 on
// a fault (dirFault). A walk goes on from the entry after the last one found while the
// buffer still holds its sector: sectors are read only at their first entry.
static unsigned walkDIR(MFILE* fp, unsigned e, int kind, const char* key, unsigned at, unsigned len) {
    unsigned end = fp->mda->fat32 ? FAT32_ROOT_ENTRIES : fp->mda->maxroot;
    for (; e < end; e++) {
        if (e % 16 == 0) {
            unsigned r = loadDIR(fp, e);
            if (r != 2) {
                fp->entry = (unsigned short)e;
                return r;
            }
        }
        const unsigned char* d = fp->buffer + (e % 16) * 32;
        unsigned char first = d[DIR_NAME];
        if (kind == DIR_UNUSED) {
            if (first != DIR_FREE && first != DIR_DELETED) continue;
        } else {
            if (first == DIR_FREE) return 1;  // no entry after it is in use
            if (first == DIR_DELETED) continue;
            if (kind == DIR_VISIBLE ? (d[DIR_ATTR] & (ATTR_HIDDEN | ATTR_DIR)) != 0 : d[DIR_ATTR] == ATTR_LONG_NAME)
                continue;
            if (memcmp(d + at, key, len) != 0) continue;
        }
        fp->entry = (unsigned short)e;
        return 2;
    }
    fp->dcls = 0;  // all the entries a directory may hold: it cannot grow
    return 1;
}

// Looks `name` up among the entries of `kind`; on 2 the record takes the entry's fields.
static unsigned lookDIR(MFILE* fp, int kind) {
    unsigned r = walkDIR(fp, 0, kind, fp->name, DIR_NAME, 11);
    if (r != 2) return r;
    const unsigned char* d = fp->buffer + (fp->entry % 16) * 32;
    fp->time = (unsigned short)get16(d + DIR_TIME);
    fp->date = (unsigned short)get16(d + DIR_DATE);
    fp->size = (int32_t)get32(d + DIR_SIZE);
    fp->cluster = get16(d + DIR_CLUSTER);
    if (fp->mda->fat32) fp->cluster |= (uint32_t)get16(d + DIR_CLUSTER_HIGH) << 16;
    return 2;
}

unsigned findDIR(MFILE* fp) { return lookDIR(fp, DIR_VISIBLE); }

unsigned newDIR(MFILE* fp) { return walkDIR(fp, 0, DIR_UNUSED, 0, 0, 0); }

// "song.wav" -> "SONG    WAV": up to 8 characters before a '.', then up to 3.
static void toDirName(const char* s, char* name) {
    int i = 0;
    for (; i < 8 && *s; i++) {
        char c = *s++;
        if (c == '.') break;
        name[i] = (char)toupper((unsigned char)c);
    }
    for (int j = i; j < 8; j++) name[j] = ' ';
    for (int j = 8; j < 11; j++) {
        if (*s == '.') s++;
        if (!*s) {
            for (; j < 11; j++) name[j] = ' ';
            break;
        }
        name[j] = (char)toupper((unsigned char)*s++);
    }
    if ((unsigned char)name[0] == DIR_DELETED) name[0] = DIR_E5_ESCAPE;  // else it would read as deleted
}

// The two ways of opening, on a record whose name and mode are set and whose lookup gave
// `r`; each returns 0, or the code of its failure.
static char openRead(MFILE* fp, unsigned r) {
    if (r == 1) return FS_NOT_FOUND;
    fp->ccls = fp->cluster;
    if (fp->size <= 0) {  // nothing to load
        memset(fp->buffer, 0, 512);
        fp->top = 0;
        return 0;
    }
    if (!isCluster(fp->mda, fp->cluster)) return FS_BAD_CLUSTER;
    fp->links = 0;
    fp->span = 1;
    fp->mark = fp->cluster;
    if (!readDATA(fp)) return FS_DISK_ERROR;
    fp->top = (unsigned short)(fp->size < 512 ? fp->size : 512);
    return 0;
}

// FAT32: the root directory grows by a cluster of empty entries, emptied on the card before
// it is linked after the last one (dcls, where the walk ended); its first entry is the new
// file's. Returns 0, or the code of the failure (the cluster then goes back).
static char growRoot(MFILE* fp) {
    MEDIA* m = fp->mda;
    uint32_t file = fp->ccls;
    char code = 0;
    fp->ccls = 0;
    if (!newFAT(fp)) {
        fp->ccls = file;
        return FError == FS_NO_FREE_CLUSTER ? (char)FS_ROOT_FULL : FError;
    }
    uint32_t c = fp->ccls;
    memset(fp->buffer, 0, 512);
    for (fp->sec = 0; fp->sec < m->sxc && !code; fp->sec++)
        if (!writeDATA(fp)) code = writeFailure();
    if (!code && !writeFAT(fp, fp->dcls, c)) code = writeFailure();
    if (code) writeFAT(fp, c, 0);
    fp->esec = m->data + (c - 2) * m->sxc;
    memset(fp->buffer, 0, 512);  // the entry's sector, as it is on the card
    fp->fpage = NO_FAT_PAGE;
    fp->ccls = file;
    fp->sec = 0;
    return code;
}

// The new entry says size 0 and no cluster until the close writes both: whatever fails in
// between, the entry on the card describes a whole file.
static char openWrite(MFILE* fp, unsigned r) {
    if (getWP()) return FS_WRITE_PROTECTED;
    if (fp->mda->fsinfoBad) return FS_BAD_FSINFO;
    if (r == 2) return FS_FILE_EXISTS;  // never overwritten
    fp->ccls = 0;
    if (!newFAT(fp)) return FError;  // FS_NO_FREE_CLUSTER, FS_DISK_ERROR, FS_WRITE_PROTECTED
    fp->cluster = fp->ccls;          // the file's first cluster, taken from the start
    r = newDIR(fp);
    if (r == 1 && fp->mda->fat32 && fp->dcls != 0) {
        char code = growRoot(fp);
        if (code) {
            writeFAT(fp, fp->cluster, 0);
            return code;
        }
        r = 2;
    }
    if (r != 2) {
        writeFAT(fp, fp->cluster, 0);
        return r == 0 ? (dirFault == FS_BAD_ROOT ? FS_BAD_ROOT : FS_DISK_ERROR) : FS_ROOT_FULL;
    }
    fp->size = 0;
    fp->time = 0x6000;  // 12:00:00
    fp->date = 0x378A;  // 10 December 2007
    unsigned char* d = fp->buffer + (fp->entry % 16) * 32;
    memset(d, 0, 32);
    put16(d + DIR_CDATE, fp->date);
    put16(d + DIR_DATE, fp->date);
    put16(d + DIR_CTIME, fp->time);
    d[DIR_TIME] = (unsigned char)((fp->time & 0xFF) + 1);
    d[DIR_TIME + 1] = (unsigned char)(fp->time >> 8);
    memcpy(d + DIR_NAME, fp->name, 11);
    d[DIR_ATTR] = ATTR_ARCHIVE;
    if (!writeDIR(fp, fp->entry)) {
        char code = writeFailure();
        writeFAT(fp, fp->cluster, 0);
        return code;
    }
    return 0;
}

// A file record and its sector buffer from the pool, for the mounted volume; 0 (with
// FError) when the pool has none.
static MFILE* newRecord(void) {
    unsigned char* b = (unsigned char*)mallocM(512);
    if (!b) {
        FError = FS_NO_MEMORY;
        return 0;
    }
    MFILE* fp = (MFILE*)mallocM(sizeof(MFILE));
    if (!fp) {
        FError = FS_NO_MEMORY;
        freeM(b);
        return 0;
    }
    fp->mda = D;
    fp->buffer = b;
    return fp;
}

MFILE* fopenM(const char* filename, const char* mode) {
    if (!D) {
        FError = FS_NOT_MOUNTED;
        return 0;
    }
    MFILE* fp = newRecord();
    if (!fp) return 0;
    char code;
    unsigned r;
    fp->fpage = NO_FAT_PAGE;
    toDirName(filename, fp->name);
    code = FS_BAD_MODE;
    if (mode[0] != 'r' && mode[0] != 'w') goto failed;
    fp->mode = mode[0];
    // A new file may not take the name of a hidden file, a directory or the label either.
    r = lookDIR(fp, fp->mode == 'r' ? DIR_VISIBLE : DIR_LIVE);
    code = dirFault;
    if (r == 0) goto failed;
    fp->seek = 0;
    fp->sec = 0;
    fp->pos = 0;
    code = fp->mode == 'r' ? openRead(fp, r) : openWrite(fp, r);
    if (code) goto failed;
    return fp;
failed:  // every failure gives back what the open took
    FError = code;
    writeFSInfo(fp);  // a cluster taken and given back
    giveBack(fp);
    return 0;
}

// Gives back cluster `c` and the clusters its chain links to; 1 when all went back.
static unsigned freeChain(MFILE* fp, unsigned c) {
    MEDIA* m = fp->mda;
    for (unsigned n = 0; n < m->maxcls; n++) {
        unsigned next = readFAT(fp, c);
        if (!writeFAT(fp, c, 0)) return 0;
        if (!isCluster(m, next)) return 1;
        c = next;
    }
    return 1;
}

// What reached the card becomes the file. The last sector still in the buffer is written;
// the chain is cut after the last cluster that holds data (the cluster taken as soon as the
// last one filled up, or those after a sector that could not be written, go back); then the
// entry takes the size and the first cluster in one sector write. When the entry cannot be
// written, the whole chain goes back and the entry stays the empty file it was created as.
// Returns 1 when all the data reached the card; else 0 with the code of the first failure.
static unsigned closeWritten(MFILE* fp) {
    MEDIA* m = fp->mda;
    char code = 0;
    if (fp->pos != 0) {
        if (writeDATA(fp))
            fp->pos = 0;
        else
            code = writeFailure();
    }
    uint32_t kept = (uint32_t)fp->size - fp->pos;  // the bytes on the card
    uint32_t clusters = (kept + m->sxc * 512u - 1) / (m->sxc * 512u);
    unsigned char* d;
    if (clusters == 0) {
        if (!freeChain(fp, fp->cluster) && !code) code = writeFailure();
        goto done;  // the entry says so already
    }
    if (code || (fp->pos == 0 && fp->sec == 0)) {  // the chain may run on past the data
        fp->ccls = fp->cluster;
        if (nextFAT(fp, clusters - 1)) {
            unsigned next = readFAT(fp, fp->ccls);
            if (isCluster(m, next) && (!writeFAT(fp, fp->ccls, endOfChain(m)) || !freeChain(fp, next)) && !code)
                code = writeFailure();
        } else if (!code) {
            code = FS_DISK_ERROR;  // the chain cannot be followed: it stays as it is
        }
    }
    if (!readDIR(fp, fp->entry)) {
        if (!code) code = FS_DISK_ERROR;
        goto undo;
    }
    d = fp->buffer + (fp->entry % 16) * 32;
    put32(d + DIR_SIZE, kept);
    put16(d + DIR_CLUSTER, fp->cluster & 0xFFFF);
    if (m->fat32) put16(d + DIR_CLUSTER_HIGH, fp->cluster >> 16);
    if (!writeDIR(fp, fp->entry)) {
        if (!code) code = writeFailure();
        goto undo;
    }
done:
    if (code) FError = code;
    return code ? 0 : 1;
undo:
    freeChain(fp, fp->cluster);
    FError = code;
    return 0;
}

unsigned fcloseM(MFILE* fp) {
    unsigned r = fp->mode == 'w' ? closeWritten(fp) : 1;
    if (fp->mode == 'w' && !writeFSInfo(fp) && r) {
        FError = writeFailure();
        r = 0;
    }
    giveBack(fp);
    return r;
}

// Removes a file: its entry (and the long-name parts just before it) marked deleted first,
// then its clusters given back, so that an interruption leaves lost clusters at worst, never
// a file on clusters that are free.
unsigned fdeleteM(const char* filename) {
    if (!D) {
        FError = FS_NOT_MOUNTED;
        return 0;
    }
    MFILE* fp = newRecord();
    if (!fp) return 0;
    char code = 0;
    unsigned e;
    LBA at;
    fp->fpage = NO_FAT_PAGE;
    toDirName(filename, fp->name);
    unsigned r = lookDIR(fp, DIR_VISIBLE);
    if (r != 2) {
        code = r == 0 ? dirFault : (char)FS_NOT_FOUND;
        goto done;
    }
    if (getWP() || fp->mda->fsinfoBad) {
        code = getWP() ? FS_WRITE_PROTECTED : FS_BAD_FSINFO;
        goto done;
    }
    for (e = fp->entry;; e--) {
        fp->buffer[(e % 16) * 32 + DIR_NAME] = DIR_DELETED;
        if (e == 0 || e % 16 == 0 || fp->buffer[((e - 1) % 16) * 32 + DIR_ATTR] != ATTR_LONG_NAME) break;
    }
    if (!writeDIR(fp, fp->entry)) {
        code = writeFailure();
        goto done;
    }
    // Long-name parts in the sectors before, when the entry is the first of its sector (of
    // its cluster, on FAT32).
    at = fp->esec;
    for (e = fp->entry; e % 16 == 0 && e > 0; e -= 16) {
        if (fp->mda->fat32 && (at - fp->mda->data) % fp->mda->sxc == 0) break;
        at--;
        fp->fpage = NO_FAT_PAGE;
        if (!readSECTOR(at, (char*)fp->buffer)) break;
        unsigned k = 15;
        for (; fp->buffer[k * 32 + DIR_ATTR] == ATTR_LONG_NAME && fp->buffer[k * 32] != DIR_DELETED; k--) {
            fp->buffer[k * 32 + DIR_NAME] = DIR_DELETED;
            if (k == 0) break;
        }
        if (k == 15 || !writeSECTOR(at, (char*)fp->buffer) || k != 0) break;
    }
    if (isCluster(fp->mda, fp->cluster) && !freeChain(fp, fp->cluster)) code = writeFailure();
    if (!writeFSInfo(fp) && !code) code = writeFailure();
done:
    if (code) FError = code;
    giveBack(fp);
    return code ? 0 : 1;
}

// ================================================================ read and write
// A file's chain holds as many clusters as its size needs, the last one marked as the end.
// It is checked on the way, with no card access of its own: a chain that comes back to a
// cluster it passed (a loop) is caught within three times its length, by a mark that moves on at
// every power of two of the links followed; the cluster where the size ends must be the end
// of the chain, which its FAT entry tells (in the FAT sector just read, but for one cluster
// in 256). A chain that ends early, or leaves the data area, fails where it does.
static char followChain(MFILE* fp) {
    MEDIA* m = fp->mda;
    if (!nextFAT(fp, 1)) return FError;
    fp->links++;
    if (fp->ccls == fp->mark) return FS_BAD_CHAIN;
    if (fp->links == fp->span) {
        fp->mark = fp->ccls;
        fp->span *= 2;
    }
    if (fp->links == ((uint32_t)fp->size - 1) / (m->sxc * 512u) && readFAT(fp, fp->ccls) <= lastLink(m))
        return FS_BAD_CHAIN;
    return 0;
}

// Loads the file's next sector. On failure the record is left as it was before, with the
// buffer empty, so that another call tries the same step again.
static unsigned nextSector(MFILE* fp) {
    MEDIA* m = fp->mda;
    unsigned short sec = fp->sec;
    uint32_t ccls = fp->ccls, mark = fp->mark;
    uint32_t links = fp->links, span = fp->span;
    char code = 0;
    fp->pos = 0;
    fp->sec++;
    if (fp->sec >= m->sxc) {
        fp->sec = 0;
        code = followChain(fp);
        if (code) goto failed;
    }
    if (!readDATA(fp)) {
        code = FS_DISK_ERROR;
        goto failed;
    }
    fp->top = (unsigned short)(fp->size - fp->seek < 512 ? fp->size - fp->seek : 512);
    return 1;
failed:
    FError = code;
    fp->sec = sec;
    fp->ccls = ccls;
    fp->mark = mark;
    fp->links = links;
    fp->span = span;
    fp->pos = fp->top = 0;
    return 0;
}

unsigned freadM(void* dest, unsigned size, MFILE* fp) {
    if (fp->mode != 'r') {
        FError = FS_WRONG_MODE;
        return 0;
    }
    unsigned char* d = (unsigned char*)dest;
    unsigned count = size;
    while (count > 0) {
        if (fp->seek >= fp->size) {
            FError = FS_END_OF_FILE;
            return size - count;
        }
        if (fp->pos >= fp->top && !nextSector(fp)) return size - count;
        unsigned len = fp->top - fp->pos;
        if (count < len) len = count;
        memcpy(d, fp->buffer + fp->pos, len);
        d += len;
        count -= len;
        fp->pos += len;
        fp->seek += len;
    }
    return size;
}

unsigned fwriteM(void* src, unsigned count, MFILE* fp) {
    if (fp->mode != 'w') {
        FError = FS_WRONG_MODE;
        return 0;
    }
    MEDIA* m = fp->mda;
    const unsigned char* s = (const unsigned char*)src;
    unsigned total = count;
    if (count > (uint32_t)(INT32_MAX - fp->seek)) {  // sizes are signed 32-bit
        FError = FS_NO_FREE_CLUSTER;
        return 0;
    }
    while (count > 0) {
        // An earlier call filled a cluster but could not take the next one.
        if (fp->sec >= m->sxc) {
            if (!newFAT(fp)) return 0;
            fp->sec = 0;
        }
        unsigned len = 512u - fp->pos;
        if (count < len) len = count;
        memcpy(fp->buffer + fp->pos, s, len);
        fp->pos += len;
        fp->seek += len;
        s += len;
        count -= len;
        if (fp->size < fp->seek) fp->size = fp->seek;
        if (fp->pos == 512) {
            if (!writeDATA(fp)) {  // the sector stays in the buffer for another try
                FError = writeFailure();
                return 0;
            }
            fp->pos = 0;
            fp->sec++;
            if (fp->sec == m->sxc) {
                if (!newFAT(fp)) return 0;  // sec stays at sxc
                fp->sec = 0;
            }
        }
    }
    return total;
}

// ================================================================ listing
unsigned listTYPE(char* list, int max, const char* ext) {
    if (!D) {
        FError = FS_NOT_MOUNTED;
        return 0;
    }
    if (max < 1) return 0;
    MFILE* fp = newRecord();
    if (!fp) return 0;
    unsigned n = 0;
    for (unsigned e = 0;; e = fp->entry + 1u) {
        unsigned r = walkDIR(fp, e, DIR_VISIBLE, ext, 8, 3);
        if (r == 0) {
            FError = dirFault;
            n = 0;  // slots filled before do not count
        }
        if (r != 2) break;
        memcpy(list + n * 8, fp->buffer + (fp->entry % 16) * 32 + DIR_NAME, 8);
        if (list[n * 8] == DIR_E5_ESCAPE) list[n * 8] = (char)DIR_DELETED;  // the name as it is known
        if (++n == (unsigned)max) break;
    }
    giveBack(fp);
    return n;
}
