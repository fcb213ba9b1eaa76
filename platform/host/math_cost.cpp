// The double-precision routines the firmware calls run in software on the chip and take
// thousands of cycles; programs that use them link with --wrap so each call is charged.
#include <cmath>

#include "sim.h"

extern "C" {
double __real_sqrt(double);
double __real_cos(double);
double __real_sin(double);
double __wrap_sqrt(double x) {
    sim::fromFirmware([] { sim::advance(sim::costs().mathCall); });
    return __real_sqrt(x);
}
double __wrap_cos(double x) {
    sim::fromFirmware([] { sim::advance(sim::costs().mathCall); });
    return __real_cos(x);
}
double __wrap_sin(double x) {
    sim::fromFirmware([] { sim::advance(sim::costs().mathCall); });
    return __real_sin(x);
}
}
