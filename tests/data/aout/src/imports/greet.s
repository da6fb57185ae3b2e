# Import definition by name: greet is MYDLL's entry Greet.
	.stabs	"greet",0x69,0,0,0
	.stabs	"greet=MYDLL.Greet",0x6b,0,0,0
