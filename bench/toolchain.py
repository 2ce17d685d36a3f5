#!/usr/bin/env python3
"""toolchain.py: the policy toolchain against checkpolicy.

    toolchain.py TAVRIL_COMMAND OUT_DIR [--scale F]

Writes a large policy source (100,000 types, 200 classes of 32 permissions
with 1,000 sender types each, every sender's rules in two allow blocks of 16
permissions on two object ranges) and measures `tavril compile` of it in
seconds per megabyte of source and peak resident memory, then `tavril verify`
and `tavril decompile` of the compiled file. Memory against source size comes
from the same source with a quarter and a half of the classes.

checkpolicy cannot hold 100,000 types (its type values are 16 bits wide,
attributes included), so the side by side runs on the same policy cut to
60,000 types: `tavril compile` of its source against `checkpolicy` of the
equivalent policy.conf, in which every object range is an attribute. Each
command runs three times; the table gives the medians (and the minima).
Then groups over groups (GroupShape: 20,000 types, 300 groups of three blocks
of neighbouring types, 20,000 allows from a group to a group over 24 classes
of 16 permissions), both sides, with the size of our compiled file.
Our compiler reads its files, and the pieces of a large file, on every core
it is given; the peer's compiler uses one. The side by side therefore runs
ours on the cores this process may use (scripts/bench.sh gives it several
idle ones, `taskset`) and again pinned to one of them, and the table says
how many.
Writes OUT_DIR/toolchain.md. --scale shrinks every count (for a quick look).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PERMISSIONS = 32
RANGE_POOL = 1000  # object ranges shared by the rules, so that the peer can name them


def rng(seed):
    """A small deterministic generator, so that both sides see the same policy."""
    state = seed * 6364136223846793005 + 1442695040888963407
    while True:
        state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        yield state >> 33


class Shape:
    def __init__(self, types, classes, senders, scale=1.0):
        self.types = max(64, int(types * scale))
        self.classes = max(2, int(classes * scale))
        self.senders = max(8, int(senders * scale))
        self.objects = min(self.types, 65536)  # a range holds 16-bit object ids
        r = rng(7)
        width = max(2, self.objects // RANGE_POOL // 2)
        self.ranges = []
        for _ in range(RANGE_POOL):
            low = next(r) % (self.objects - width)
            self.ranges.append((low, low + next(r) % width))

    def rules(self):
        """(class, sender, permission block, [range indices]) for every rule."""
        r = rng(11)
        for c in range(self.classes):
            for k in range(self.senders):
                sender = (c * 7919 + k * 104729) % self.types
                for block in range(2):
                    yield c, sender, block, sorted({next(r) % RANGE_POOL for _ in range(2)})


def block_permissions(block):
    return ["p%d" % p for p in range(block * 16, block * 16 + 16)]


def write_source(shape, path):
    with open(path, "w") as f:
        f.write("policy_id = 9\n\ntypes = [\n")
        f.writelines('    "ty%d",\n' % t for t in range(shape.types))
        f.write("]\n")
        perms = ", ".join('"p%d"' % p for p in range(PERMISSIONS))
        current = None
        for c, sender, block, ranges in shape.rules():
            if c != current:
                f.write('\n[class.c%d]\nid = %d\npermissions = [%s]\n' % (c, c + 1, perms))
                current = c
            objects = ", ".join('"ty%d..ty%d"' % shape.ranges[i] for i in ranges)
            f.write('[[class.c%d.allow]]\nsenders = ["ty%d"]\npermissions = [%s]\nobjects = [%s]\n'
                    % (c, sender, ", ".join('"%s"' % p for p in block_permissions(block)),
                       objects))


def write_policy_conf(shape, path):
    """The same grants for checkpolicy: an attribute per object range."""
    members = [[] for _ in range(shape.types)]
    for i, (low, high) in enumerate(shape.ranges):
        for t in range(low, high + 1):
            members[t].append("rng%d" % i)
    perms = " ".join("p%d" % p for p in range(PERMISSIONS))
    with open(path, "w") as f:
        f.write("class process\n")
        f.writelines("class c%d\n" % c for c in range(shape.classes))
        f.write("sid kernel\nclass process { transition }\n")
        f.writelines("class c%d { %s }\n" % (c, perms) for c in range(shape.classes))
        f.write("attribute alltypes;\n")
        f.writelines("attribute rng%d;\n" % i for i in range(RANGE_POOL))
        for t in range(shape.types):
            f.write("type ty%d, alltypes%s;\n" % (t, "".join(", " + a for a in members[t])))
        for c, sender, block, ranges in shape.rules():
            f.write("allow ty%d { %s } : c%d { %s };\n" % (
                sender, " ".join("rng%d" % i for i in ranges), c,
                " ".join(block_permissions(block))))
        f.write("role r;\nrole r types alltypes;\nuser u roles r;\nsid kernel u:r:ty0\n")


class GroupShape:
    """Groups over groups, as real policies are written: 300 groups, each three
    blocks of neighbouring types, and allows from a group to a group over 24
    classes of 16 permissions, each allow four of them."""
    CLASSES = 24
    CLASS_PERMISSIONS = 16

    def __init__(self, types=20000, groups=300, allows=20000, scale=1.0):
        self.types = max(256, int(types * scale))
        self.allows = max(64, int(allows * scale))
        r = rng(13)
        self.groups = []
        for _ in range(max(8, int(groups * scale))):
            blocks = []
            for _ in range(3):
                width = 10 + next(r) % 40
                low = next(r) % (self.types - width)
                blocks.append((low, low + width - 1))
            self.groups.append(sorted(blocks))
        self.rules = []
        for _ in range(self.allows):
            c = next(r) % self.CLASSES
            sender = next(r) % len(self.groups)
            target = next(r) % len(self.groups)
            perms = sorted({next(r) % self.CLASS_PERMISSIONS for _ in range(4)})
            self.rules.append((c, sender, target, perms))


def write_group_source(shape, path):
    with open(path, "w") as f:
        f.write("policy_id = 9\n\ntypes = [\n")
        f.writelines('    "ty%d",\n' % t for t in range(shape.types))
        f.write("]\n\n[groups]\n")
        for g, blocks in enumerate(shape.groups):
            f.write("g%d = [%s]\n" % (g, ", ".join('"ty%d..ty%d"' % b for b in blocks)))
        perms = ", ".join('"p%d"' % p for p in range(shape.CLASS_PERMISSIONS))
        for c in range(shape.CLASSES):
            f.write('\n[class.c%d]\nid = %d\npermissions = [%s]\n' % (c, c + 1, perms))
        for c, sender, target, ps in shape.rules:
            f.write('[[class.c%d.allow]]\nsenders = ["g%d"]\nobjects = ["g%d"]\n'
                    'permissions = [%s]\n' % (c, sender, target,
                                               ", ".join('"p%d"' % p for p in ps)))


def write_group_policy_conf(shape, path):
    """The same grants for checkpolicy: an attribute per group."""
    members = [[] for _ in range(shape.types)]
    for g, blocks in enumerate(shape.groups):
        for low, high in blocks:
            for t in range(low, high + 1):
                if not members[t] or members[t][-1] != "g%d" % g:
                    members[t].append("g%d" % g)
    perms = " ".join("p%d" % p for p in range(shape.CLASS_PERMISSIONS))
    with open(path, "w") as f:
        f.write("class process\n")
        f.writelines("class c%d\n" % c for c in range(shape.CLASSES))
        f.write("sid kernel\nclass process { transition }\n")
        f.writelines("class c%d { %s }\n" % (c, perms) for c in range(shape.CLASSES))
        f.write("attribute alltypes;\n")
        f.writelines("attribute g%d;\n" % g for g in range(len(shape.groups)))
        for t in range(shape.types):
            f.write("type ty%d, alltypes%s;\n" % (t, "".join(", " + a for a in members[t])))
        for c, sender, target, ps in shape.rules:
            f.write("allow g%d g%d : c%d { %s };\n" % (
                sender, target, c, " ".join("p%d" % p for p in ps)))
        f.write("role r;\nrole r types alltypes;\nuser u roles r;\nsid kernel u:r:ty0\n")


def run(argv, stdout=subprocess.DEVNULL, cpus=None):
    """Seconds and peak resident kB of one run of argv (on the given cpus, or
    on all this process may use); fails on a non-zero exit."""
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=stdout, stderr=err, preexec_fn=pin)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            err.seek(0)
            sys.exit("toolchain: %s failed:\n%s" % (" ".join(argv),
                                                     err.read().decode(errors="replace")[-2000:]))
    return seconds, usage.ru_maxrss


def measure(argv, times=3, stdout=subprocess.DEVNULL, cpus=None):
    runs = [run(argv, stdout, cpus) for _ in range(times)]
    return [r[0] for r in runs], max(r[1] for r in runs)


def megabytes(path):
    return os.path.getsize(path) / 1e6


def times_the_file(kb, path):
    """A peak (ru_maxrss, in KiB) over a file's size, both in bytes."""
    return kb * 1024 / os.path.getsize(path)


