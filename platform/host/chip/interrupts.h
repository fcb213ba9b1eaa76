// clang-format off
// The chip's interrupt sources, as an X-list:
//   IRQ(name, irq, vector)   irq: the flag's bit in IFS/IEC (n >> 5, bit n & 31);
//                            vector: where the source is taken (its priority in IPC[v >> 2])
// Expanded into the interrupt controller's table, and into the names kIrq<name> and
// kVector<name> used by the board parts, the tools and the tests.
// Confirmed from the family's register descriptions: the core timer, Timer1 to Timer3,
// OC1 to OC3, SPI1, SPI2, UART1 and DMA0/1. The others are placed as the family's table
// gives them by position; the firmware uses none of them.
IRQ(CoreTimer, 0, 0)          IRQ(CoreSoftware0, 1, 1)   IRQ(CoreSoftware1, 2, 2)
IRQ(External0, 3, 3)          IRQ(Timer1, 4, 4)          IRQ(InputCapture1, 5, 5)
IRQ(OutputCompare1, 6, 6)     IRQ(External1, 7, 7)       IRQ(Timer2, 8, 8)
IRQ(InputCapture2, 9, 9)      IRQ(OutputCompare2, 10, 10) IRQ(External2, 11, 11)
IRQ(Timer3, 12, 12)           IRQ(InputCapture3, 13, 13) IRQ(OutputCompare3, 14, 14)
IRQ(External3, 15, 15)        IRQ(Timer4, 16, 16)        IRQ(InputCapture4, 17, 17)
IRQ(OutputCompare4, 18, 18)   IRQ(External4, 19, 19)     IRQ(Timer5, 20, 20)
IRQ(InputCapture5, 21, 21)    IRQ(OutputCompare5, 22, 22)
IRQ(Spi1Fault, 23, 23)        IRQ(Spi1Transmit, 24, 23)  IRQ(Spi1Receive, 25, 23)
IRQ(Uart1Error, 26, 24)       IRQ(Uart1Receive, 27, 24)  IRQ(Uart1Transmit, 28, 24)
IRQ(I2c1Bus, 29, 25)          IRQ(I2c1Slave, 30, 25)     IRQ(I2c1Master, 31, 25)
IRQ(ChangeNotice, 32, 26)     IRQ(Adc1, 33, 27)          IRQ(ParallelPort, 34, 28)
IRQ(Comparator1, 35, 29)      IRQ(Comparator2, 36, 30)
IRQ(Spi2Fault, 37, 31)        IRQ(Spi2Transmit, 38, 31)  IRQ(Spi2Receive, 39, 31)
IRQ(Uart2Error, 40, 32)       IRQ(Uart2Receive, 41, 32)  IRQ(Uart2Transmit, 42, 32)
IRQ(I2c2Bus, 43, 33)          IRQ(I2c2Slave, 44, 33)     IRQ(I2c2Master, 45, 33)
IRQ(FailSafeClock, 46, 34)    IRQ(Rtcc, 47, 35)
IRQ(Dma0, 48, 36)             IRQ(Dma1, 49, 37)          IRQ(Dma2, 50, 38)          IRQ(Dma3, 51, 39)
IRQ(FlashControl, 56, 44)
