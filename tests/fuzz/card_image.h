// The fuzz target's check of one card image (see card_image.cpp). Aborts on a failure;
// otherwise tells how far the image let it go.
#pragma once
#include <cstddef>
#include <cstdint>

enum CardImageStage { kRejected, kMounted, kWrittenAndReadBack };
int checkCardImage(const uint8_t* data, size_t size);
