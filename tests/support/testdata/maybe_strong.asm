; A plain definition of maybe = 5.
segment _DATA use32 public class=DATA align=4 flat

global maybe

segment _DATA
maybe: dd 5
