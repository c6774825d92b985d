/* The forms scripts/startup-order writes: output sections inserted before
   the default ones, input sections named by file, archive member and
   section, and a discard. */
SECTIONS
{
  .text.zaro_start :
  {
    *(.text.startup .text.startup.*)
    *Scrt1.o(.text) *crtbeginS.o(.text)
    *libzaro_none.a:none.o(.text)
    *(.text.main)
  }
}
INSERT BEFORE .text;
SECTIONS
{
  .rodata.zaro_start :
  {
    *libzaro_none.a:none.o(.rodata .rodata.*)
  }
}
INSERT BEFORE .rodata;
SECTIONS
{
  /DISCARD/ :
  {
    *libzaro_none.a:*(.init_array .init_array.* .ctors .ctors.*)
  }
}
INSERT BEFORE .init_array;
