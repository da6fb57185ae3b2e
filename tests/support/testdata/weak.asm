; Exits with the value stored at `maybe`, or 99 when `maybe` is at address
; 0. The test may mark `maybe` as a weak external whose default is
; WEAK$ZERO (nasm itself writes no weak-external comments).
segment _TEXT use32 public class=CODE align=4 flat
segment _DATA use32 public class=DATA align=4 flat

extern maybe, WEAK$ZERO
global _start

segment _TEXT
_start:
    mov eax, maybe
    mov ebx, 99
    test eax, eax
    jz .done
    mov ebx, [eax]
.done:
    mov eax, 1
    int 0x80

segment _DATA
zero: dd WEAK$ZERO              ; makes nasm list WEAK$ZERO among the externals
