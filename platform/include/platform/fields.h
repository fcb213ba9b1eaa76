// Fields of the chip's registers, shared by the peripheral library calls (both builds) and
// the simulated chip's models, so that both read a bit by the same name.
#pragma once
#include <stdint.h>

// TxCON
constexpr uint32_t TMR_ON = 1u << 15;
// OCxCON: on, timer select (0: Timer2, 1: Timer3), mode in bits 2:0
constexpr uint32_t OC_ON = 1u << 15;
constexpr uint32_t OC_OCTSEL = 1u << 3;
constexpr uint32_t OC_OCM_MASK = 7u;
// SPIxCON: framed, frame sync an input, on, 32- and 16-bit words
constexpr uint32_t SPI_FRMEN = 1u << 31;
constexpr uint32_t SPI_FRMSYNC = 1u << 30;
constexpr uint32_t SPI_ON = 1u << 15;
constexpr uint32_t SPI_MODE32 = 1u << 11;
constexpr uint32_t SPI_MODE16 = 1u << 10;
// SPIxSTAT: receive buffer full, transmit buffer empty, receive overflow, busy
constexpr uint32_t SPI_RBF = 1u << 0;
constexpr uint32_t SPI_TBE = 1u << 3;
constexpr uint32_t SPI_ROV = 1u << 6;
constexpr uint32_t SPI_BUSY = 1u << 11;
// DMACON
constexpr uint32_t DMA_ON = 1u << 15;
constexpr uint32_t DMA_SUSPEND = 1u << 12;
// DCHxCON: auto-enable, chain, enable, chain to the channel below (1) or above (0)
constexpr uint32_t CH_AEN = 1u << 4;
constexpr uint32_t CH_CHN = 1u << 5;
constexpr uint32_t CH_EN = 1u << 7;
constexpr uint32_t CH_CHNS = 1u << 8;
// DCHxECON: start on the interrupt in bits 15:8
constexpr uint32_t CH_SIRQEN = 1u << 4;
// OSCCON peripheral bus divider, bits 20:19 (0..3: 1, 2, 4, 8)
constexpr uint32_t OSC_PBDIV_SHIFT = 19;
constexpr uint32_t OSC_PBDIV_MASK = 3u << OSC_PBDIV_SHIFT;
constexpr uint32_t OSC_PBDIV_2 = 1u << OSC_PBDIV_SHIFT;
// CHECON: flash wait states, predictive prefetch for every region
constexpr uint32_t CHE_PFMWS_MASK = 7u;
constexpr uint32_t CHE_PREFEN_ALL = 3u << 4;
// BMXCON data RAM wait state
constexpr uint32_t BMX_WSDRM = 1u << 6;
// INTCON multi-vector mode
constexpr uint32_t INT_MVEC = 1u << 12;
