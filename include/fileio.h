// A minimal FAT16 file system on the SD card: one mounted volume, the root directory only
// (8.3 names), one open file or one listing at a time, all memory static. Failures return
// 0 or null and leave a code in FError, which is never cleared.
#pragma once
#include <stdint.h>

#include "sdmmc.h"

// FError codes
#define FS_DISK_ERROR 1        // a card sector could not be read or written
#define FS_NO_CARD 2           // no card in the socket
#define FS_BAD_PARTITION 3     // the first partition is not FAT16 (0x04, 0x06, 0x0E)
#define FS_BAD_MBR 4           // sector 0 does not end with 0x55 0xAA
#define FS_BAD_BOOT_SECTOR 5   // the boot sector is unreadable, unsigned or not usable
#define FS_NOT_MOUNTED 6       // no volume is mounted
#define FS_NOT_FOUND 7         // the file to be read does not exist
#define FS_WRONG_MODE 8        // reading a file opened for writing, or the other way round
#define FS_CHAIN_END 9         // the cluster chain ended while it was being followed
#define FS_END_OF_FILE 10      // a read reached the end of the file
#define FS_BAD_CLUSTER 11      // a cluster number outside the data area, or a looped chain
#define FS_ROOT_FULL 12        // the root directory has no free entry
#define FS_NO_FREE_CLUSTER 13  // no free cluster is left
#define FS_FILE_EXISTS 14      // a file was opened for writing under a name that exists
#define FS_INIT_FAILED 15      // the card's start-up sequence failed
#define FS_MBR_READ_FAILED 16  // reading sector 0 failed
#define FS_NO_MEMORY 17        // the sector buffer or the file record is in use
#define FS_BAD_MODE 18         // the open mode is neither "r" nor "w"
#define FS_DIR_READ_FAILED 19  // reading a root directory sector failed

typedef struct {
    LBA fat;                 // first sector of the first FAT copy
    LBA root;                // first sector of the root directory
    LBA data;                // first sector of the data area (cluster 2)
    unsigned short maxroot;  // root directory entries
    unsigned short maxcls;   // clusters 2 .. maxcls - 1 may be used
    unsigned short fatsize;  // sectors per FAT copy
    unsigned char fatcopy;   // FAT copies
    unsigned char sxc;       // sectors per cluster
} MEDIA;

typedef struct {
    MEDIA* mda;              // the volume
    unsigned char* buffer;   // the one sector buffer
    unsigned short cluster;  // first cluster (0 for an empty file)
    unsigned short ccls;     // current cluster
    unsigned short sec;      // sector of ccls the buffer belongs to
    unsigned short pos;      // position in the buffer
    unsigned short top;      // reading: valid bytes in the buffer
    int32_t seek;            // position in the file
    int32_t size;            // file size
    unsigned short time;     // last-write time stamp
    unsigned short date;     // last-write date stamp
    char name[11];           // directory form: 8 + 3, upper case, space filled
    char mode;               // 'r' or 'w'
    unsigned short fpage;    // FAT sector held in the buffer, 0xFFFF for none
    unsigned short entry;    // root directory entry of the file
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

unsigned freadM(void* dest, unsigned size, MFILE* fp);
unsigned fwriteM(void* src, unsigned count, MFILE* fp);

unsigned listTYPE(char* list, int max, const char* ext);
