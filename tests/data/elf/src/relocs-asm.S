/* Program "relocs", assembly module: the relocation types gcc and gas
   write besides R_386_32 and R_386_PC32.
     call f@PLT            R_386_PLT32
     .word sym - .         R_386_PC16
     .byte sym - .         R_386_PC8  */
	.text
	.globl	call_through_plt
	.type	call_through_plt, @function
call_through_plt:               /* int call_through_plt(int): helper(x) + 1 */
	pushl	4(%esp)
	call	helper@PLT
	addl	$4, %esp
	incl	%eax
	ret
	.size	call_through_plt, .-call_through_plt

	.globl	pc16_field
pc16_field:
	.word	helper - .

	/* near_target is in relocs-near.S, whose .text.pc8 follows this one. */
	.section .text.pc8,"ax",@progbits
	.globl	pc8_field
pc8_field:
	.byte	near_target - .
	.section .note.GNU-stack,"",@progbits
