# Import definition by name, the entry named as the program names it.
	.stabs	"Farewell",0x69,0,0,0
	.stabs	"Farewell=MYDLL.Farewell",0x6b,0,0,0
