#!/usr/bin/env python3
"""Writes a large freestanding C file: N functions that call each other and
reach data through pointer tables, so that the object has tens of thousands
of symbols and relocations.

usage: gen_elf.py N OUT.c
"""
import sys


def main():
    n = int(sys.argv[1])
    out = open(sys.argv[2], "w")
    w = out.write
    w("/* generated */\n")
    for i in range(n):
        w(f"int f{i}(int x);\n")
    for i in range(n):
        w(f"int data{i}[4] = {{{i}, {i + 1}, {i + 2}, {i + 3}}};\n")
        w(f"static const char str{i}[] = \"string number {i}\";\n")
    for i in range(n):
        a = (i * 7 + 1) % n
        b = (i * 13 + 5) % n
        w(f"int f{i}(int x) {{\n")
        w(f"  if (x <= 0) return data{i}[x & 3] + str{i}[x & 7];\n")
        w(f"  return f{a}(x - 1) + f{b}(x - 2) + data{b}[1];\n")
        w("}\n")
    w("int (*const table[])(int) = {\n")
    for i in range(n):
        w(f"  f{i},\n")
    w("};\n")
    w("int *const ptrs[] = {\n")
    for i in range(n):
        w(f"  &data{i}[2],\n")
    w("};\n")


if __name__ == "__main__":
    main()
