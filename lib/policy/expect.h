// expect.h: policy tests. A test file (TOML) says what a policy must decide:
// [[expect]] a check granted or refused, [[expect_derive]] where a derived
// name leads (or that it leads nowhere), [[expect_reach]] whether some
// chain of derived names leads from one type to another. Reading resolves
// every name against the policy (an unknown one is an error with its
// place, never a failure); running asks a Decider, which the command backs
// with the library itself; coverage says which allows the expectations
// exercise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "allow_record.h"
#include "assertion.h"
#include "diagnostics.h"
#include "model.h"
#include "source.h"

namespace tavril::policy {

struct Expectation {
    enum class Kind { check, derive, reach };
    Kind kind = Kind::check;
    SourcePlace where;  // the table's header, in the test file's SourceSet
    std::string name;  // as given; empty: named by its question
    // check
    std::string class_name, permission;
    uint32_t sender = 0, object = 0;
    // derive and reach: the start; derive: the derived name
    uint32_t from = 0;
    std::string derived_name;
    // derive: the type expected (unset: none); reach: the end type
    std::optional<uint32_t> to;
    bool granted = false;  // check and reach: the result expected
};

struct TestFile {
    std::string path;
    std::vector<Expectation> expectations;  // in file order
    std::vector<Diagnostic> diagnostics;
    size_t errors = 0;
};

// Reads one test file (an id in sources) against the policy whose names it uses.
TestFile read_tests(const SourceSet &sources, uint32_t file, const Policy &policy);

// "spool submit: user on queue_public", "shell -child->", "user reaches admin".
std::string question_text(const Policy &policy, const Expectation &e);
// The name a report gives it: its own, else its question.
std::string expectation_title(const Policy &policy, const Expectation &e);

// Who decides: the command asks the library; tests may ask the model.
struct Decider {
    std::function<bool(const std::string &class_name, const std::string &permission,
                       uint32_t sender, uint32_t object)>
        check;
    // The type reached, or kNoType.
    std::function<uint32_t(uint32_t from, const std::string &name)> derive;
};

// The model's own answers under its own policy id.
Decider model_decider(const Policy &policy);

struct Outcome {
    bool passed = false;
    std::string expected;  // "granted", "refused", "user (3)", "none", ...
    std::string decided;
    std::string why;  // how the policy comes to its decision, in its names
};

// allows (places in sources): when known, a granted check's why names the
// allows that grant it.
Outcome run_expectation(const Policy &policy, const Decider &decider, const Expectation &e,
                        const std::vector<AllowRecord> *allows = nullptr,
                        const SourceSet *sources = nullptr);

// "FILE:LINE:COL" of a place in sources.
std::string place_text(const SourceSet &sources, const SourcePlace &at);

// What a coverage report counts: an allow of the source (with its place,
// CompileResult::allows), or a rule of a policy file's sender record (no place).
using Coverable = AllowRecord;

// The rules of a model's sender records (for a policy file without sources).
std::vector<Coverable> coverables_of(const Policy &policy);

// For each coverable, how many check expectations ask for a request it grants.
std::vector<size_t> coverage(const std::vector<Coverable> &items,
                             const std::vector<const Expectation *> &expectations);

}  // namespace tavril::policy
