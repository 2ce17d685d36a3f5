// The compiler resolves a source's classes each on its own thread and joins
// what they give in class order. Its result must be the one of resolving
// them one by one (this process on one core): the same diagnostics in the
// same order, the same file, the same source map; where one class has an
// error, or the classes together pass the expansion limit, it resolves
// them one by one and must still give today's messages. And the threads
// that work at once are bounded by the address space left.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "policy/parallel.h"
#include "policy/source.h"
#include "policy/source_map.h"
#include "policy/writer.h"

namespace {

namespace policy = tavril::policy;

struct Compiled {
    std::string diagnostics;
    policy::Bytes file;  // with its source map
};

Compiled compile(const std::string &text, const policy::CompileOptions &options) {
    const policy::CompileResult r = policy::compile_sources({{"p.toml", text}}, options);
    Compiled out;
    for (const policy::Diagnostic &d : r.diagnostics)
        out.diagnostics += std::string(d.id) + " " + policy::render(d, r.sources, false);
    if (r.canonical)
        out.file = policy::encode_canonical(
            *r.canonical, {{policy::kSourceMapTag, policy::encode_source_map(r.places)}});
    return out;
}

// The compile of text on this process's cores, and again on one of them.
void expect_as_one_by_one(const std::string &text, const policy::CompileOptions &options = {}) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const Compiled at_once = compile(text, options);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const Compiled one_by_one = compile(text, options);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(at_once.diagnostics, one_by_one.diagnostics) << text;
    EXPECT_EQ(at_once.file, one_by_one.file) << text;
}

constexpr const char *kHead = R"(policy_id = 1
types = ["t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"]
[groups]
g0 = ["t0..t2"]
g1 = ["g0", "t5"]
)";

struct Case {
    const char *name;
    const char *classes;
};

const Case kCases[] = {
    {"warnings of every class kind", R"(
[class.a]
id = 1
permissions = ["p", "q", "unheld"]
[[class.a.allow]]
senders = ["g1"]
permissions = ["p"]
objects = ["t0..t3", "t2..t5", "t4"]
[[class.a.allow]]
senders = ["t0"]
permissions = ["p"]
objects = ["t1"]
[[class.a.allow]]
senders = []
permissions = ["q"]
objects = ["t1"]
[class.b]
id = 2
permissions = ["p", "a_permission_name_long_enough_that_with_its_class_name_a_lookup_event_cannot_hold_them_both_together_in_its_record"]
[[class.b.allow]]
senders = ["t3", "t4"]
permissions = ["p"]
objects = ["t0..t2", "t1..t3"]
[[class.b.allow]]
senders = ["t3"]
permissions = ["p"]
objects = ["t2"]
)"},
    {"an error in one class, suggestions in two", R"(
[class.a]
id = 1
permissions = ["read", "write"]
[[class.a.allow]]
senders = ["t00"]
permissions = ["raed"]
objects = ["t1"]
[class.b]
id = 2
permissions = ["read"]
[[class.b.allow]]
senders = ["g2"]
permissions = ["reed"]
objects = ["t1..t9x"]
[class.c]
id = 3
permissions = ["read"]
[[class.c.allow]]
senders = ["t1"]
permissions = ["read"]
objects = ["t2"]
)"},
    {"a misnamed class and a class without an id", R"(
[class.alpha]
id = 1
permissions = ["p"]
[[class.alpah.allow]]
senders = ["t1"]
permissions = ["p"]
objects = ["t2"]
[class.beta]
permissions = ["p"]
[[class.beta.allow]]
senders = ["t1"]
objects = ["t2"]
)"},
    {"templates instantiating allows in several classes", R"(
[class.a]
id = 1
permissions = ["p", "q"]
[class.b]
id = 2
permissions = ["p"]
[template.svc]
params = ["who"]
[[template.svc.class.a.allow]]
senders = ["{who}"]
permissions = ["p"]
objects = ["t0..t3", "t1"]
[[template.svc.class.b.allow]]
senders = ["{who}"]
permissions = ["p"]
objects = []
[[use.svc]]
who = "t4"
[[use.svc]]
who = "t5"
)"},
};

TEST(ClassesAtOnce, SameAsOneByOneForEachCase) {
    if (policy::usable_cores() < 2) GTEST_SKIP() << "one core: the classes are resolved one by one";
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        expect_as_one_by_one(std::string(kHead) + c.classes);
    }
}

