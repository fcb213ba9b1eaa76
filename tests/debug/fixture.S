# A small program for the debugging tools' tests, run by the fake core: a main loop that
# calls through two levels of functions and stores into a counter, a device register read,
# and an interrupt handler that counts ticks.
    .set noreorder
    .set noat

    .data
    .globl counter
counter: .word 0
    .globl ticks
ticks:   .word 0
    .globl message
message: .asciz "hello, chip"

    .text
    .globl start
    .ent start
start:
    lui     $sp, 0x8000
    ori     $sp, $sp, 0x7ff0
    lui     $gp, %hi(counter)
    addiu   $gp, $gp, %lo(counter)
    mfc0    $t0, $12
    ori     $t0, $t0, 1             # interrupts on
    mtc0    $t0, $12
loop:
    li      $a0, 5
    jal     add3
    nop
    lw      $t1, 0($gp)
    addu    $t1, $t1, $v0
    sw      $t1, 0($gp)
    lui     $t2, 0xbf80
    lw      $t3, 0x10($t2)          # the fake device's status register
    j       loop
    nop
    .end start

    .globl add3
    .ent add3
add3:
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    jal     twice
    addiu   $a0, $a0, 3
    lw      $ra, 4($sp)
    jr      $ra
    addiu   $sp, $sp, 8
    .end add3

    .globl twice
    .ent twice
twice:
    jr      $ra
    addu    $v0, $a0, $a0
    .end twice

    .section .vectors, "ax", @progbits
    .globl tick
    .ent tick
tick:
    lw      $k0, 4($gp)
    addiu   $k0, $k0, 1
    sw      $k0, 4($gp)
    eret
    .end tick

# Never run: instructions whose disassembly and classification the tests compare with
# binutils' objdump.
    .section .text.zoo, "ax", @progbits
    .globl zoo
    .ent zoo
zoo:
    rdpgpr  $sp, $sp
    wrpgpr  $gp, $gp
    ehb
    di      $t0
    ei
    ext     $t1, $t2, 3, 5
    ins     $t1, $t2, 4, 8
    seh     $v0, $v1
    seb     $v0, $v1
    wsbh    $v0, $v1
    clz     $a0, $a1
    mul     $a0, $a1, $a2
    multu   $a1, $a2
    madd    $a1, $a2
    div     $zero, $a1, $a2
    teq     $a2, $zero, 7
    movn    $t0, $t1, $t2
    movz    $t0, $t1, $t2
    lwl     $t0, 3($a0)
    lwr     $t0, 0($a0)
    swl     $t0, 3($a0)
    swr     $t0, 0($a0)
    lhu     $t0, 2($a0)
    sb      $t0, 1($a0)
    ll      $t0, 0($a0)
    sc      $t0, 0($a0)
    pref    0, 0($a0)
    mfc0    $t0, $12, 1
    mtc0    $t0, $12, 2
    mfc0    $t0, $15, 1
    jalr    $t9
    nop
    bal     zoo
    nop
    bgezall $a0, zoo
    nop
    beql    $a0, $a1, zoo
    nop
    jr      $t9
    nop
    jr.hb   $ra
    nop
    eret
    syscall
    break   3
    rotr    $t0, $t1, 7
    sltiu   $t0, $t1, 5
    mfhi    $t3
    mflo    $t4
    mthi    $t5
    .end zoo
