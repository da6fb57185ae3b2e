#!/usr/bin/env python3
"""Writes a large a.out (OMAGIC 0x0107) relocatable object: N functions that
call each other and an external, a pointer table in data, and a symbol for
each, so that the a.out front end sees tens of thousands of symbols and
relocations.

usage: gen_aout.py N OUT.o
"""
import struct
import sys

N_UNDF, N_EXT, N_TEXT, N_DATA = 0x00, 0x01, 0x04, 0x06


def reloc(address, symbolnum, pcrel, length, extern):
    return struct.pack("<II", address, symbolnum | pcrel << 24 | length << 25 | extern << 27)


def main():
    n = int(sys.argv[1])
    text = bytearray()
    trel = bytearray()
    syms = bytearray()
    strs = bytearray()

    def string(s):
        off = 4 + len(strs)
        strs.extend(s.encode() + b"\0")
        return off

    def symbol(name, typ, value):
        syms.extend(struct.pack("<IBBhI", string(name), typ, 0, 0, value))
        return len(syms) // 12 - 1

    ext = symbol("_external_helper", N_UNDF | N_EXT, 0)
    starts = []
    for i in range(n):
        starts.append(len(text))
        # call f(i*7+1): PC-relative within text, resolved by the assembler
        target = ((i * 7 + 1) % n) * 16
        here = len(text)
        text += b"\xe8" + struct.pack("<i", target - (here + 5))
        # call the external helper
        here = len(text)
        text += b"\xe8" + struct.pack("<i", -(here + 5))
        trel += reloc(here + 1, ext, 1, 2, 1)
        text += b"\xc3" + b"\x90" * (16 - 11)
    data = bytearray()
    drel = bytearray()
    for i in range(n):
        drel += reloc(len(data), N_TEXT, 0, 2, 0)
        data += struct.pack("<I", starts[i])
    for i in range(n):
        symbol(f"_f{i}", N_TEXT | N_EXT, starts[i])
    symbol("_table", N_DATA | N_EXT, len(text))
    header = struct.pack("<IIIIIIII", 0x0107, len(text), len(data), 0, len(syms), 0, len(trel), len(drel))
    with open(sys.argv[2], "wb") as f:
        f.write(header + text + data + trel + drel + syms + struct.pack("<I", 4 + len(strs)) + strs)


if __name__ == "__main__":
    main()
