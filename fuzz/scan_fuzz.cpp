// scan_fuzz: the input is any text. Property: the reader's own scanner of
// plain TOML (lib/policy/source_scan.h) never crashes, never hangs, never
// reads outside the text and never leaks; wherever it gives a tree, toml++
// parses the text to the same tree (the same kinds, places of values and of
// keys, keys, strings and integers, entries and items in the same order:
// lib/policy/testing/source_trees.h); and wherever toml++ refuses the text,
// the scanner gives nothing; read in pieces (at every cut it may make), it
// gives what it gives whole. A text past the source limits
// (source_limits.h), which the reader refuses before either parser sees it,
// goes to the scanner alone: toml++ would recurse through it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "policy/testing/source_trees.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const tavril::policy::ScanVerdict v = tavril::policy::check_scan(text);
    FUZZ_CHECK(v.problem.empty(), "%s", v.problem.c_str());
    return 0;
}
