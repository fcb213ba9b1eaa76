// Runs the graph demo's main module with the video module as in the image, the board
// support replaced: getKEY answers S1 (amplitude 75) and the first readKEY, at the end of
// the first frame, ends the program. Region 1 of the trace is that frame.
// Built with RECORD_POINTS, it prints the screen position of every mesh point instead.
#include "Brevon.h"
#include "harness.h"

void initBrevon(void) {}
void Delayms(unsigned int) {}

int getKEY(void) {
    benchMark();
    return KEY_S1;
}

#if defined(RECORD_POINTS)
static unsigned int pointX[400], pointY[400];
static int points;

// graphs.cpp's calls of plot(unsigned int, unsigned int), wrapped by the linker.
extern "C" void __real__Z4plotjj(unsigned int x, unsigned int y);
extern "C" void __wrap__Z4plotjj(unsigned int x, unsigned int y) {
    if (points < 400) {
        pointX[points] = x;
        pointY[points] = y;
    }
    points++;
    __real__Z4plotjj(x, y);
}
#endif

int readKEY(void) {
    benchMark();
#if defined(RECORD_POINTS)
    for (int k = 0; k < points && k < 400; k++) {
        benchPrintInt((int)pointX[k]);
        benchPrint(" ");
        benchPrintInt((int)pointY[k]);
        benchPrint("\n");
    }
#endif
    benchExit(0);
}
