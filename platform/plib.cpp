// Our own versions of the peripheral library calls the firmware makes, written on the
// registers. Both builds compile this file, so the simulated chip sees the chip's traffic.
#include "platform.h"
#include "platform/fields.h"

namespace {
// Register block strides.
constexpr uint32_t kSpiStride = 0x200u;  // SPI2's registers sit 0x200 bytes above SPI1's
constexpr uint32_t kDmaStride = 0xC0u;   // DMA channel n at DCH0 + 0xC0 n

constexpr unsigned int kMaxPeripheralClock = 50000000u;
constexpr unsigned int kFlashClockPerWaitState = 30000000u;  // program flash: 30 MHz per wait state

uint32_t spiOffset(int chn) { return chn == 2 ? kSpiStride : 0u; }
uint32_t dmaOffset(int chn) { return (uint32_t)chn * kDmaStride; }
}  // namespace

#define SPI_REG(reg, chn) SFR_AT(reg, spiOffset(chn))
#define DMA_REG(reg, chn) SFR_AT(reg, dmaOffset(chn))

void SpiChnOpen(int chn, unsigned int config, unsigned int fpbDiv) {
    SPI_REG(SPI1CON, chn) = 0;              // off while it is configured
    (void)(uint32_t)SPI_REG(SPI1BUF, chn);  // empty the receive buffer
    SPI_REG(SPI1STATCLR, chn) = SPI_ROV;
    SPI_REG(SPI1BRG, chn) = fpbDiv / 2u - 1u;  // bit clock = peripheral clock / (2 (BRG + 1))
    SPI_REG(SPI1CON, chn) = config | SPI_ON;
}

void DmaChnOpen(int chn, int chPri, int oFlags) {
    DMACONSET = DMA_ON;
    DMA_REG(DCH0CON, chn) = 0;
    DMA_REG(DCH0ECON, chn) = 0;
    DMA_REG(DCH0INT, chn) = 0;
    DMA_REG(DCH0CON, chn) = ((uint32_t)chPri & 3u) | ((uint32_t)oFlags & ~(CH_EN | 3u));
}

void DmaChnSetEventControl(int chn, unsigned int flags) { DMA_REG(DCH0ECON, chn) = flags; }

void DmaChnSetTxfer(int chn, const volatile void* src, const volatile void* dst, int srcSize, int dstSize,
                    int cellSize) {
    // The size registers are 8 bits wide on this chip: 0 stands for 256 bytes.
    DMA_REG(DCH0SSA, chn) = physAddr(src);
    DMA_REG(DCH0DSA, chn) = physAddr(dst);
    DMA_REG(DCH0SSIZ, chn) = (uint32_t)srcSize & 0xFFu;
    DMA_REG(DCH0DSIZ, chn) = (uint32_t)dstSize & 0xFFu;
    DMA_REG(DCH0CSIZ, chn) = (uint32_t)cellSize & 0xFFu;
}

void DmaChnSetControl(int chn, unsigned int flags) { DMA_REG(DCH0CON, chn) = flags; }

#if !defined(QUORRELA_CHIP)  // inline on the chip (core_chip.h): the video handler makes no call
void DmaChnEnable(int chn) { DMA_REG(DCH0CONSET, chn) = CH_EN; }
#endif

unsigned int SYSTEMConfigPerformance(unsigned int sysClock) {
    uint32_t status = coreDisableInterrupts();
    uint32_t dmaWasSuspended = DMACON & DMA_SUSPEND;
    DMACONSET = DMA_SUSPEND;

    // Peripheral bus: halve it whenever the system clock is above the bus limit.
    unsigned int pbClock = sysClock;
    if (sysClock > kMaxPeripheralClock) {
        pbClock = sysClock / 2u;
        SYSKEY = 0;
        SYSKEY = 0xAA996655u;
        SYSKEY = 0x556699AAu;
        OSCCON = (OSCCON & ~OSC_PBDIV_MASK) | OSC_PBDIV_2;
        SYSKEY = 0x33333333u;
    }

    // Flash wait states: one for every started 30 MHz above the first (2 at 72 MHz).
    uint32_t waitStates = sysClock > 0 ? (sysClock - 1u) / kFlashClockPerWaitState : 0u;
    if (waitStates > 7u) waitStates = 7u;
    CHECON = (CHECON & ~CHE_PFMWS_MASK) | waitStates;

    BMXCONCLR = BMX_WSDRM;       // no data RAM wait state
    CHECONSET = CHE_PREFEN_ALL;  // predictive prefetch for cacheable and non-cacheable code
    coreSetKseg0Cacheable();

    if (!dmaWasSuspended) DMACONCLR = DMA_SUSPEND;
    coreRestoreInterrupts(status);
    return pbClock;
}

void INTEnableSystemMultiVectoredInt(void) {
    INTCONSET = INT_MVEC;
    coreEnableInterrupts();
}
