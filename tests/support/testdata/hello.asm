; Writes a greeting found through a pointer in _DATA and exits with the
; number of bytes that were not written (0). The segments are declared out
; of class order, so the linker must place them CODE, CONST, DATA, BSS.
segment _BSS use32 public class=BSS align=4 flat
segment _DATA use32 public class=DATA align=4 flat
segment _CONST use32 public class=CONST align=1 flat
segment _TEXT use32 public class=CODE align=16 flat

global _start

segment _TEXT
..start:
_start:
    cmp dword [written], 0      ; uninitialised data starts as zero
    jne .fail
    mov eax, 4                  ; write(1, msg, msg_len)
    mov ebx, 1
    mov ecx, [msg_ptr]
    mov edx, msg_len
    int 0x80
    mov [written], eax
    mov ebx, msg_len
    sub ebx, [written]
    jmp .exit
.fail:
    mov ebx, 100
.exit:
    mov eax, 1                  ; exit(ebx)
    int 0x80

segment _CONST
msg: db "hello, world", 10
msg_len equ $ - msg

segment _DATA
msg_ptr: dd msg

segment _BSS
written: resd 1
