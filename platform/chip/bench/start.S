# Entry of a test program run by qemu-mipsel (Linux user mode): main, then the exit call.

    .set noreorder
    .text
    .globl __start
    .ent __start
__start:
    la      $t9, main
    jalr    $t9
    nop
    move    $a0, $v0
    li      $v0, 4001           # exit
    syscall
1:  b       1b
    nop
    .end __start
