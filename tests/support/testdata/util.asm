; add_values(a, b) returns a + b + counter; shared_value is 2. This
; module's _DATA is paragraph aligned, so its part of the combined _DATA
; starts at a multiple of 16.
segment _TEXT use32 public class=CODE align=16 flat
segment _DATA use32 public class=DATA align=16 flat

common counter 4
global add_values, shared_value

segment _TEXT
add_values:
    mov eax, [esp+4]
    add eax, [esp+8]
    add eax, [counter]
    ret

segment _DATA
shared_value: dd 2