// Each class within the expansion limit, the classes together past it: the
// limit is reported at the allow where one by one passes it.
TEST(ClassesAtOnce, ExpansionLimitPassedByTheClassesTogether) {
    if (policy::usable_cores() < 2) GTEST_SKIP() << "one core: the classes are resolved one by one";
    std::string text = kHead;
    for (int c = 0; c < 4; ++c) {
        const std::string name = "c" + std::to_string(c);
        text += "[class." + name + "]\nid = " + std::to_string(c + 1) + "\npermissions = [\"p\", \"q\"]\n";
        for (int a = 0; a < 3; ++a)
            text += "[[class." + name +
                    ".allow]]\nsenders = [\"g1\"]\npermissions = [\"p\", \"q\"]\nobjects = [\"t1\"]\n";
    }
    // g1 holds 4 types: each allow charges 8, each class 24, the four 96.
    policy::CompileOptions options;
    options.max_expansion = 80;
    const Compiled over = compile(text, options);
    EXPECT_NE(over.diagnostics.find("expansion-limit"), std::string::npos) << over.diagnostics;
    expect_as_one_by_one(text, options);
}

// Sources of several classes with the usual slips drawn at random.
std::string random_source(uint32_t seed) {
    std::mt19937 rng(seed);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const auto item = [&]() -> std::string {
        switch (pick(0, 9)) {
            case 0: return "\"g" + std::to_string(pick(0, 2)) + "\"";  // g2 is unknown
            case 1: return "\"t" + std::to_string(pick(0, 7)) + "..t" + std::to_string(pick(0, 7)) + "\"";
            case 2: return std::to_string(pick(0, 9));
            case 3: return pick(0, 5) == 0 ? "\"tt1\"" : "\"t3\"";
            default: return "\"t" + std::to_string(pick(0, 7)) + "\"";
        }
    };
    const auto list = [&](int most) {
        std::string s = "[";
        for (int k = pick(0, most); k > 0; --k) s += item() + (k > 1 ? ", " : "");
        return s + "]";
    };
    std::string s = kHead;
    const int classes = pick(2, 6);
    for (int c = 0; c < classes; ++c) {
        const std::string name = "c" + std::to_string(c);
        s += "[class." + name + "]\n";
        if (pick(0, 9) > 0) s += "id = " + std::to_string(c + 1) + "\n";
        s += "permissions = [\"p\", \"q\", \"r\"]\n";
        if (pick(0, 5) == 0) s += "no_rule = [\"r\"]\n";
        for (int a = pick(0, 5); a > 0; --a) {
            s += "[[class." + name + ".allow]]\nsenders = " + list(3) + "\n";
            s += "permissions = [" + std::string(pick(0, 6) == 0 ? "\"pq\"" : "\"p\"") +
                 (pick(0, 1) ? ", \"q\"" : "") + (pick(0, 8) == 0 ? ", \"r\"" : "") + "]\n";
            s += "objects = " + list(3) + "\n";
        }
        if (pick(0, 4) == 0)
            s += "[[class." + name + ".never]]\nsenders = " + list(2) +
                 "\npermissions = [\"p\"]\nobjects = " + list(2) + "\n";
    }
    return s;
}

TEST(ClassesAtOnce, SameAsOneByOneOnRandomSources) {
    if (policy::usable_cores() < 2) GTEST_SKIP() << "one core: the classes are resolved one by one";
    for (uint32_t seed = 0; seed < 300 && !testing::Test::HasFailure(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        expect_as_one_by_one(random_source(seed));
    }
}

// Under a limit on the address space each thread's stack and allocator
// arena count against, the threads are as many as a quarter of what is left
// holds (one at least), so that working at once never runs a compile out of
// address space where one thread would not.
TEST(UsableCores, BoundedByTheAddressSpaceLeft) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow takes terabytes of address space";
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizers' shadow takes terabytes of address space";
#endif
#endif
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &was), 0);
    const unsigned free_cores = policy::usable_cores();
    uint64_t pages = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    ASSERT_NE(statm, nullptr);
    ASSERT_EQ(std::fscanf(statm, "%" SCNu64, &pages), 1);
    std::fclose(statm);
    const uint64_t used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    constexpr uint64_t kThread = uint64_t{72} << 20;
    const auto with_room = [&](uint64_t room) {
        rlimit limit = was;
        limit.rlim_cur = used + room;
        EXPECT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
        const unsigned cores = policy::usable_cores();
        EXPECT_EQ(setrlimit(RLIMIT_AS, &was), 0);
        return cores;
    };
    EXPECT_EQ(with_room(kThread), 1u);
    EXPECT_EQ(with_room(4 * kThread), 1u);
    EXPECT_LE(with_room(4 * 2 * kThread + (kThread / 2)), std::min(free_cores, 2u));
    EXPECT_EQ(with_room(uint64_t{1} << 40), free_cores);
    EXPECT_EQ(policy::usable_cores(), free_cores);
}

}  // namespace
