/* Program "relocs" in a.out form, assembly module: 8-bit and 16-bit
   fields (r_length 0 and 1) self-relative to externals, and 32-bit and
   16-bit fields self-relative to this module's data.  Same interface as the ELF twin's
   assembly module, with the data checks added. */
	.text
	.globl	_call_through_plt
_call_through_plt:              /* int call_through_plt(int): helper(x) + 1 */
	pushl	4(%esp)
	call	_helper
	addl	$4, %esp
	incl	%eax
	ret

	.globl	_check_data_fields
_check_data_fields:             /* int check_data_fields(void): 2 when both hold */
	xorl	%eax, %eax
	movl	$data_disp32, %ecx      /* &data_disp32 + data_disp32 == &dvar */
	addl	data_disp32, %ecx
	cmpl	$_dvar, %ecx
	jne	1f
	incl	%eax
1:	movl	$data_disp16, %ecx      /* &data_disp16 + data_disp16 == &dvar */
	movswl	data_disp16, %edx
	addl	%edx, %ecx
	cmpl	$_dvar, %ecx
	jne	2f
	incl	%eax
2:	ret

data_disp32:
	.long	_dvar - .
data_disp16:
	.word	_dvar - .
	.globl	_pc16_field
_pc16_field:
	.word	_helper - .
	/* _near_target is the first code of relocs-near.S, linked next. */
	.globl	_pc8_field
_pc8_field:
	.byte	_near_target - .

	.data
	.globl	_dvar
_dvar:	.long	42
