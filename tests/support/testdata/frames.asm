; References to a segment outside FLAT get the frame of their target (F5)
; from nasm, so the linker must yield offsets within the combined segment.
; Exits with the 16-bit offset of `target` that a word in _DATA holds:
; 8 when this module's _DATA comes first, more when another module's does.
segment _TEXT use32 public class=CODE align=4 flat
segment _DATA use32 public class=DATA align=16

global _start

segment _TEXT
_start:
    movzx ebx, word [wordref wrt FLAT]
    mov eax, 1
    int 0x80

segment _DATA
pad: times 8 db 0
target: db 0
wordref: dw target
