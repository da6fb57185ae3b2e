#!/usr/bin/env python3
"""Times tarvok on generated inputs of several sizes.

For each input: wall time (best of several runs), time per MB of input,
peak resident memory, and beside it the time `cat` takes to copy the input
and output bytes.  Ends with the ratio of the largest to the smallest time
per MB.

usage: bench.py [--tarvok PATH] [--work DIR] [--quick]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CFLAGS = ["-m32", "-c", "-O0", "-fno-pie", "-fno-asynchronous-unwind-tables", "-fcommon", "-w"]


def run_timed(argv, repeat, stdout=os.devnull):
    """Best wall time of `repeat` runs, and the peak resident memory and
    minor page faults of the program alone (GNU time reports them: a child
    of this interpreter would count the interpreter's memory in)."""
    best = None
    for _ in range(repeat):
        fd = os.open(stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        t0 = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, fd, 1)])
        _, status, _ = os.wait4(pid, 0)
        dt = time.perf_counter() - t0
        os.close(fd)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"failed: {' '.join(argv)}")
        best = dt if best is None else min(best, dt)
    with tempfile.NamedTemporaryFile("r") as report:
        with open(stdout, "w") as out:
            subprocess.check_call(["/usr/bin/time", "-f", "%M %R", "-o", report.name] + argv, stdout=out)
        peak_kb, faults = (int(v) for v in report.read().split()[-2:])
    return best, peak_kb, faults


def make_object(work, functions, stabs, dwarf=False):
    name = f"f{functions}{'-stabs' if stabs else ''}{'-dwarf' if dwarf else ''}"
    obj = os.path.join(work, name + ".o")
    if os.path.exists(obj):
        return obj
    src = os.path.join(work, f"f{functions}.c")
    if not os.path.exists(src):
        subprocess.check_call([sys.executable, os.path.join(HERE, "gen_elf.py"), str(functions), src])
    flags = CFLAGS + (["-gstabs+"] if stabs else []) + (["-g"] if dwarf else [])
    subprocess.check_call(["gcc"] + flags + [src, "-o", obj])
    return obj


def make_archive(work, members, functions):
    ar = os.path.join(work, f"lib{members}x{functions}.a")
    if os.path.exists(ar):
        return ar
    objs = []
    for i in range(members):
        src = os.path.join(work, f"m{i}.c")
        with open(src, "w") as f:
            for k in range(functions):
                f.write(f"int m{i}_f{k}(int x) {{ return x * {k + 1} + {i}; }}\n")
                f.write(f"int m{i}_d{k} = {k};\n")
        obj = src[:-2] + ".o"
        subprocess.check_call(["gcc"] + CFLAGS + [src, "-o", obj])
        objs.append(obj)
    subprocess.check_call(["ar", "rcs", ar] + objs)
    return ar


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarvok", default=os.path.join(HERE, "..", "build", "tarvok"))
    ap.add_argument("--work", default=os.path.join(HERE, "..", "build", "bench"))
    ap.add_argument("--quick", action="store_true", help="smaller inputs, fewer runs")
    args = ap.parse_args()
    tarvok = os.path.abspath(args.tarvok)
    os.makedirs(args.work, exist_ok=True)
    sizes = [1000, 4000] if args.quick else [1000, 4000, 16000, 20000]
    repeat = 3 if args.quick else 7

    cases = []
    for n in sizes:
        cases.append((f"ELF {n} functions", make_object(args.work, n, False), []))
    for n in sizes[:2] if args.quick else sizes:
        obj = make_object(args.work, n, True)
        cases.append((f"ELF {n} functions -gstabs+", obj, []))
        cases.append((f"ELF {n} functions -gstabs+ -s", obj, ["-s"]))
    for n in sizes[:2] if args.quick else sizes[-1:]:
        obj = make_object(args.work, n, False, dwarf=True)
        cases.append((f"ELF {n} functions -g (DWARF)", obj, []))
        cases.append((f"ELF {n} functions -g (DWARF) -s", obj, ["-s"]))
    cases.append(("archive 300 members", make_archive(args.work, 300, 20), []))
    for n in ([20000] if args.quick else [20000, 80000]):
        aout = os.path.join(args.work, f"aout{n}.o")
        if not os.path.exists(aout):
            subprocess.check_call([sys.executable, os.path.join(HERE, "gen_aout.py"), str(n), aout])
        cases.append((f"a.out {n} functions", aout, []))

    out = os.path.join(args.work, "out.obj")
    # cat copies the input and then the output, each in a process of its
    # own: what reading and writing those bytes costs at the least.  Pages
    # counts the 4 KiB pages of input and output together.
    print(f"{'input':34} {'MB':>6} {'ms':>8} {'ms/MB':>7} {'peak MB':>8} {'faults':>7} {'pages':>6} "
          f"{'cat ms':>7} {'x cat':>6}")
    per_mb = []
    rows = []
    for label, path, opts in cases:
        mb = os.path.getsize(path) / 1e6
        t, peak, faults = run_timed([tarvok] + opts + ["-o", out, path], repeat)
        pages = (os.path.getsize(path) + 4095) // 4096 + (os.path.getsize(out) + 4095) // 4096
        copy = out + ".copy"
        cat_t = run_timed(["/bin/cat", path], repeat, copy)[0] + run_timed(["/bin/cat", out], repeat, copy)[0]
        print(f"{label:34} {mb:6.2f} {t * 1e3:8.1f} {t * 1e3 / mb:7.1f} {peak / 1024:8.1f} {faults:7d} {pages:6d} "
              f"{cat_t * 1e3:7.1f} {t / cat_t:6.2f}")
        if not opts and "stabs" not in label and "DWARF" not in label and label.startswith("ELF"):
            per_mb.append((label, t / mb))
        rows.append((label, t / mb))
    # The smallest input is dominated by start-up; the growth is judged
    # from the 4000-function object up.
    if len(per_mb) >= 2:
        base = per_mb[1] if len(per_mb) > 2 else per_mb[0]
        print(f"time per MB, {per_mb[-1][0]} / {base[0]}: {per_mb[-1][1] / base[1]:.2f}")
    for label, tpm in rows:
        if label.endswith(" -s") and ("stabs+" in label or "DWARF" in label):
            full = dict(rows).get(label[:-3])
            if full:
                print(f"{label[:-3]}: debugging information costs {full / tpm:.2f}x the -s conversion")


if __name__ == "__main__":
    main()
