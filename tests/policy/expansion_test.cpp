// Tests of the reader's model budget: crafted files whose records share one
// long name or one run of members would make the reader's model (and so
// verify, show and type) many times larger than the file. read_policy and
// verify_policy must refuse each with a problem naming the blob and what it
// would spell out, before building it; the same shapes without sharing read
// clean, so the bound is the file's own size and not a fixed one.
#include <tavril/tavril_file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>

#include "policy/format.h"
#include "policy/reader.h"
#include "policy/verify.h"
#include "policy/writer.h"

namespace {

using namespace tavril::policy;

constexpr uint32_t kRecords = 20000;
constexpr size_t kLongName = 10 * 1024;

// A string table of the given names, each with its NUL; offsets receives
// where each begins.
Bytes string_table(const std::vector<std::string> &names, std::vector<uint32_t> &offsets) {
    Bytes table;
    for (const std::string &n : names) {
        offsets.push_back(static_cast<uint32_t>(table.size()));
        table.insert(table.end(), n.begin(), n.end());
        table.push_back(0);
    }
    return table;
}

// Names that ascend as their numbers do, so that a sorted array 0, 1, ...
// is in order: "t00000", "t00001", ...
std::vector<std::string> numbered(uint32_t count, char letter = 't') {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        std::string digits = std::to_string(i);
        names.push_back(letter + std::string(5 - std::min<size_t>(5, digits.size()), '0') + digits);
    }
    return names;
}

void append(Bytes &blob, const Bytes &tail) { blob.insert(blob.end(), tail.begin(), tail.end()); }

// A type map of count types whose names are names[name_of(i)].
Bytes type_map(uint32_t count, const std::vector<std::string> &names,
               const std::function<size_t(uint32_t)> &name_of) {
    using H = tavril_tm_blob_t;
    std::vector<uint32_t> at;
    const Bytes strings = string_table(names, at);
    const size_t names_at = sizeof(H);
    const size_t sorted_at = names_at + 4 * size_t{count};
    const size_t strings_at = sorted_at + 4 * size_t{count};
    Bytes b(strings_at, 0);
    put_u32(b, offsetof(H, blob_type), TAVRIL_BLOB_TMAP);
    put_u32(b, offsetof(H, type_count), count);
    put_u32(b, offsetof(H, id_to_name_offset), static_cast<uint32_t>(names_at));
    put_u32(b, offsetof(H, sorted_id_offset), static_cast<uint32_t>(sorted_at));
    put_u32(b, offsetof(H, string_offset), static_cast<uint32_t>(strings_at));
    put_u32(b, offsetof(H, string_size), static_cast<uint32_t>(strings.size()));
    for (uint32_t i = 0; i < count; ++i) {
        put_u32(b, names_at + 4 * size_t{i}, at[name_of(i)]);
        put_u32(b, sorted_at + 4 * size_t{i}, i);
    }
    append(b, strings);
    return b;
}

// A derive blob: source type t maps one name, mapping t, to type t; mapping
// t names names[name_of(t)].
Bytes derive_blob(uint32_t count, const std::vector<std::string> &names,
                  const std::function<size_t(uint32_t)> &name_of) {
    using H = tavril_derive_blob_t;
    std::vector<uint32_t> at;
    const Bytes strings = string_table(names, at);
    const size_t types_at = sizeof(H);
    const size_t mappings_at = types_at + sizeof(tavril_derive_type_t) * count;
    const size_t strings_at = mappings_at + sizeof(tavril_derive_mapping_t) * count;
    Bytes b(strings_at, 0);
    put_u32(b, offsetof(H, blob_type), TAVRIL_BLOB_DRVT);
    put_u32(b, offsetof(H, policy_id), 1);
    put_u32(b, offsetof(H, types_offset), static_cast<uint32_t>(types_at));
    put_u32(b, offsetof(H, type_count), count);
    put_u32(b, offsetof(H, mapping_offset), static_cast<uint32_t>(mappings_at));
    put_u32(b, offsetof(H, mapping_count), count);
    put_u32(b, offsetof(H, string_offset), static_cast<uint32_t>(strings_at));
    put_u32(b, offsetof(H, string_size), static_cast<uint32_t>(strings.size()));
    for (uint32_t t = 0; t < count; ++t) {
        const size_t record = types_at + sizeof(tavril_derive_type_t) * t;
        put_u32(b, record + offsetof(tavril_derive_type_t, type_id), t);
        put_u32(b, record + offsetof(tavril_derive_type_t, map_offset), t);
        put_u32(b, record + offsetof(tavril_derive_type_t, map_count), 1);
        const size_t mapping = mappings_at + sizeof(tavril_derive_mapping_t) * t;
        put_u32(b, mapping + offsetof(tavril_derive_mapping_t, str_offset), at[name_of(t)]);
        put_u32(b, mapping + offsetof(tavril_derive_mapping_t, derived_type_id), t);
    }
    append(b, strings);
    return b;
}

