// The engine and visualisation tests play from memory: no file is ever opened.
#include "fileio.h"

MFILE* fopenM(const char*, const char*) { return nullptr; }
unsigned freadM(void*, unsigned, MFILE*) { return 0; }
unsigned fcloseM(MFILE*) { return 1; }
