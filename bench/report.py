#!/usr/bin/env python3
"""report.py: the ratio table of a benchmark run.

Reads the JSON files that Google Benchmark wrote (one per stage of
scripts/bench.sh, every repetition kept) and prints a Markdown table: for
each measurement the median time of the library and of its baseline, the
ratio of the medians and the ratio of the minima, the target where there is
one, and then one summary line. Also writes the data of the size plot.

    report.py OUT_DIR RESULTS.json...
"""
import json
import math
import re
import os
import statistics
import sys
from collections import defaultdict


def load(paths):
    """Times (ns) and counters of every repetition, by benchmark run name."""
    runs = defaultdict(list)
    context = None
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        context = context or data.get("context")
        for b in data["benchmarks"]:
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            name = re.sub(r"/(iterations:\d+|repeats:\d+|manual_time)", "", b["run_name"])
            runs[name].append(
                {"time": b["real_time"] * scale, "ips": b.get("items_per_second"),
                 "counters": b})
    return runs, context


class Table:
    def __init__(self, runs):
        self.runs = runs
        self.rows = []
        self.targets = []  # (label, value, target text, met)

    def times(self, name):
        return [r["time"] for r in self.runs.get(name, [])]

    def pair(self, label, name, ours="tavril", base="baseline", target=None, note=""):
        """ours/base on time; target: the largest ratio that meets it."""
        a, b = self.times(f"{name}/{ours}"), self.times(f"{name}/{base}")
        if not a or not b:
            return
        med = statistics.median(a) / statistics.median(b)
        low = min(a) / min(b)
        self.add(label, statistics.median(a), statistics.median(b), base, med, low,
                 target and ("<= %.2f" % target), target and med <= target, note)

    def peer(self, label, name, target=None):
        """How many times slower the peer is than we are."""
        a, b = self.times(f"{name}/libsepol"), self.times(f"{name}/tavril")
        if not a or not b:
            return
        med = statistics.median(a) / statistics.median(b)
        low = min(a) / min(b)
        self.add(label, statistics.median(b), statistics.median(a), "libsepol", med, low,
                 target and (">= %d" % target), target and med >= target,
                 "libsepol time / ours")

    def scaling(self, label, name, threads=8, target=None):
        def ips(n):
            return [r["ips"] for r in self.runs.get(f"{name}/real_time/threads:{n}", [])
                    if r["ips"]]
        one, many = ips(1), ips(threads)
        if not one or not many:
            return
        med = statistics.median(many) / statistics.median(one)
        best = max(many) / max(one)
        steps = ", ".join("%d: %.2f" % (n, statistics.median(ips(n)) / statistics.median(one))
                          for n in (2, 4) if ips(n))
        self.add(label, 1e9 / statistics.median(many), 1e9 / statistics.median(one),
                 "1 thread", med, best, target and (">= %.1f" % target),
                 target and med >= target,
                 f"throughput on {threads} threads / on 1 ({steps}); times: ns per check, "
                 "all threads together")

    def memory(self, label, ours, peer=None, target=None):
        def kb(name):
            values = [r["counters"].get("rss_kb") for r in self.runs.get(name, [])]
            values = [v for v in values if v is not None]
            return statistics.median(values) if values else None
        a = kb(ours)
        if a is None:
            return
        b = kb(peer) if peer else None
        if b is None:
            self.rows.append((label, "%.1f MB" % (a / 1024), "", "", "", "", "", ""))
            return
        ratio = b / a
        self.rows.append((label, "%.1f MB" % (a / 1024), "%.1f MB" % (b / 1024), fmt_ratio(ratio),
                          "", target and (">= %d" % target) or "",
                          mark(target and ratio >= target), "libsepol / ours"))
        if target:
            self.targets.append((label, ratio, ">= %d" % target, ratio >= target))

    def add(self, label, ours, base, base_name, med, low, target, met, note):
        self.rows.append((label, fmt_ns(ours), f"{fmt_ns(base)} ({base_name})", fmt_ratio(med),
                          fmt_ratio(low), target or "", mark(met if target else None), note))
        if target:
            self.targets.append((label, med, target, met))

    def markdown(self):
        head = ("measurement", "tavril", "baseline", "ratio (median)", "ratio (min)",
                "target", "met", "note")
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines)

    def summary(self):
        met = sum(1 for t in self.targets if t[3])
        missed = [f"{label} {fmt_ratio(value)} (target {target})"
                  for label, value, target, ok in self.targets if not ok]
        text = f"summary: {met} of {len(self.targets)} targets met"
        return text + ("; missed: " + "; ".join(missed) if missed else "")


