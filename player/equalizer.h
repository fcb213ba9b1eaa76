// Equalizer: 32 logarithmic bars with falling peak markers in the left half of the screen.
#pragma once

extern int peak[32];  // step (0..15) of each bar's marker; below 0: no marker

void equDisplay(unsigned short* buffer);
