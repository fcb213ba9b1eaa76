// A minimal FAT16 and FAT32 file system on the SD card: one mounted volume, the root
// directory only (8.3 names), one open file or one listing at a time, all memory static.
// Failures return 0 or null and leave a code in FError, which is never cleared.
#pragma once
#include <stdint.h>

#include "sdmmc.h"

// FError codes, one line each: number, name, meaning. Expanded here into the constants and
// by the card tool into its table of messages.
#define FS_ERRORS(X)                                                                                                   \
    X(1, FS_DISK_ERROR, "a card sector could not be read or written")                                                  \
    X(2, FS_NO_CARD, "no card in the socket")                                                                          \
    X(3, FS_BAD_PARTITION,                                                                                             \
      "the first partition is not FAT16 (type 0x04, 0x06, 0x0E) or FAT32 (0x0B, 0x0C), or its volume is of the other " \
      "kind")                                                                                                          \
    X(4, FS_BAD_MBR, "sector 0 does not end with 0x55 0xAA: no partition table")                                       \
    X(5, FS_BAD_BOOT_SECTOR, "the partition's boot sector is unreadable, unsigned or describes no usable volume")      \
    X(6, FS_NOT_MOUNTED, "no volume is mounted")                                                                       \
    X(7, FS_NOT_FOUND, "no such file in the root directory")                                                           \
    X(8, FS_WRONG_MODE, "the file is open the other way (reading or writing)")                                         \
    X(9, FS_CHAIN_END, "the file's cluster chain ends before the file does")                                           \
    X(10, FS_END_OF_FILE, "the end of the file was reached")                                                           \
    X(11, FS_BAD_CLUSTER, "the file's cluster chain leaves the data area")                                             \
    X(12, FS_ROOT_FULL, "the root directory has no free entry")                                                        \
    X(13, FS_NO_FREE_CLUSTER, "the card is full")                                                                      \
    X(14, FS_FILE_EXISTS, "a file of that name exists already")                                                        \
    X(15, FS_INIT_FAILED, "the card did not start up")                                                                 \
    X(16, FS_MBR_READ_FAILED, "sector 0 could not be read")                                                            \
    X(17, FS_NO_MEMORY, "the file system's buffer is in use")                                                          \
    X(18, FS_BAD_MODE, "not an open mode")                                                                             \
    X(19, FS_DIR_READ_FAILED, "a root directory sector could not be read")                                             \
    X(20, FS_WRITE_PROTECTED, "the card is write-protected (its tab is set)")                                          \
    X(21, FS_BAD_SECTOR_SIZE, "the volume's sectors are not 512 bytes")                                                \
    X(22, FS_BAD_CLUSTER_SIZE, "the sectors per cluster are not a power of two (1, 2, 4 ... 128)")                     \
    X(23, FS_NO_RESERVED_SECTOR, "the volume has no reserved sector: its FAT would lie over the boot sector")          \
    X(24, FS_BAD_FAT_COUNT, "the volume has not 1 or 2 FAT copies")                                                    \
    X(25, FS_PAST_VOLUME_END, "the volume's FAT, root directory or data area lies past the end of its partition")      \
    X(26, FS_FAT12, "a FAT12 volume (fewer than 4085 clusters), which is not read here")                               \
    X(27, FS_BAD_CLUSTER_COUNT, "the volume's cluster count fits no FAT type read here")                               \
    X(28, FS_FAT_TOO_SMALL, "the FAT has fewer entries than the volume has clusters")                                  \
    X(29, FS_BAD_CHAIN, "the file's cluster chain runs on past its size (it loops, or has clusters too many)")         \
    X(30, FS_BAD_ROOT, "the root directory's first cluster or its chain leaves the data area, or loops")               \
    X(31, FS_BAD_FSINFO, "the FAT32 FSInfo sector holds impossible counts: the card is read but not written")

