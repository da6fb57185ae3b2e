/* Read-only data and no references: stripped, it has no symbol table. */
	.section .rodata
	.long	1, 2, 3, 4
	.section .note.GNU-stack,"",@progbits
