; Exits with the value of the communal `buf`: 0, unless another module
; defines buf as a public.
segment _TEXT use32 public class=CODE align=4 flat

common buf 4
global _start

segment _TEXT
_start:
    mov ebx, [buf]
    mov eax, 1
    int 0x80
