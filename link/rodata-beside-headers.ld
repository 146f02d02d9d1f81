/* Moves the read-only data next to the ELF headers, so that the two are one read-only mapping
 * and a run faults in one page for both, while the code keeps pages of its own (-z separate-code).
 * INSERT leaves the linker's default script in force for every other section. */
SECTIONS
{
  .rodata : { *(.rodata .rodata.* .gnu.linkonce.r.*) }
}
INSERT AFTER .rela.plt;
