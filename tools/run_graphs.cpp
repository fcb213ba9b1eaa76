// quorrela run graphs: the graph demo on the simulated board.
#include "live.h"
#include "runner.h"

int firmwareMain();

int main(int argc, char** argv) {
    auto live = runner::liveExtension();
    runner::Program program{"graphs",
                            "Runs the graph demo: an animated wire-mesh ripple; S1 at the start picks amplitude 75.",
                            firmwareMain,
                            {live.get()},
                            ""};
    return runner::run(program, argc, argv);
}
