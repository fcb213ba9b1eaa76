// Running a chip image (ELF or Intel HEX) on the simulated board with the instruction-level
// core in place of the host build: --image FILE, --chip (this checkout's image of the program),
// --no-idle-skip. Every other option of run and live works as with the host build.
#pragma once
#include <functional>
#include <string>

#include "runner.h"

namespace m4k {
class Core;
}

namespace runner {

// The options above, for the program `program` ("graphs", "player").
Extension* imageExtension(const std::string& program);

// Set while an image was asked for: runs it in place of the host build's main (returns at
// the end of the run, throws sim::ChipHalted on a fault of the image).
extern std::function<void()> imageMain;

// The image run's core and the file the image came from (null and empty without an image), for
// the debugging tools.
m4k::Core* imageCore();
const std::string& imagePath();

// A variable of the firmware: the image's copy in the core's RAM while an image runs (null if
// the image has no such symbol, as a HEX file has none), else the host build's own.
void* firmwareVariable(const char* symbol, void* host);
bool imageRunning();
// The image's address (virtual) of a symbol, 0 if it has none.
uint32_t firmwareAddress(const char* symbol);
template <class T>
T* firmwareVariable(const char* symbol, T* host) {
    return static_cast<T*>(firmwareVariable(symbol, const_cast<void*>(static_cast<const volatile void*>(host))));
}

}  // namespace runner
