/* Start-up code that runs the constructor and destructor lists: call each
   pointer of .init_array, then main, then each pointer of .fini_array, then
   exit with main's return value.

   Each list is bracketed by two marker sections of this object, declared
   around the list's own (empty) section: .init_array_begin, .init_array,
   .init_array_end.  Converted, they are the segments _init_array_begin,
   _init_array and _init_array_end, each of the class of its own name, and
   since this object is linked first its segment definitions name the three
   classes in that order.  An OS/2 linker places the segments of one class
   together, the classes in the order it first meets them, so every later
   module's _init_array contribution, library members' included, lands
   between the two markers whatever the link order after this object.  The
   markers must be writable sections ("aw"): a read-only one would get the
   class CONST, which every read-only segment of the program shares.  All
   three are 4-byte aligned, so no padding falls between the markers and
   the list.  (The native link is given src/ctors-native.ld, which places
   the sections the same way.) */
	.section .init_array_begin,"aw"
	.balign	4
	.globl	init_array_begin
init_array_begin:
	.section .init_array,"aw"
	.balign	4
	.section .init_array_end,"aw"
	.balign	4
	.globl	init_array_end
init_array_end:

	.section .fini_array_begin,"aw"
	.balign	4
	.globl	fini_array_begin
fini_array_begin:
	.section .fini_array,"aw"
	.balign	4
	.section .fini_array_end,"aw"
	.balign	4
	.globl	fini_array_end
fini_array_end:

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
