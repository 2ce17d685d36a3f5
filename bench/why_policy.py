#!/usr/bin/env python3
"""A policy source of 4,000 types and 100,000 allows, for timing `tavril check`
with and without the source map (docs/performance.md, "Citing the allows").

Usage: bench/why_policy.py OUT.toml [TYPES] [ALLOWS]
"""
import random
import sys

out = sys.argv[1]
types = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
allows = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
rng = random.Random(17)
with open(out, "w") as f:
    f.write("policy_id = 3\n")
    f.write("types = [" + ", ".join(f'"t{i}"' for i in range(types)) + "]\n")
    f.write("[groups]\n")
    for g in range(40):
        members = sorted(rng.sample(range(types), 25))
        f.write(f"g{g} = [" + ", ".join(f'"t{m}"' for m in members) + "]\n")
    f.write('[class.c]\nid = 1\npermissions = ["p0", "p1", "p2", "p3"]\n')
    for _ in range(allows):
        sender = f'"g{rng.randrange(40)}"' if rng.random() < 0.1 else f'"t{rng.randrange(types)}"'
        low = rng.randrange(types - 50)
        f.write("[[class.c.allow]]\n")
        f.write(f"senders = [{sender}]\n")
        f.write(f'permissions = ["p{rng.randrange(4)}"]\n')
        f.write(f'objects = ["t{low}..t{low + rng.randrange(50)}"]\n')
