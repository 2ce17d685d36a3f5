#!/usr/bin/env python3
"""check_schema.py SCHEMA TAVRIL SOURCE_DIR

docs/tavril-policy.schema.json against the language as the compiler reads it:
- every policy source the repository keeps as a file (examples/, the tests'
  fixtures) and every TOML example of docs/policy-language.md is valid;
- a table of sources with one fault each (an unknown key at the top level, in
  a class, in an allow, in an assertion; a value of the wrong shape) is
  invalid, at the path the fault is at, and `tavril compile` refuses it too,
  so that the schema never refuses less than the compiler on these;
- a table of small valid sources in every shape a value may take is valid,
  and those the compiler of this tree knows compile.
Exit 77 (skipped) when this Python has no tomllib.
"""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

try:
    import tomllib
except ImportError:
    print("skipped: this python3 has no tomllib")
    sys.exit(77)
import jsonschema

SCHEMA, TAVRIL, SOURCE_DIR = sys.argv[1:4]

# Policy test files hold expectations, not policy: they have their own form.
TEST_FILE_KEYS = {"expect", "expect_derive", "expect_reach"}

BASE = 'policy_id = 1\ntypes = ["a", "b", "c"]\n[class.k]\nid = 1\npermissions = ["p", "q"]\n'
ALLOW = '[[class.k.allow]]\nsenders = ["a"]\npermissions = ["p"]\nobjects = ["b"]\n'

# (what, source, path of the fault in the document). Every source here is
# BASE or BASE + ALLOW with one thing wrong.
BAD = [
    ("unknown key at the top level", "polcy_id = 1\n" + BASE, []),
    ("unknown key in a class", BASE.replace("\nid = 1\n", "\nid = 1\nperms = []\n"), ["class", "k"]),
    ("unknown key in an allow", BASE + ALLOW + 'sender = ["a"]\n', ["class", "k", "allow", 0]),
    ("unknown key in a range table",
     BASE + ALLOW.replace('["b"]', '[{ from = "b", to = "c", step = 1 }]'),
     ["class", "k", "allow", 0, "objects"]),
    ("range table without to", BASE + ALLOW.replace('["b"]', '[{ from = "b" }]'),
     ["class", "k", "allow", 0, "objects"]),
    ("unknown key in a never",
     BASE + ALLOW + '[[class.k.never]]\nsenders = ["a"]\npermissions = ["q"]\nobjects = ["c"]\n'
     'exempt = ["b"]\n', ["class", "k", "never", 0]),
    ("unknown key in a never_reach",
     BASE + '[[never_reach]]\nfrom = ["a"]\nto = ["b"]\nvia = ["run"]\n', ["never_reach", 0]),
    ("policy_id as a string", BASE.replace("policy_id = 1", 'policy_id = "1"'), ["policy_id"]),
    ("policy_id below 0", BASE.replace("policy_id = 1", "policy_id = -1"), ["policy_id"]),
    ("policy_id past 32 bits", BASE.replace("policy_id = 1", "policy_id = 4294967296"),
     ["policy_id"]),
    ("types as one string", BASE.replace('["a", "b", "c"]', '"a"'), ["types"]),
    ("a type name as an integer", BASE.replace('["a", "b", "c"]', '["a", 2, "c"]'),
     ["types", 1]),
    ("a name with a NUL byte", BASE.replace('"c"]', '"c\\u0000d"]'), ["types", 2]),
    ("first_type_id without types", "first_type_id = 3\n" + BASE.replace('types = ["a", "b", "c"]\n', ""),
     []),
    ("first_type_id as a float", "first_type_id = 1.5\n" + BASE, ["first_type_id"]),
    ("class id past 32 bits", BASE.replace("\nid = 1\n", "\nid = 4294967296\n"),
     ["class", "k", "id"]),
    ("class permissions as one string", BASE.replace('["p", "q"]', '"p"'),
     ["class", "k", "permissions"]),
    ("a permission given twice", BASE.replace('["p", "q"]', '["p", "p"]'),
     ["class", "k", "permissions"]),
    ("allow not an array of tables", BASE + "[class.k.allow]\nsenders = 1\n",
     ["class", "k", "allow"]),
    ("allow without objects", BASE + ALLOW.replace('objects = ["b"]\n', ""),
     ["class", "k", "allow", 0]),
    ("a range as a sender", BASE + ALLOW.replace('senders = ["a"]', 'senders = [{ from = 0, to = 1 }]'),
     ["class", "k", "allow", 0, "senders"]),
    ("an object id past 16 bits", BASE + ALLOW.replace('["b"]', "[70000]"),
     ["class", "k", "allow", 0, "objects"]),
    ("an object as a boolean", BASE + ALLOW.replace('["b"]', "true"),
     ["class", "k", "allow", 0, "objects"]),
    ("a derived name to a list", BASE + '[derive.a]\nrun = ["b"]\n', ["derive", "a", "run"]),
    ("derive of a type not a table", BASE + '[derive]\na = "b"\n', ["derive", "a"]),
    ("derive_id by a name", BASE + '[derive_id.a]\nrun = "b"\n', ["derive_id"]),
    ("a group as a table", BASE + '[groups]\ng = { a = 1 }\n', ["groups", "g"]),
    ("groups as an array", 'groups = ["a"]\n' + BASE, ["groups"]),
    ("unknown key in a template", BASE + '[template.t]\nx = 1\n', ["template", "t"]),
    ("a parameter with a brace", BASE + '[template.t]\nparams = ["{x}"]\n',
     ["template", "t", "params", 0]),
    ("an instance not a table", BASE + '[use]\nt = 1\n', ["use", "t"]),
]

