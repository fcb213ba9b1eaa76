// The few system calls the C library asks for. There is no operating system and no heap.
#include <errno.h>
#include <stddef.h>

extern "C" {

// Reached only if main returns, through exit: the processor spins for ever.
[[noreturn]] void _exit(int) {
    for (;;) {}
}

// All memory is static. The string formatting code can grow a buffer through the allocator,
// which never happens for sprintf into the caller's array; should it ever ask, it fails.
void* sbrk(ptrdiff_t) {
    errno = ENOMEM;
    return (void*)-1;
}

}  // extern "C"
