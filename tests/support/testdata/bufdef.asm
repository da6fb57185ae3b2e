; Defines buf = 7 as a public in _DATA.
segment _DATA use32 public class=DATA align=4 flat

global buf

segment _DATA
buf: dd 7