# Valid sources in each shape a value may take. compiles: whether `tavril
# compile` of this tree must compile it (the assertions come with another
# change of the compiler; until then it is not asked).
GOOD = [
    ("single items instead of arrays",
     BASE + '[[class.k.allow]]\nsenders = "a"\npermissions = "p"\nobjects = "b"\n'
     '[groups]\ng = "a"\n', True),
    ("ids, ranges and range tables",
     BASE + '[groups]\ng = ["a", 1, "1..2", { from = "a", to = 2 }]\n'
     '[[class.k.allow]]\nsenders = ["g", 70000]\npermissions = ["p", "q"]\n'
     'objects = ["a..c", 2, { from = 0, to = "c" }, "g"]\n', True),
    ("derived names by name, group and id",
     BASE + '[groups]\ng = ["a", "b"]\n[derive.g]\nrun = "c"\n"print server" = 4294967295\n'
     '[derive_id.70000]\nchild = 2\n', True),
    ("modules' keys: first_type_id, a class's policy_id and no_rule",
     'first_type_id = 0\n' + BASE.replace("\nid = 1\n", "\nid = 1\npolicy_id = 9\nno_rule = [\"q\"]\n")
     + ALLOW, True),
    ("names with any character",
     'policy_id = 1\ntypes = ["a b", "\\"q\\"", "\\u00e9", "tab\\there"]\n'
     '[derive."a b"]\n"x y" = "\\u00e9"\n', True),
    ("templates and instances",
     BASE + '[template.t]\nparams = ["n"]\nlist_params = ["to"]\ntypes = ["{n}_t"]\n'
     'groups.all = ["{n}_t"]\n[[template.t.class.k.allow]]\nsenders = ["{n}_t"]\n'
     'permissions = ["p", "q"]\nobjects = ["{to}"]\n[template.u]\nparams = ["m"]\n'
     '[[template.u.use.t]]\nn = "{m}"\nto = "a"\n[[use.t]]\nn = "x"\nto = ["b", "c"]\n'
     '[[use.u]]\nm = "y"\n' + ALLOW.replace('["b"]', '["all"]'), True),
    ("assertions",
     BASE + ALLOW + '[[class.k.never]]\nsenders = ["b"]\npermissions = ["q"]\n'
     'objects = ["a..c", { from = 0, to = 1 }]\nexcept_senders = ["c"]\n'
     'except_objects = "a"\nreason = "only a"\n'
     '[[never_reach]]\nfrom = ["a"]\nto = "c"\nthrough = ["run"]\nreason = "why"\n'
     '[[never_reach]]\nfrom = 0\nto = [2]\n', True),
    ("assertions over ranges of senders and start types",
     BASE + ALLOW + '[[class.k.never]]\nsenders = ["b..c", { from = 1, to = 2 }]\n'
     'permissions = "p"\nobjects = "c"\n'
     '[[never_reach]]\nfrom = ["a..b"]\nto = [{ from = "c", to = "c" }]\n', True),
]


def is_test_file(doc):
    return bool(doc) and set(doc) <= TEST_FILE_KEYS


def toml_blocks(path):
    text = open(path, encoding="utf-8").read()
    return re.findall(r"^```toml\n(.*?)^```", text, re.S | re.M)


def compile_status(text):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "policy.toml")
        with open(src, "w", encoding="utf-8") as f:
            f.write(text)
        run = subprocess.run([TAVRIL, "compile", src, "-o", os.path.join(d, "out.bin")],
                             capture_output=True, text=True, env=dict(os.environ, NO_COLOR="1"))
        return run.returncode, run.stderr


def main():
    with open(SCHEMA, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    validator = jsonschema.Draft7Validator(schema)
    failures = []

    def invalid(doc):
        return sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path))

    # The files and the documentation's examples.
    files = sorted(glob.glob(os.path.join(SOURCE_DIR, "examples", "**", "*.toml"), recursive=True)
                   + glob.glob(os.path.join(SOURCE_DIR, "tests", "**", "*.toml"), recursive=True))
    sources = []
    for path in files:
        with open(path, "rb") as f:
            sources.append((os.path.relpath(path, SOURCE_DIR), f.read().decode("utf-8")))
    doc = os.path.join(SOURCE_DIR, "docs", "policy-language.md")
    for n, block in enumerate(toml_blocks(doc), 1):
        sources.append((f"docs/policy-language.md, TOML example {n}", block))
    checked = 0
    for name, text in sources:
        parsed = tomllib.loads(text)
        if is_test_file(parsed):
            continue
        checked += 1
        for e in invalid(parsed):
            failures.append(f"{name}: {list(e.absolute_path)}: {e.message}")
    if not any(name.startswith("examples") for name, _ in sources) or checked < 2:
        failures.append("found no example sources to check under " + SOURCE_DIR)

    for what, text, path in BAD:
        errors = invalid(tomllib.loads(text))
        if not errors:
            failures.append(f"{what}: the schema accepts it")
        elif not any(list(e.absolute_path) == path for e in errors):
            failures.append(f"{what}: expected an error at {path}, got "
                            + "; ".join(f"{list(e.absolute_path)}: {e.message}" for e in errors))
        code, err = compile_status(text)
        if code != 1:
            failures.append(f"{what}: tavril compile exits {code}, not 1:\n{err}")

    for what, text, compiles in GOOD:
        for e in invalid(tomllib.loads(text)):
            failures.append(f"{what}: {list(e.absolute_path)}: {e.message}")
        if compiles:
            code, err = compile_status(text)
            if code != 0:
                failures.append(f"{what}: tavril compile exits {code}:\n{err}")

    for f in failures:
        print(f)
    print(f"{len(sources)} sources and examples, {len(BAD)} bad and {len(GOOD)} good cases: "
          + ("all as expected" if not failures else f"{len(failures)} failures"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
