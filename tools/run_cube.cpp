// quorrela run cube: the geometry module's example on the simulated board.
#include "live.h"
#include "runner.h"

int firmwareMain();

int main(int argc, char** argv) {
    auto live = runner::liveExtension();
    runner::Program program{"cube",
                            "Turns a wire-frame cube drawn with the geometry module: S1/S2 and S3/S4 turn it.",
                            firmwareMain,
                            {live.get()},
                            ""};
    return runner::run(program, argc, argv);
}
