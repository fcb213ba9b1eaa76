// The few system calls the C library asks for. There is no operating system and no heap.
extern "C" {

// Reached only if main returns, through exit: the processor spins for ever.
[[noreturn]] void _exit(int) {
    for (;;) {
    }
}

}  // extern "C"
