#!/usr/bin/env python3
"""templates.py: compiling a templated policy against the same policy written out.

    templates.py TAVRIL_COMMAND OUT_DIR [--instances N] [--runs R]

Writes two sources of one policy: N instances (default 1,000) of a daemon
template (three types, a group membership, two derived names and eight
allows), and the same policy written out by this script (not by `tavril
expand`). Checks that both compile to the same bytes, then times `tavril
compile` of each R times (default 5) and reports the medians, the minima and
the ratio of the medians. Writes OUT_DIR/templates.md.
"""
import os
import statistics
import subprocess
import sys
import time

HEAD = """policy_id = 1
types = ["init", "admin", "user"]

[groups]
staff = ["admin"]
daemons = []

[class.log]
id = 1
permissions = ["append", "read", "rotate", "truncate"]

[class.spool]
id = 2
permissions = ["submit", "cancel", "purge", "inspect"]

[class.signal]
id = 3
permissions = ["kill", "stop", "cont"]
"""

# (class, senders, permissions, objects) with N for the instance's name.
ALLOWS = [
    ("log", ["N_t"], ["append", "rotate"], ["N_log_t"]),
    ("log", ["staff"], ["read", "truncate"], ["N_log_t"]),
    ("spool", ["N_t"], ["submit", "cancel", "purge"], ["N_t"]),
    ("spool", ["user", "staff"], ["submit", "cancel"], ["N_t"]),
    ("spool", ["staff"], ["inspect", "purge"], ["N_t"]),
    ("signal", ["init"], ["kill", "stop", "cont"], ["N_t"]),
    ("signal", ["staff"], ["kill"], ["N_t", "N_exec_t"]),
    ("signal", ["N_t"], ["stop", "cont"], ["N_exec_t"]),
]


def strings(names, name):
    return ", ".join('"%s"' % n.replace("N_", name + "_") for n in names)


def templated(instances):
    out = [HEAD, """[template.daemon]
params = ["name"]
types = ["{name}_t", "{name}_exec_t", "{name}_log_t"]
groups.daemons = ["{name}_t"]
derive.init."{name}" = "{name}_t"
derive."{name}_exec_t".run = "{name}_t"
"""]
    for cls, senders, perms, objects in ALLOWS:
        out.append("[[template.daemon.class.%s.allow]]\nsenders = [%s]\npermissions = [%s]\n"
                   "objects = [%s]\n" % (cls, strings(senders, "{name}"), strings(perms, ""),
                                         strings(objects, "{name}")))
    for i in range(instances):
        out.append('[[use.daemon]]\nname = "d%d"\n' % i)
    return "".join(out)


def written(instances):
    names = ["d%d" % i for i in range(instances)]
    types = ", ".join('"%s_t", "%s_exec_t", "%s_log_t"' % (n, n, n) for n in names)
    out = [HEAD.replace('types = ["init", "admin", "user"]',
                        'types = ["init", "admin", "user", %s]' % types)
               .replace("daemons = []", "daemons = [%s]" % ", ".join('"%s_t"' % n for n in names))]
    out.append("[derive.init]\n" + "".join('%s = "%s_t"\n' % (n, n) for n in names))
    for n in names:
        out.append('[derive.%s_exec_t]\nrun = "%s_t"\n' % (n, n))
    for n in names:
        for cls, senders, perms, objects in ALLOWS:
            out.append("[[class.%s.allow]]\nsenders = [%s]\npermissions = [%s]\nobjects = [%s]\n"
                       % (cls, strings(senders, n), strings(perms, ""), strings(objects, n)))
    return "".join(out)


def compile_time(tavril, source, output):
    start = time.perf_counter()
    subprocess.run([tavril, "compile", source, "-o", output], check=True,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    tavril, out_dir = args[0], args[1]
    instances = int(args[args.index("--instances") + 1]) if "--instances" in args else 1000
    runs = int(args[args.index("--runs") + 1]) if "--runs" in args else 5
    os.makedirs(out_dir, exist_ok=True)
    paths = {}
    for kind, text in (("templated", templated(instances)), ("written", written(instances))):
        paths[kind] = os.path.join(out_dir, "templates-%s.toml" % kind)
        with open(paths[kind], "w") as f:
            f.write(text)
    outputs = {k: p[:-5] + ".bin" for k, p in paths.items()}
    times = {k: [] for k in paths}
    for _ in range(runs):  # interleaved, so that a busy moment hits both
        for k in paths:
            times[k].append(compile_time(tavril, paths[k], outputs[k]))
    with open(outputs["templated"], "rb") as a, open(outputs["written"], "rb") as b:
        if a.read() != b.read():
            sys.exit("templates.py: the templated and the written-out policy differ")
    med = {k: statistics.median(v) for k, v in times.items()}
    sizes = {k: os.path.getsize(p) for k, p in paths.items()}
    lines = [
        "## Templates: %d instances of a daemon template (3 types, 8 allows each)" % instances,
        "",
        "| Source | Size | compile, median (min) of %d |" % runs,
        "|---|---|---|",
        "| templated | %d bytes | %.1f ms (%.1f ms) |" % (sizes["templated"], med["templated"] * 1e3,
                                                     min(times["templated"]) * 1e3),
        "| written out | %d bytes | %.1f ms (%.1f ms) |" % (sizes["written"], med["written"] * 1e3,
                                                       min(times["written"]) * 1e3),
        "",
        "Same bytes: yes. Ratio of the medians (templated / written out): %.2f."
        % (med["templated"] / med["written"]),
        "",
    ]
    with open(os.path.join(out_dir, "templates.md"), "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
