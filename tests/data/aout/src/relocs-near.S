/* Program "relocs" in a.out form: the target of the 8-bit field, right
   after relocs-asm.S in the linked text. */
	.text
	.globl	_near_target
_near_target:                   /* int near_target(void): 77 */
	movl	$77, %eax
	ret