def main():
    tavril, out = sys.argv[1], sys.argv[2]
    scale = float(sys.argv[sys.argv.index("--scale") + 1]) if "--scale" in sys.argv else 1.0
    work = os.path.join(out, "toolchain")
    os.makedirs(work, exist_ok=True)
    rows = []

    large = Shape(100000, 200, 1000, scale)
    src = os.path.join(work, "large.toml")
    binary = os.path.join(work, "large.bin")
    write_source(large, src)
    mb = megabytes(src)
    secs, peak_large = measure([tavril, "compile", src, "-o", binary])
    rows.append(("tavril compile, %d types, %d classes (%.1f MB source)" % (
        large.types, large.classes, mb), secs, peak_large,
        "%.3f s/MB" % (statistics.median(secs) / mb)))
    secs, peak = measure([tavril, "verify", binary])
    rows.append(("tavril verify of it (%.1f MB file)" % megabytes(binary), secs, peak, ""))
    with open(os.path.join(work, "large.decompiled.toml"), "w") as sink:
        secs, peak = measure([tavril, "decompile", binary], stdout=sink)
    rows.append(("tavril decompile of it", secs, peak, ""))

    memory = []
    for part in (4, 2):
        shape = Shape(100000, 200 // part, 1000, scale)
        path = os.path.join(work, "part%d.toml" % part)
        write_source(shape, path)
        _, kb = measure([tavril, "compile", path, "-o", path + ".bin"], times=1)
        memory.append((megabytes(path), kb))
    memory.append((mb, peak_large))

    shared = Shape(60000, 200, 1000, scale)
    src = os.path.join(work, "shared.toml")
    conf = os.path.join(work, "shared.conf")
    write_source(shared, src)
    write_policy_conf(shared, conf)
    cores = sorted(os.sched_getaffinity(0))
    ours, our_peak = measure([tavril, "compile", src, "-o", os.path.join(work, "shared.bin")])
    one, one_peak = measure([tavril, "compile", src, "-o", os.path.join(work, "shared.bin")],
                            cpus={cores[0]})
    theirs, their_peak = measure(["checkpolicy", "-o", os.path.join(work, "shared.sepol"), conf])
    label = "%d types, %d classes" % (shared.types, shared.classes)
    rows.append(("tavril compile, %s, on %d cores (%.1f MB source, %.1f MB file)" % (
        label, len(cores), megabytes(src), megabytes(os.path.join(work, "shared.bin"))),
        ours, our_peak, ""))
    rows.append(("tavril compile, the same on one core", one, one_peak,
                 "%.1f times the time on %d cores" % (
                     statistics.median(one) / statistics.median(ours), len(cores))))
    rows.append(("checkpolicy, the same as policy.conf (%.1f MB)" % megabytes(conf), theirs,
                 their_peak, "%.1f times our time, %.1f times our memory" % (
                     statistics.median(theirs) / statistics.median(ours), their_peak / our_peak)))

    groups = GroupShape(scale=scale)
    src = os.path.join(work, "groups.toml")
    conf = os.path.join(work, "groups.conf")
    binary = os.path.join(work, "groups.bin")
    write_group_source(groups, src)
    write_group_policy_conf(groups, conf)
    ours_g, our_peak_g = measure([tavril, "compile", src, "-o", binary])
    file_mb = megabytes(binary)
    theirs_g, their_peak_g = measure(
        ["checkpolicy", "-o", os.path.join(work, "groups.sepol"), conf])
    rows.append(("tavril compile, groups over groups, on %d cores: %d types, %d groups, %d allows "
                 "(%.1f MB source, %.1f MB file)" % (len(cores), groups.types, len(groups.groups),
                                                     groups.allows, megabytes(src), file_mb),
                 ours_g, our_peak_g,
                 "peak %.2f times the file" % times_the_file(our_peak_g, binary)))
    rows.append(("checkpolicy, the same as policy.conf (%.1f MB, %.1f MB file)" % (
        megabytes(conf), megabytes(os.path.join(work, "groups.sepol"))), theirs_g, their_peak_g,
        "%.1f times our time" % (statistics.median(theirs_g) / statistics.median(ours_g))))

    lines = ["| toolchain | time (median) | time (min) | peak memory | note |",
             "|---|---|---|---|---|"]
    for label, secs, kb, note in rows:
        lines.append("| %s | %.2f s | %.2f s | %.0f MB | %s |" % (
            label, statistics.median(secs), min(secs), kb / 1024, note))
    lines.append("")
    lines.append("tavril compile, peak memory against source size: " + ", ".join(
        "%.1f MB source: %.0f MB (%.1f per MB)" % (mb, kb / 1024, kb / 1024 / mb)
        for mb, kb in memory))
    ratio = statistics.median(theirs) / statistics.median(ours)
    lines.append("toolchain target (tavril compile at least 10 times faster than checkpolicy): "
                 "%.1f times on %d cores (%.1f times on one), %s" % (
                     ratio, len(cores), statistics.median(theirs) / statistics.median(one),
                     "met" if ratio >= 10 else "missed"))
    ratio_g = statistics.median(theirs_g) / statistics.median(ours_g)
    peak_ratio = times_the_file(our_peak_g, binary)
    lines.append("groups-over-groups target (no slower than checkpolicy, peak memory at most "
                 "twice the file): %.2f times checkpolicy's speed, peak %.2f times the file, %s" % (
                     ratio_g, peak_ratio,
                     "met" if ratio_g >= 1 and peak_ratio <= 2 else "missed"))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(out, "toolchain.md"), "w") as f:
        f.write(text)
    shutil.rmtree(work)  # hundreds of megabytes of sources and outputs


if __name__ == "__main__":
    main()
