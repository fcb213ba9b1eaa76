// No-op -finstrument-functions hooks for when the simulator library is not part of the build.
extern "C" {
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void*, void*) {}
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
}
