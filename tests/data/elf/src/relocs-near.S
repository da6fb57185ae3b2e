/* Program "relocs": the target of the 8-bit field, in a section that the
   link puts right after the one holding the field (relocs-asm.S). */
	.section .text.pc8,"ax",@progbits
	.globl	near_target
	.type	near_target, @function
near_target:                    /* int near_target(void): 77 */
	movl	$77, %eax
	ret
	.size	near_target, .-near_target
	.section .note.GNU-stack,"",@progbits
