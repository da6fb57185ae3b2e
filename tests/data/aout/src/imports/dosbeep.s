# Import-table module: DosBeep, ordinal 286 of DOSCALLS.DLL, is a jump
# whose operand the loader fills in; the table that says so is a text set
# element of the set __os2dll.
	.text
	.globl	DosBeep
DosBeep:
	.byte	0xe9		# jmp rel32
Loperand:
	.long	0
	.balign	4
Ltable:
	.long	1		# 1: by ordinal (0: by name)
	.long	Loperand	# text offset of the jump's operand
	.long	Ldll		# the DLL's name
	.long	286		# the ordinal (by name: a pointer to the name)
	.stabs	"__os2dll",0x17,0,0,Ltable
	.data
Ldll:	.asciz	"DOSCALLS"
