/* For the native link of the programs that start with crt0-ctors.o
   (ld -T with INSERT: the default script stays, and these statements go
   in after its .preinit_array, ahead of its own list statements).  Places each marker section of crt0-ctors.o
   before and after every contribution to its list, in link order, as an
   OS/2 linker's class order places the converted segments; ld's default
   script would put the markers, sections it does not know, after .data. */
SECTIONS
{
  .init_array :
  {
    KEEP (*(.init_array_begin))
    KEEP (*(.init_array .init_array.*))
    KEEP (*(.init_array_end))
  }
  .fini_array :
  {
    KEEP (*(.fini_array_begin))
    KEEP (*(.fini_array .fini_array.*))
    KEEP (*(.fini_array_end))
  }
}
INSERT AFTER .preinit_array;