def mark(met):
    return "" if met is None else ("yes" if met else "**no**")


def fmt_ratio(r):
    return "%.3f" % r if r < 10 else "%.1f" % r


def fmt_ns(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e4:
        return "%.1f us" % (ns / 1e3)
    return "%.1f ns" % ns


def build(runs):
    t = Table(runs)
    for kind in ("granted", "refused"):
        t.pair(f"check, repeated query, {kind}, recording off",
               f"check/repeated/{kind}/trace:off", target=1.15)
    for kind in ("granted", "refused"):
        t.pair(f"check, random queries, {kind}, recording off",
               f"check/random/{kind}/trace:off", target=1.05)
    for q in ("repeated", "random"):
        for kind in ("granted", "refused"):
            t.pair(f"check, {q}, {kind}, recording on", f"check/{q}/{kind}/trace:on")
    for q in ("repeated", "random"):
        t.pair(f"check, {q}, granted, recording off, against the decision alone",
               f"check/{q}/granted/trace:off", base="decision-only",
               note="baseline without the host call")
    t.scaling("check on 8 threads, recording on", "threads/trace:on/tavril", target=6.4)
    t.scaling("baseline on 8 threads, recording on (same host call)", "threads/trace:on/baseline")
    t.scaling("check on 8 threads, recording off", "threads/trace:off/tavril")
    t.scaling("baseline on 8 threads, recording off", "threads/trace:off/baseline")
    t.pair("name to id, random names", "name-to-id/random", base="sorted-array", target=1.3)
    t.pair("name to id, random names", "name-to-id/random", base="unordered_map")
    t.pair("name to id, random names", "name-to-id/random", base="std::map")
    t.pair("id to name, random ids", "id-to-name/random", base="array")
    t.pair("id to name, random ids", "id-to-name/random", base="unordered_map")
    t.pair("id to name, random ids", "id-to-name/random", base="std::map")
    t.pair("permission lookup, cached class", "lookup/cached/trace:off")
    t.pair("open and close", "open-close", base="syscalls", target=1.2)
    t.pair("fresh process: open + first lookup (loads the class)", "cold/open+first-lookup",
           base="syscalls", note="probe per process")
    t.pair("fresh process: first lookup on an open handle", "cold/first-lookup", base="syscalls",
           note="probe per process")
    for q, kind in (("random", "mixed"), ("random", "granted"), ("random", "refused"),
                    ("repeated", "granted"), ("repeated", "refused")):
        t.peer(f"libsepol, {q} queries, {kind}", f"peer/{q}/{kind}",
               target=30 if (q, kind) == ("random", "mixed") else None)
    t.memory("resident memory, large policy open and in use", "memory/large-policy/tavril")
    t.memory("resident memory, peer's policy, against libsepol", "memory/peer-policy/tavril",
             "memory/peer-policy/libsepol", target=5)
    return t


def sweep_data(runs):
    """types ranges tavril_ns baseline_ns, one line per policy of the sweep."""
    points = defaultdict(dict)
    for name, reps in runs.items():
        parts = name.split("/")
        if parts[0] != "size" or len(parts) != 4:
            continue
        types, ranges = int(parts[1].split(":")[1]), int(parts[2].split(":")[1])
        points[(ranges, types)][parts[3]] = statistics.median(r["time"] for r in reps)
    lines, last = [], None
    for (ranges, types), sides in sorted(points.items()):
        if last is not None and ranges != last:
            lines += ["", ""]  # gnuplot data blocks, one per ranges count
        last = ranges
        lines.append("%d %d %.2f %.2f" % (types, ranges, sides.get("tavril", math.nan),
                                          sides.get("baseline", math.nan)))
    return "\n".join(lines) + "\n" if lines else ""


def main():
    out_dir, paths = sys.argv[1], sys.argv[2:]
    runs, context = load(paths)
    table = build(runs)
    text = table.markdown() + "\n\n" + table.summary() + "\n"
    with open(os.path.join(out_dir, "report.md"), "w") as f:
        f.write(text)
    data = sweep_data(runs)
    if data:
        with open(os.path.join(out_dir, "size.dat"), "w") as f:
            f.write(data)
    if context:
        print("machine: %d CPUs at %.0f MHz, load average %s" % (
            context.get("num_cpus", 0), context.get("mhz_per_cpu", 0),
            " ".join("%.2f" % x for x in context.get("load_avg", []))))
    print(text, end="")


if __name__ == "__main__":
    main()
