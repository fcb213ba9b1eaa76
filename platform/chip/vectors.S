# The exception base area in boot flash, seen through KSEG0 (EBase = 0x9FC01000): the
# general-exception entry at EBase + 0x180 and the 64 interrupt vectors at
# EBase + 0x200 + 32 n. The handlers are in program flash, in the same 256 MB segment, so a
# plain j reaches them.
#
# Vector 8 (Timer2) goes to T2Interrupt and vector 12 (Timer3) to T3Interrupt; a program
# without one of them gets _unused_interrupt there (the linker script provides it). Every
# other vector leads to _unused_interrupt as well: no other source is ever enabled, so an
# interrupt there is a fault and halts like an exception.

#include "cp0.h"

    .set noreorder
    .set noat

    .section .gen_exception, "ax", @progbits     # EBase + 0x180
    .globl _gen_exception
_gen_exception:
    j       _general_exception_context
    nop

    .section .vector_table, "ax", @progbits      # EBase + 0x200
    .globl _vector_table
_vector_table:
    .macro vector n, handler
    .org    \n * 32
    j       \handler
    nop
    .endm

    .irp n, 0,1,2,3,4,5,6,7
    vector  \n, _unused_interrupt
    .endr
    vector  8, T2Interrupt
    .irp n, 9,10,11
    vector  \n, _unused_interrupt
    .endr
    vector  12, T3Interrupt
    .irp n, 13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38
    vector  \n, _unused_interrupt
    .endr
    .irp n, 39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63
    vector  \n, _unused_interrupt
    .endr
    .org    64 * 32

# ------------------------------------------------------------------------------------
    .text
    .globl _unused_interrupt
    .ent _unused_interrupt
_unused_interrupt:
    j       _general_exception_context
    nop
    .end _unused_interrupt

# Saves the working registers (those a called function may change), reads Cause and Status
# and calls _general_exception_handler(cause, status), which never returns. The saved
# registers stay on the stack for a debugger.
#define FRAME 96
    .globl _general_exception_context
    .ent _general_exception_context
_general_exception_context:
    addiu   $sp, $sp, -FRAME
    sw      $at, 16($sp)
    sw      $v0, 20($sp)
    sw      $v1, 24($sp)
    sw      $a0, 28($sp)
    sw      $a1, 32($sp)
    sw      $a2, 36($sp)
    sw      $a3, 40($sp)
    sw      $t0, 44($sp)
    sw      $t1, 48($sp)
    sw      $t2, 52($sp)
    sw      $t3, 56($sp)
    sw      $t4, 60($sp)
    sw      $t5, 64($sp)
    sw      $t6, 68($sp)
    sw      $t7, 72($sp)
    sw      $t8, 76($sp)
    sw      $t9, 80($sp)
    sw      $ra, 84($sp)
    mfhi    $t0
    sw      $t0, 88($sp)
    mflo    $t0
    sw      $t0, 92($sp)

    mfc0    $a0, CP0_CAUSE
    mfc0    $a1, CP0_STATUS
    jal     _general_exception_handler
    nop

    # Not reached: the handler halts the core in its own loop.
1:  b       1b
    nop
    .end _general_exception_context
