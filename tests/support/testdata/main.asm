; Calls add_values from util.asm with shared_value, defined there, while
; both modules declare the communal `counter`. Prints "ok" and exits with
; 30 + 2 + 10 = 42.
segment _TEXT use32 public class=CODE align=4 flat
segment _DATA use32 public class=DATA align=4 flat

extern add_values, shared_value
common counter 4
global _start, greeting

segment _TEXT
_start:
    mov dword [counter], 10
    push dword 30
    push dword [shared_value]
    call add_values
    add esp, 8
    push eax
    mov eax, 4                  ; write(1, greeting, 3)
    mov ebx, 1
    mov ecx, greeting
    mov edx, 3
    int 0x80
    pop ebx
    mov eax, 1                  ; exit(ebx)
    int 0x80

segment _DATA
greeting: db "ok", 10
