// The sector-level fuzz target's check of one input (see sector_card.cpp). Aborts on a
// failure; otherwise tells how far the card let it go (CardStage, card_input.h).
#pragma once
#include <cstddef>
#include <cstdint>

int checkSectorCard(const uint8_t* data, size_t size);
