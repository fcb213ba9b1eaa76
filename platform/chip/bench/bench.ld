/* Layout of a test program for qemu-mipsel: an ordinary user-space executable. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(__start)

/* The chip's registers, placed in a plain array of the program. */
INCLUDE sfr_bench.ld

PROVIDE(T2Interrupt = 0);
PROVIDE(T3Interrupt = 0);

SECTIONS
{
    . = 0x00400000;
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .init_array : { KEEP(*(.init_array .init_array.*)) }
    . = ALIGN(0x10000);
    .data : { *(.data .data.* .sdata .sdata.*) }
    .bss : { KEEP(*(.bss.bench_sfr)) *(.sbss .sbss.* .scommon .bss .bss.* COMMON) }
    _gp = ADDR(.data) + 0x7FF0;
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.eh_frame) *(.note .note.*) }
}
