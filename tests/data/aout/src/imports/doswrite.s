# Import definition: DosWrite is the entry of ordinal 282 of DOSCALLS.DLL.
	.stabs	"DosWrite",0x69,0,0,0
	.stabs	"DosWrite=DOSCALLS.282",0x6b,0,0,0
