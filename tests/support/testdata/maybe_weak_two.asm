; Another weak definition of maybe (8), under its suffixed public name.
segment _DATA use32 public class=DATA align=4 flat

global maybe$w$two

segment _DATA
maybe$w$two: dd 8
