/* Minimal start-up code for the freestanding test programs in a.out form:
   call main (_main with leading underscores), then exit with its return
   value (Linux i386 exit, eax 1). */
	.text
	.globl	_start
_start:
	xorl	%ebp, %ebp
	call	_main
	movl	%eax, %ebx
	movl	$1, %eax
	int	$0x80
	hlt
