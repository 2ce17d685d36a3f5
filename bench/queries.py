#!/usr/bin/env python3
"""queries.py: time and peak memory of the commands that read a policy file.

    queries.py TAVRIL_COMMAND OUT_DIR [--scale F]

Writes a policy source of 4,000 types (each with the derived names `run`,
itself, and `child`, the next type) and 100,000 allows over 10 classes of 16
permissions (each allow: one sender type, four permissions, two object
ranges), compiles it, and runs `verify`, `decompile`, `show`, `show --json`
and the query commands on the file under `/usr/bin/time -v` (wall clock and
maximum resident set size), three times each; the table gives the medians
of time, the largest peak, and that peak over the policy file's size (the
goal for `show --json` is at most 4). Writes OUT_DIR/queries.md. --scale shrinks the
counts (for a quick look).
"""
import os
import re
import statistics
import subprocess
import sys

CLASSES = 10
CLASS_PERMISSIONS = 16


def rng(seed):
    state = seed * 6364136223846793005 + 1442695040888963407
    while True:
        state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        yield state >> 33


def write_source(types, allows, path):
    r = rng(17)
    perms = ", ".join('"p%d"' % p for p in range(CLASS_PERMISSIONS))
    with open(path, "w") as f:
        f.write("policy_id = 5\n\ntypes = [\n")
        f.writelines('    "ty%d",\n' % t for t in range(types))
        f.write("]\n")
        for t in range(types):
            f.write('\n[derive.ty%d]\nrun = "ty%d"\nchild = "ty%d"\n' % (t, t, (t + 1) % types))
        for c in range(CLASSES):
            f.write('\n[class.c%d]\nid = %d\npermissions = [%s]\n' % (c, c + 1, perms))
        for _ in range(allows):
            c = next(r) % CLASSES
            sender = next(r) % types
            ps = sorted({next(r) % CLASS_PERMISSIONS for _ in range(4)})
            objects = []
            for _ in range(2):
                low = next(r) % (types - 40)
                objects.append('"ty%d..ty%d"' % (low, low + next(r) % 40))
            f.write('[[class.c%d.allow]]\nsenders = "ty%d"\npermissions = [%s]\nobjects = [%s]\n'
                    % (c, sender, ", ".join('"p%d"' % p for p in ps), ", ".join(objects)))


def timed(argv):
    """Wall seconds and peak resident kB of argv under /usr/bin/time -v."""
    proc = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    err = proc.stderr
    status = re.search(r"Exit status: (\d+)", err)
    if not status or int(status.group(1)) > 1:  # 1: refused or different, still an answer
        sys.exit("queries: %s failed:\n%s" % (" ".join(argv), err[-2000:]))
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)",
                     err)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    return seconds, peak


def main():
    tavril, out = sys.argv[1], sys.argv[2]
    scale = float(sys.argv[sys.argv.index("--scale") + 1]) if "--scale" in sys.argv else 1.0
    types = max(100, int(4000 * scale))
    allows = max(100, int(100000 * scale))
    work = os.path.join(out, "queries")
    os.makedirs(work, exist_ok=True)
    src = os.path.join(work, "queries.toml")
    binary = os.path.join(work, "queries.bin")
    write_source(types, allows, src)
    rows = [("compile (%.1f MB source)" % (os.path.getsize(src) / 1e6),
             [tavril, "compile", src, "-o", binary])]
    timed(rows[0][1])
    mid = "ty%d" % (types // 2)
    rows += [
        ("verify", [tavril, "verify", binary]),
        ("decompile", [tavril, "decompile", binary]),
        ("show", [tavril, "show", binary]),
        ("show --json", [tavril, "show", "--json", binary]),
        ("check", [tavril, "check", binary, "c3", "p5", "--sender", mid, "--object", "ty10"]),
        ("who", [tavril, "who", binary, "c3", "p5", "--object", mid]),
        ("can", [tavril, "can", binary, "--sender", mid]),
        ("derive", [tavril, "derive", binary, "child", "--as", mid]),
        ("type", [tavril, "type", binary, mid]),
        ("reach", [tavril, "reach", binary, "--from", "ty0"]),
        ("diff (the file against itself)", [tavril, "diff", binary, binary]),
    ]
    file_bytes = os.path.getsize(binary)
    lines = ["Policy of %d types and %d allows over %d classes of %d permissions: "
             "%.1f MB file." % (types, allows, CLASSES, CLASS_PERMISSIONS, file_bytes / 1e6), "",
             "| command | time (median) | time (min) | peak memory | peak / file |",
             "|---|---|---|---|---|"]
    for label, argv in rows:
        runs = [timed(argv) for _ in range(3)]
        secs = [r[0] for r in runs]
        peak = max(r[1] for r in runs) * 1024
        lines.append("| %s | %.2f s | %.2f s | %.0f MB | %.1f |" % (
            label, statistics.median(secs), min(secs), peak / 2**20, peak / file_bytes))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(out, "queries.md"), "w") as f:
        f.write(text)
    sys.stdout.write(text)
    for path in (src, binary):
        os.remove(path)
    os.rmdir(work)


if __name__ == "__main__":
    main()
