/* Coprocessor 0 registers and fields used by the start-up and exception code (MIPS32 R2). */
#pragma once

#define CP0_STATUS $12, 0
#define CP0_INTCTL $12, 1
#define CP0_SRSCTL $12, 2
#define CP0_CAUSE $13, 0
#define CP0_EPC $14, 0
#define CP0_EBASE $15, 1
#define CP0_CONFIG $16, 0

#define STATUS_IE 0x00000001
#define STATUS_EXL 0x00000002
#define STATUS_ERL 0x00000004
#define STATUS_IPL_MASK 0x0000FC00 /* bits 15:10 */
#define STATUS_BEV 0x00400000      /* bit 22 */
#define STATUS_NMI_BIT 19
/* Kernel mode, normal exception vectors, no exception level, interrupt level 0, all masked. */
#define STATUS_KERNEL_MASKED 0x00000000

#define CAUSE_IV 0x00800000 /* bit 23: interrupts use the special vectors */

#define INTCTL_VS_32 0x00000020 /* VS (bits 9:5) = 1: 32 bytes between vectors */

#define SRSCTL_HSS_BIT 26 /* bits 29:26: highest shadow set */
#define SRSCTL_PSS_BIT 6  /* bits 9:6: previous shadow set */