#define FS_ERROR_CODE(number, name, meaning) name = number,
enum { FS_ERRORS(FS_ERROR_CODE) FS_CODES_END };  // FS_CODES_END: one past the last code
#undef FS_ERROR_CODE

typedef struct {
    LBA fat;                  // first sector of the first FAT copy
    LBA root;                 // FAT16: first sector of the root directory; FAT32: of its first cluster
    LBA data;                 // first sector of the data area (cluster 2)
    unsigned short maxroot;   // FAT16: root directory entries; FAT32: 0 (the root is a chain)
    uint32_t maxcls;          // clusters in the data area, numbered 2 .. maxcls + 1
    uint32_t fatsize;         // sectors per FAT copy
    unsigned char fatcopy;    // FAT copies
    unsigned char sxc;        // sectors per cluster
    unsigned char fat32;      // 1: 28-bit FAT entries, the root directory a cluster chain
    unsigned char fsinfoDue;  // FAT32: the FAT changed since the FSInfo sector was last written
    uint32_t rootcls;         // FAT32: first cluster of the root directory
    LBA fsinfo;               // FAT32: the FSInfo sector, 0 for none
    uint32_t nextfree;        // FAT32: where the search for a new file's cluster starts
    uint32_t freecount;       // FAT32: free clusters, 0xFFFFFFFF until counted
    unsigned char fsinfoBad;  // FAT32: FSInfo holds impossible counts: nothing is written
} MEDIA;

typedef struct {
    MEDIA* mda;             // the volume
    unsigned char* buffer;  // the one sector buffer
    uint32_t cluster;       // first cluster (0 for an empty file)
    uint32_t ccls;          // current cluster
    unsigned short sec;     // sector of ccls the buffer belongs to
    unsigned short pos;     // position in the buffer
    unsigned short top;     // reading: valid bytes in the buffer
    int32_t seek;           // position in the file
    int32_t size;           // file size
    unsigned short time;    // last-write time stamp
    unsigned short date;    // last-write date stamp
    char name[11];          // directory form: 8 + 3, upper case, space filled
    char mode;              // 'r' or 'w'
    uint32_t fpage;         // FAT sector held in the buffer, 0xFFFFFFFF for none
    unsigned short entry;   // root directory entry of the file
    LBA esec;               // the sector holding that entry
    uint32_t dcls;          // FAT32, during a walk of the root directory: the cluster of its sector
    uint32_t mark;          // a cluster the chain being followed passed (met again: it loops)
    uint32_t links;         // links followed from the first cluster
    uint32_t span;          // links after which the mark moves on
} MFILE;

extern char FError;
extern MEDIA* D;
extern MEDIA disk;
extern unsigned char B[1][512];
extern MFILE F[1];
extern int Bcount, Fcount;

// The pool of the module's three objects, by request size (512, an MFILE, a MEDIA).
void* mallocM(unsigned int size);
void freeM(void* p);

MEDIA* mount(void);
void unmount(void);

unsigned readFAT(MFILE* fp, unsigned ccls);
unsigned writeFAT(MFILE* fp, unsigned cls, unsigned v);
unsigned nextFAT(MFILE* fp, unsigned n);
unsigned newFAT(MFILE* fp);
unsigned readDATA(MFILE* fp);
unsigned writeDATA(MFILE* fp);

unsigned readDIR(MFILE* fp, unsigned e);
unsigned writeDIR(MFILE* fp, unsigned entry);
unsigned findDIR(MFILE* fp);
unsigned newDIR(MFILE* fp);
MFILE* fopenM(const char* filename, const char* mode);
unsigned fcloseM(MFILE* fp);
// Removes a file of the root directory and gives its clusters back: 1, or 0 with FError.
unsigned fdeleteM(const char* filename);

unsigned freadM(void* dest, unsigned size, MFILE* fp);
unsigned fwriteM(void* src, unsigned count, MFILE* fp);

unsigned listTYPE(char* list, int max, const char* ext);
