/* Memory layout of the PIC32MX360F512L and placement of a firmware image.
 *
 *   boot flash     12 KB at physical 0x1FC00000, used through two views of disjoint parts:
 *                  0xBFC00000-0xBFC00FFF (KSEG1, uncached): reset vector, bootstrap exception
 *                  vectors, start-up code;
 *                  0x9FC01000-0x9FC01FFF (KSEG0, cached): the exception base, with the
 *                  general-exception entry and the 64 interrupt vectors;
 *                  the configuration words in its last 16 bytes (0xBFC02FF0)
 *   program flash  512 KB at 0x9D000000 (KSEG0): code, constants, the image of the
 *                  initialised data
 *   data RAM       32 KB at 0x80000000 (KSEG0): data, zeroed data, then the stack down from
 *                  the top
 *
 * The linker sees the two boot-flash views as unrelated addresses, so the regions are cut
 * to be physically apart and the checks at the end keep them so.
 */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_reset)

MEMORY
{
    boot_flash (rx) : ORIGIN = 0xBFC00000, LENGTH = 0x1000
    exc_flash  (rx) : ORIGIN = 0x9FC01000, LENGTH = 0x1000
    config     (r)  : ORIGIN = 0xBFC02FF0, LENGTH = 0x10
    prog_flash (rx) : ORIGIN = 0x9D000000, LENGTH = 512K
    ram        (rw) : ORIGIN = 0x80000000, LENGTH = 32K
}

_ebase_address = ORIGIN(exc_flash);
_stack_top = ORIGIN(ram) + LENGTH(ram);
_min_stack_size = 2048;

/* The special function registers: absolute symbols generated from the register map. */
INCLUDE sfr.ld

/* A program without an audio or video handler gets the unused-vector fault there. */
PROVIDE(T2Interrupt = _unused_interrupt);
PROVIDE(T3Interrupt = _unused_interrupt);

SECTIONS
{
    /* Boot flash. The fixed addresses are where the core looks with Status.BEV = 1. */
    .reset 0xBFC00000 : { KEEP(*(.reset)) } > boot_flash
    .bev_general 0xBFC00380 : { KEEP(*(.bev_general)) } > boot_flash
    .bev_interrupt 0xBFC00400 : { KEEP(*(.bev_interrupt)) } > boot_flash
    .debug_exception 0xBFC00480 : { KEEP(*(.debug_exception)) } > boot_flash
    .startup 0xBFC00500 : { KEEP(*(.startup)) } > boot_flash

    /* Configuration words 2, 1, 0; word 3 at 0xBFC02FF0 is left erased. */
    .devcfg2 0xBFC02FF4 : { KEEP(*(.devcfg2)) } > config
    .devcfg1 0xBFC02FF8 : { KEEP(*(.devcfg1)) } > config
    .devcfg0 0xBFC02FFC : { KEEP(*(.devcfg0)) } > config

    /* Boot flash seen through KSEG0, so that vector fetches are cached like the rest of the
       program: EBase + 0x180 general exception, EBase + 0x200 the 64 vectors. */
    .gen_exception _ebase_address + 0x180 : { KEEP(*(.gen_exception)) } > exc_flash
    .vector_table _ebase_address + 0x200 : { KEEP(*(.vector_table)) } > exc_flash

    /* Program flash. */
    .text :
    {
        *(.text.unlikely .text.*_unlikely .text.unlikely.*)
        *(.text.startup .text.startup.*)
        *(.text .text.*)
    } > prog_flash

    .rodata : { *(.rodata .rodata.*) } > prog_flash

    /* Made by the linker for dynamic relocations; a static image has none. */
    .rel.dyn : { *(.rel.dyn) } > prog_flash

    .init_array :
    {
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array .ctors))
        __init_array_end = .;
    } > prog_flash

    /* Data RAM. The start-up code copies .data from its image and zeroes .bss by words. */
    .data : ALIGN(4)
    {
        _data_start = .;
        *(.data .data.*)
        *(.sdata .sdata.*)
        . = ALIGN(4);
        _data_end = .;
    } > ram AT > prog_flash
    _data_image = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        _bss_start = .;
        *(.sbss .sbss.* .scommon)
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        _bss_end = .;
    } > ram
    _end = .;

    /* Nothing uses small data (-G0); the register is set all the same. */
    _gp = _data_start + 0x7FF0;

    .comment 0 : { *(.comment) }
    .gnu.attributes 0 : { KEEP(*(.gnu.attributes)) }
    .mdebug.abi32 0 : { KEEP(*(.mdebug.abi32)) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
    .debug_frame 0 : { *(.debug_frame) }
    .debug_str 0 : { *(.debug_str) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_macro 0 : { *(.debug_macro) }

    /DISCARD/ :
    {
        *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr)
        *(.eh_frame .eh_frame_hdr .gcc_except_table .gcc_except_table.*)
        *(.fini_array .fini_array.* .dtors) *(.note .note.*)
    }
}

ASSERT(DEFINED(devcfg0) && DEFINED(devcfg1) && DEFINED(devcfg2),
       "the program defines no boot configuration words (BOOT_CONFIG_WORD 0, 1 and 2)")

/* Both boot-flash views are one flash: the physical ranges of the regions must stay apart
   and inside the 12 KB, below the configuration words. */
ASSERT((ORIGIN(boot_flash) & 0x1FFFFFFF) + LENGTH(boot_flash) <= (ORIGIN(exc_flash) & 0x1FFFFFFF),
       "the start-up area of boot flash runs into the exception base area")
ASSERT((ORIGIN(exc_flash) & 0x1FFFFFFF) + LENGTH(exc_flash) <= (ORIGIN(config) & 0x1FFFFFFF),
       "the exception base area of boot flash runs into the configuration words")
ASSERT((ORIGIN(config) & 0x1FFFFFFF) + LENGTH(config) == 0x1FC03000,
       "the configuration words are not the last 16 bytes of boot flash")
ASSERT(ADDR(.startup) + SIZEOF(.startup) <= ORIGIN(boot_flash) + LENGTH(boot_flash),
       "the start-up code does not fit its part of boot flash")
ASSERT(ADDR(.vector_table) + SIZEOF(.vector_table) <= ORIGIN(exc_flash) + LENGTH(exc_flash),
       "the interrupt vectors do not fit their part of boot flash")
ASSERT(SIZEOF(.vector_table) == 64 * 32, "the vector table is not 64 vectors of 32 bytes")
/* EBase keeps only bits 29:12 and reads bits 31:30 as 10. */
ASSERT((_ebase_address & 0xC0000FFF) == 0x80000000,
       "the exception base is not on a 4 KB boundary in KSEG0 or KSEG1")
ASSERT(SIZEOF(.rel.dyn) == 0, "dynamic relocations in a static image")
ASSERT(_end + _min_stack_size <= _stack_top, "less than 2 KB of RAM left for the stack")
