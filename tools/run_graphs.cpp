// quorrela run graphs: the graph demo on the simulated board.
#include "live.h"
#include "runner.h"

// Wraps the firmware's entry point and the live window in one program description, and main
// returns whatever status the runner gives back.
int firmwareMain();

int main(int argc, char** argv) {
    // Stays owned here while the program holds only its bare pointer, so it must outlive the run;
    // the audio source is left empty.
    auto live = runner::liveExtension();
    runner::Program program{
        "graphs",
        "Runs the graph demo: an animated wire-mesh ripple. It waits for a first press, with the\n"
        "screen dark: S1 picks the ripple (amplitude 75), any other button a flat mesh. Then S1/S2\n"
        "move the ripple's centre, S3/S4 lower and raise it.",
        firmwareMain,
        {live.get()},
        "",
        "WAITING\nS1: ripple\nelse: flat"};
    return runner::run(program, argc, argv);
}
