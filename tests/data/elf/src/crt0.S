/* Minimal start-up code for the freestanding test programs:
   call main, then exit with its return value (Linux i386 exit, eax 1). */
	.text
	.globl	_start
	.type	_start, @function
_start:
	xorl	%ebp, %ebp
	call	main
	movl	%eax, %ebx
	movl	$1, %eax
	int	$0x80
	hlt
	.size	_start, .-_start
	.section .note.GNU-stack,"",@progbits