// A groups blob of count groups "g00000", ..., each with run members of the member
// array, the run starting at first_of(i); the array holds member_total ids.
Bytes groups_blob(uint32_t count, uint32_t run, uint32_t member_total,
                  const std::function<uint32_t(uint32_t)> &first_of) {
    const std::vector<std::string> names = numbered(count, 'g');
    std::vector<uint32_t> at;
    const Bytes strings = string_table(names, at);
    const size_t groups_at = kGroupsHeaderSize;
    const size_t members_at = groups_at + kGroupRecordSize * count;
    const size_t strings_at = members_at + kGroupMemberSize * member_total;
    Bytes b(strings_at, 0);
    put_u32(b, offsetof(GroupsBlob, blob_type), kGroupsTag);
    put_u32(b, offsetof(GroupsBlob, group_count), count);
    put_u32(b, offsetof(GroupsBlob, groups_offset), static_cast<uint32_t>(groups_at));
    put_u32(b, offsetof(GroupsBlob, members_offset), static_cast<uint32_t>(members_at));
    put_u32(b, offsetof(GroupsBlob, string_offset), static_cast<uint32_t>(strings_at));
    put_u32(b, offsetof(GroupsBlob, string_size), static_cast<uint32_t>(strings.size()));
    for (uint32_t i = 0; i < count; ++i) {
        const size_t record = groups_at + kGroupRecordSize * i;
        put_u32(b, record + offsetof(GroupRecord, name_offset), at[i]);
        put_u32(b, record + offsetof(GroupRecord, first_member), first_of(i));
        put_u32(b, record + offsetof(GroupRecord, member_count), run);
    }
    for (uint32_t m = 0; m < member_total; ++m) put_u32(b, members_at + kGroupMemberSize * m, m);
    append(b, strings);
    return b;
}

Bytes file_of(uint32_t tag, Bytes blob) {
    FileBuilder f;
    f.add_blob(tag, std::move(blob));
    return f.build();
}

struct ExpansionCase {
    const char *name;
    std::function<Bytes()> file;
    // The problem's blob and the bytes it says the records spell out; no
    // blob: the file reads without a problem.
    std::string blob;
    uint64_t spelled = 0;
};

void PrintTo(const ExpansionCase &c, std::ostream *os) { *os << c.name; }

class Expansion : public ::testing::TestWithParam<ExpansionCase> {};

const ExpansionCase kCases[] = {
    {"TypesShareOneLongName",
     [] {
         return file_of(TAVRIL_BLOB_TMAP, type_map(kRecords, {std::string(kLongName, 'n')},
                                                   [](uint32_t) { return 0; }));
     },
     "TMAP (blob 0)", uint64_t{kRecords} * kLongName},
    {"TypesWithTheirOwnNames",
     [] {
         return file_of(TAVRIL_BLOB_TMAP,
                        type_map(kRecords, numbered(kRecords), [](uint32_t i) { return i; }));
     }},
    {"MappingsShareOneLongName",
     [] {
         return file_of(TAVRIL_BLOB_DRVT, derive_blob(kRecords, {std::string(kLongName, 'd')},
                                                      [](uint32_t) { return 0; }));
     },
     "DRVT (blob 0)", uint64_t{kRecords} * kLongName},
    {"MappingsWithTheirOwnNames",
     [] {
         return file_of(TAVRIL_BLOB_DRVT,
                        derive_blob(kRecords, numbered(kRecords), [](uint32_t t) { return t; }));
     }},
    {"GroupsShareOneLongRun",
     [] {
         return file_of(kGroupsTag,
                        groups_blob(kRecords, kRecords, kRecords, [](uint32_t) { return 0; }));
     },
     "GRPS (blob 0)",
     [] {
         uint64_t names = 0;
         for (const std::string &n : numbered(kRecords, 'g')) names += n.size();
         return names + uint64_t{kRecords} * kRecords * kGroupMemberSize;
     }()},
    {"GroupsWithTheirOwnRuns",
     [] {
         return file_of(kGroupsTag, groups_blob(kRecords, 4, 4 * kRecords,
                                                [](uint32_t i) { return 4 * i; }));
     }},
};

bool is_refusal(const Problem &p, const ExpansionCase &c) {
    const std::string said = "the records spell out " + std::to_string(c.spelled) + " bytes";
    return p.severity == Severity::error && p.blob == c.blob && p.message.rfind(said, 0) == 0;
}

TEST_P(Expansion, SharingPastTheFilesBudgetIsRefusedBeforeTheModel) {
    const ExpansionCase &c = GetParam();
    const Bytes bytes = c.file();
    ASSERT_LT(bytes.size(), size_t{1} << 20) << "the reproducer itself stays small";
    const ReadResult r = read_policy(bytes);
    ASSERT_TRUE(r.policy.has_value());
    const std::vector<Problem> verified = verify_policy(bytes);
    if (c.blob.empty()) {
        EXPECT_FALSE(has_errors(r.problems)) << format_problem(r.problems.front());
        EXPECT_FALSE(has_errors(verified)) << format_problem(verified.front());
        EXPECT_EQ(r.policy->types.size() + r.policy->derived.size() + r.policy->groups.size(),
                  size_t{kRecords});
        return;
    }
    ASSERT_EQ(r.problems.size(), 1u) << format_problem(r.problems.front());
    EXPECT_TRUE(is_refusal(r.problems[0], c)) << format_problem(r.problems[0]);
    EXPECT_TRUE(r.policy->types.empty() && r.policy->derived.empty() && r.policy->groups.empty());
    EXPECT_TRUE(std::any_of(verified.begin(), verified.end(),
                            [&c](const Problem &p) { return is_refusal(p, c); }));
}

INSTANTIATE_TEST_SUITE_P(Rows, Expansion, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
