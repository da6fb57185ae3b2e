# An ordinary module that calls DosWrite (_System linkage: arguments
# pushed from the right, the caller pops them), declares the import
# itself, and exports _say as entry Say, ordinal 1.
	.text
	.globl	_say
_say:
	pushl	$Lwritten	# ULONG *pcbActual
	pushl	$6		# cbWrite
	pushl	$Lmsg		# pBuffer
	pushl	$1		# hFile: standard output
	call	DosWrite
	addl	$16, %esp
	ret
	.data
Lmsg:	.ascii	"hello\n"
	.balign	4
Lwritten:
	.long	0
	.stabs	"DosWrite",0x69,0,0,0
	.stabs	"DosWrite=DOSCALLS.282",0x6b,0,0,0
	.stabs	"Say,1=_say,code",0x6c,0,0,0
