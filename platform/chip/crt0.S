# Reset entry and start-up code, in boot flash (KSEG1, uncached: nothing is set up yet).
#
# Reset and NMI both enter at 0xBFC00000 with Status.BEV = 1 and Status.ERL = 1, interrupts
# masked. The start-up code sets the stacks, prepares RAM, moves the exception base to the
# vector table in boot flash (its KSEG0 view, 0x9FC01000), selects vectored interrupts with
# 32-byte spacing, leaves bootstrap mode and calls main. The interrupt controller's
# multi-vector bit and the enable at the core come later, from INTEnableSystemMultiVectoredInt
# in initBrevon.

#include "cp0.h"

    .set noreorder
    .set noat

# ------------------------------------------------------------------- reset vector 0xBFC00000
    .section .reset, "ax", @progbits
    .globl _reset
    .ent _reset
_reset:
    la      $k0, _startup          # boot flash and program flash are 256 MB apart: jr, not j
    jr      $k0
    nop
    .end _reset

# ------------------------------------------------- bootstrap exception vectors (BEV = 1)
# An exception before the start-up code has left bootstrap mode: nothing can be done but stop.
    .section .bev_general, "ax", @progbits       # 0xBFC00380
    .globl _bootstrap_exception
_bootstrap_exception:
    b       _bootstrap_exception
    nop

    .section .bev_interrupt, "ax", @progbits     # 0xBFC00400
_bootstrap_interrupt:
    b       _bootstrap_interrupt
    nop

    .section .debug_exception, "ax", @progbits   # 0xBFC00480 (EJTAG, no probe attached)
_debug_exception:
    b       _debug_exception
    nop

# ---------------------------------------------------------------------------- start-up
    .section .startup, "ax", @progbits
    .globl _startup
    .ent _startup
_startup:
    # A non-maskable interrupt also enters at the reset vector, with Status.NMI set.
    mfc0    $k0, CP0_STATUS
    ext     $k0, $k0, STATUS_NMI_BIT, 1
    bnez    $k0, _nmi_handler
    nop

    la      $sp, _stack_top
    la      $gp, _gp

    # The same global pointer in every shadow register set (the video handler runs in one).
    # SRSCtl.HSS is the highest set; wrpgpr writes into the set named by SRSCtl.PSS.
    mfc0    $t0, CP0_SRSCTL
    ext     $t1, $t0, SRSCTL_HSS_BIT, 4
1:  beqz    $t1, 2f
    nop
    ins     $t0, $t1, SRSCTL_PSS_BIT, 4
    mtc0    $t0, CP0_SRSCTL
    ehb
    wrpgpr  $gp, $gp
    b       1b
    addiu   $t1, $t1, -1
2:  ins     $t0, $zero, SRSCTL_PSS_BIT, 4
    mtc0    $t0, CP0_SRSCTL
    ehb

    # Uninitialised data is zeroed ...
    la      $t0, _bss_start
    la      $t1, _bss_end
    b       4f
    nop
3:  sw      $zero, 0($t0)
    addiu   $t0, $t0, 4
4:  bne     $t0, $t1, 3b
    nop

    # ... and initialised data copied from its image in flash.
    la      $t0, _data_start
    la      $t1, _data_end
    la      $t2, _data_image
    b       6f
    nop
5:  lw      $t3, 0($t2)
    addiu   $t2, $t2, 4
    sw      $t3, 0($t0)
    addiu   $t0, $t0, 4
6:  bne     $t0, $t1, 5b
    nop

    # Exceptions and interrupts vector through the table in boot flash, read through KSEG0
    # so that it is cached. EBase may only be written while Status.BEV is set, as it still is.
    la      $t0, _ebase_address
    mtc0    $t0, CP0_EBASE
    li      $t0, INTCTL_VS_32
    mtc0    $t0, CP0_INTCTL
    li      $t0, CAUSE_IV                # interrupts use the dedicated vectors
    mtc0    $t0, CP0_CAUSE
    ehb

    # Leave bootstrap mode with Status written whole, whatever a reset left in it: kernel
    # mode, BEV, ERL and EXL off, interrupt level 0, interrupts still masked.
    li      $t0, STATUS_KERNEL_MASKED
    mtc0    $t0, CP0_STATUS
    ehb

    # Static constructors, if any.
    la      $s0, __init_array_start
    la      $s1, __init_array_end
    b       8f
    nop
7:  lw      $t9, 0($s0)
    jalr    $t9
    addiu   $s0, $s0, 4
8:  bne     $s0, $s1, 7b
    nop

    move    $a0, $zero
    move    $a1, $zero
    la      $t9, main
    jalr    $t9
    nop

    # main never returns; if it did, exit runs and _exit spins for ever.
    move    $a0, $v0
    la      $t9, exit
    jalr    $t9
    nop
9:  b       9b
    nop
    .end _startup

# A non-maskable interrupt returns to where it struck (ErrorEPC). No source of one is used:
# the watchdog and the clock monitor are off in the configuration words.
    .ent _nmi_handler
_nmi_handler:
    eret
    nop
    .end _nmi_handler
