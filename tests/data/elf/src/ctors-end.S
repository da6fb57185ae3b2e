/* The ends of the constructor and destructor lists (linked last). */
	.section .init_array,"aw"
	.globl	init_array_end
init_array_end:
	.section .fini_array,"aw"
	.globl	fini_array_end
fini_array_end:
	.section .note.GNU-stack,"",@progbits
