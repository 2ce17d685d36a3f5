#!/usr/bin/env python3
"""assertions.py: what never rules add to a compile.

    assertions.py TAVRIL_COMMAND OUT_DIR [--scale F]

Writes a generated policy source of 4,000 types in 200 groups, 100 classes
of 16 permissions and 100,000 allows (senders a group, objects two ranges),
and the same source with 1,000 never rules added, ten per class, over
groups and ranges, with exemptions. Every rule holds, and each meets the
senders of some allows of its class (a third of them the senders of all)
and none of their objects, which is the most a holding rule costs: every
grant of its permissions whose senders it meets is looked at closer.
`tavril compile` runs five times on each; the table gives the medians (and
the minima) and the share the rules add. Writes OUT_DIR/assertions.md.
--scale shrinks every count (for a quick look).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

PERMISSIONS = 16
GROUP_SIZE = 20


def rng(seed):
    state = seed * 6364136223846793005 + 1442695040888963407
    while True:
        state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        yield state >> 33


def write_source(path, types, classes, allows, rules):
    r = rng(5)
    groups = types // GROUP_SIZE
    half = types // 2  # allows give objects below half, the rules forbid those above
    with open(path, "w") as f:
        f.write("policy_id = 3\n\ntypes = [\n")
        f.writelines('    "ty%d",\n' % t for t in range(types))
        f.write("]\n\n[groups]\n")
        for g in range(groups):
            f.write("g%d = [%s]\n" % (g, ", ".join(
                '"ty%d"' % t for t in range(g * GROUP_SIZE, (g + 1) * GROUP_SIZE))))
        f.write('high = ["ty%d..ty%d"]\n' % (half, types - 1))
        perms = ", ".join('"p%d"' % p for p in range(PERMISSIONS))
        per_class = allows // classes
        for c in range(classes):
            f.write('\n[class.c%d]\nid = %d\npermissions = [%s]\n' % (c, c + 1, perms))
            for _ in range(per_class):
                granted = sorted({next(r) % PERMISSIONS for _ in range(4)})
                objects = []
                for part in range(2):  # one range in each half of the low types
                    low = part * (half // 2) + next(r) % (half // 2 - 40)
                    objects.append('"ty%d..ty%d"' % (low, low + next(r) % 40))
                f.write('[[class.c%d.allow]]\nsenders = ["g%d"]\npermissions = [%s]\n'
                        'objects = [%s]\n' % (
                            c, next(r) % (groups // 2), ", ".join('"p%d"' % p for p in granted),
                            ", ".join(objects)))
            for k in range(rules // classes):
                forbidden = sorted({next(r) % PERMISSIONS for _ in range(4)})
                senders = ['"g%d"' % (next(r) % groups) for _ in range(3)]
                if k % 3 == 1:  # every sender of the class's allows
                    senders = ['"ty0..ty%d"' % (half - 1)]
                low = half + next(r) % max(1, types - half - 50)
                f.write('[[class.c%d.never]]\nsenders = [%s]\npermissions = [%s]\n'
                        'objects = ["high", "ty%d..ty%d"]\n' % (
                            c, ", ".join(senders), ", ".join('"p%d"' % p for p in forbidden),
                            low, min(types - 1, low + 50)))
                if k % 3 == 0:
                    f.write('except_senders = ["g%d"]\n' % (next(r) % groups))
                if k % 4 == 0:
                    f.write('except_objects = ["ty%d"]\n' % (half + next(r) % (types - half)))
                f.write('reason = "rule %d of class c%d"\n' % (k, c))


def run(argv):
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=err)
        seconds = time.perf_counter() - start
        if proc.returncode != 0:
            err.seek(0)
            sys.exit("assertions: %s failed:\n%s" % (" ".join(argv),
                                                      err.read().decode(errors="replace")[-2000:]))
    return seconds


def main():
    tavril, out = sys.argv[1], sys.argv[2]
    scale = float(sys.argv[sys.argv.index("--scale") + 1]) if "--scale" in sys.argv else 1.0
    types = max(200, int(4000 * scale) // GROUP_SIZE * GROUP_SIZE)
    classes = max(2, int(100 * scale))
    allows = max(100, int(100000 * scale))
    rules = max(10, int(1000 * scale))
    work = os.path.join(out, "assertions")
    os.makedirs(work, exist_ok=True)
    without = os.path.join(work, "without.toml")
    with_rules = os.path.join(work, "with.toml")
    write_source(without, types, classes, allows, 0)
    write_source(with_rules, types, classes, allows, rules)
    times = {}
    for label, path in (("without", without), ("with", with_rules)):
        times[label] = [run([tavril, "compile", path, "-o", path + ".bin"]) for _ in range(5)]
    base = statistics.median(times["without"])
    added = statistics.median(times["with"]) / base - 1
    lines = ["| compile | time (median) | time (min) |", "|---|---|---|"]
    lines.append("| %d types, %d classes, %d allows | %.3f s | %.3f s |" % (
        types, classes, allows, base, min(times["without"])))
    lines.append("| the same with %d never rules | %.3f s | %.3f s |" % (
        rules, statistics.median(times["with"]), min(times["with"])))
    lines.append("")
    lines.append("assertions target (the never rules add at most 25 %% to the compile): "
                 "%.1f %%, %s" % (100 * added, "met" if added <= 0.25 else "missed"))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(out, "assertions.md"), "w") as f:
        f.write(text)
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    os.rmdir(work)


if __name__ == "__main__":
    main()
