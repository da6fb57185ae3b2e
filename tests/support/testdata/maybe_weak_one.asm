; A weak definition of maybe (6), under its suffixed public name.
segment _DATA use32 public class=DATA align=4 flat

global maybe$w$one

segment _DATA
maybe$w$one: dd 6
