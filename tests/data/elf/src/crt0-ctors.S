/* Start-up code that runs the constructor and destructor lists: call each
   pointer of .init_array, then main, then each pointer of .fini_array, then
   exit with main's return value.  The lists are bracketed by the labels
   below, in this object's empty list sections (linked first), and by the
   labels of ctors-end.S (linked last). */
	.section .init_array,"aw"
	.globl	init_array_begin
init_array_begin:
	.section .fini_array,"aw"
	.globl	fini_array_begin
fini_array_begin:

	.text
	.globl	_start
	.type	_start, @function
_start:
	xorl	%ebp, %ebp
	movl	$init_array_begin, %esi
1:	cmpl	$init_array_end, %esi
	jae	2f
	call	*(%esi)
	addl	$4, %esi
	jmp	1b
2:	call	main
	movl	%eax, %edi
	movl	$fini_array_begin, %esi
3:	cmpl	$fini_array_end, %esi
	jae	4f
	call	*(%esi)
	addl	$4, %esi
	jmp	3b
4:	movl	%edi, %ebx
	movl	$1, %eax
	int	$0x80
	hlt
	.size	_start, .-_start
	.section .note.GNU-stack,"",@progbits
