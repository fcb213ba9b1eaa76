// GCC's C++ headers are configured for glibc and ask its version; the chip's C library is newlib.
#define __GLIBC_PREREQ(major, minor) 0
