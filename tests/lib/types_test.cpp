// types_test.cpp: the type map (names and ids), derived-name resolution, the
// calling process's own type id and the policy id in force.
//
// Each case runs as a process of its own, so the library's cached own type id
// and once-fetched policy id start fresh in every TEST; scenarios that depend
// on them are written whole inside one TEST.
#include "support/support.h"

#include <unistd.h>

#include <array>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tavril::test {
namespace {

using policy::Bytes;
using policy::FileBuilder;

// What the library hands back instead of an id when a lookup fails. The derive blobs further down
// also use it as the type id of a record, so it is not purely an error value.
constexpr uint32_t kNoType = TAVRIL_NO_TYPE;

// Tags of blobs the library does not know; iteration still returns them.
constexpr uint32_t kTagXtra = 0x41525458u;  // "XTRA"
// The first letter sits in the lowest byte, so the word stored low byte first reads as text:
// 0x41525459 becomes 59 54 52 41, "YTRA".
constexpr uint32_t kTagYtra = 0x41525459u;  // "YTRA"
constexpr uint32_t kTagZtra = 0x4152545Au;  // "ZTRA"

using test::PrintTo;  // found by GoogleTest through argument-dependent lookup only

// Appends the four bytes low byte first, whatever the byte order of the machine: the cast keeps
// the low 8 bits after shifts of 0, 8, 16 and 24, so 0x40000000 becomes 00 00 00 40.
void append_u32(Bytes &bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// Copies exactly size() bytes: NULs inside the string are kept and no terminator is added. The
// cases with an unterminated last name depend on that.
void append_string(Bytes &bytes, const std::string &s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
}

// Builds a file holding this one blob and nothing else, so a lookup cannot be served from any
// other blob.
Bytes file_with_blob(uint32_t tag, Bytes blob) {
    FileBuilder file;
    file.add_blob(tag, std::move(blob));
    return file.build();
}

// Leaves everything but the type names at the default, for cases where only the map between names
// and ids matters. A name's position in the vector is its id.
policy::Policy types_only(std::vector<std::string> types) {
    policy::Policy p;
    p.types = std::move(types);
    return p;
}

// ---------------------------------------------------------------------------
// Hand-laid blobs, for maps whose order or bounds a correct writer never
// produces: header, then the arrays and the strings back to back, with every
// header word open to override.
// ---------------------------------------------------------------------------

struct RawTypeMap {
    // Indexed by type id. Each entry is counted from the start of the strings, not of the blob.
    std::vector<uint32_t> name_offsets;
    // Type ids listed in the order of their names, which is what a search by name steps through.
    std::vector<uint32_t> sorted;
    std::string strings;  // NUL bytes included as given
    // Header words to force. One left unset gets the true value from encode; the three offsets are
    // counted from the start of the blob.
    std::optional<uint32_t> type_count, names_at, sorted_at, strings_at;
};

// Reserves a zeroed header, appends the two arrays and the strings while noting where each begins,
// and fills in the header last, once the positions are known. An override changes only a header
// word, never the bytes laid down, so two maps with equally long arrays and strings encode to the
// same size. BadTypeMapTest relies on this when it rewrites a file in place.
Bytes encode(const RawTypeMap &m) {
    Bytes b(sizeof(tavril_tm_blob_t), 0);
    const auto names_at = static_cast<uint32_t>(b.size());
    for (uint32_t v : m.name_offsets) append_u32(b, v);
    const auto sorted_at = static_cast<uint32_t>(b.size());
    for (uint32_t v : m.sorted) append_u32(b, v);
    const auto strings_at = static_cast<uint32_t>(b.size());
    append_string(b, m.strings);
    policy::put_u32(b, offsetof(tavril_tm_blob_t, blob_type), TAVRIL_BLOB_TMAP);
    policy::put_u32(b, offsetof(tavril_tm_blob_t, type_count),
                    m.type_count.value_or(static_cast<uint32_t>(m.name_offsets.size())));
    policy::put_u32(b, offsetof(tavril_tm_blob_t, id_to_name_offset),
                    m.names_at.value_or(names_at));
    policy::put_u32(b, offsetof(tavril_tm_blob_t, sorted_id_offset),
                    m.sorted_at.value_or(sorted_at));
    policy::put_u32(b, offsetof(tavril_tm_blob_t, string_offset),
                    m.strings_at.value_or(strings_at));
    // Always the real length of the strings; this word has no override.
    policy::put_u32(b, offsetof(tavril_tm_blob_t, string_size),
                    static_cast<uint32_t>(m.strings.size()));
    return b;
}

// Says which mappings belong to a type. map_offset is an index into the mappings and not a byte
// offset: {2, 2, 2} gives type 2 the mappings 2 and 3.
struct RawRecord {
    uint32_t type_id, map_offset, map_count;
};
// One derived name and the type it leads to. str_offset counts from the start of the strings, and
// mappings may share a string.
struct RawMapping {
    uint32_t str_offset, derived_type_id;
};

// The derive blob's counterpart of RawTypeMap. The records used here are in ascending type id, and
// cases that add a record for type 0 insert it at the front to keep that order.
struct RawDerive {
    std::vector<RawRecord> records;
    std::vector<RawMapping> mappings;
    std::string strings;
    std::optional<uint32_t> types_at, type_count;
};

// Works like the type map's encode: zeroed header, then 12 bytes per record, 8 bytes per mapping
// and the strings, with the header filled in last. valid_raw_derive() thus takes 24 + 32 + 10 = 66
// bytes after the header. Again the overrides leave the size alone.
Bytes encode(const RawDerive &d) {
    Bytes b(sizeof(tavril_derive_blob_t), 0);
    const auto types_at = static_cast<uint32_t>(b.size());
    for (const RawRecord &r : d.records) {
        append_u32(b, r.type_id);
        append_u32(b, r.map_offset);
        append_u32(b, r.map_count);
    }
    const auto mappings_at = static_cast<uint32_t>(b.size());
    for (const RawMapping &m : d.mappings) {
        append_u32(b, m.str_offset);
        append_u32(b, m.derived_type_id);
    }
    const auto strings_at = static_cast<uint32_t>(b.size());
    append_string(b, d.strings);
    policy::put_u32(b, offsetof(tavril_derive_blob_t, blob_type), TAVRIL_BLOB_DRVT);
    // Fixed, so no RawDerive case varies it; rich_derived_policy() carries the same id.
    policy::put_u32(b, offsetof(tavril_derive_blob_t, policy_id), 5);
    policy::put_u32(b, offsetof(tavril_derive_blob_t, types_offset), d.types_at.value_or(types_at));
    policy::put_u32(b, offsetof(tavril_derive_blob_t, type_count),
                    d.type_count.value_or(static_cast<uint32_t>(d.records.size())));
    // The place and number of the mappings cannot be overridden. Cases that need a reference
    // outside them damage the offset or count in a record instead.
    policy::put_u32(b, offsetof(tavril_derive_blob_t, mapping_offset), mappings_at);
    policy::put_u32(b, offsetof(tavril_derive_blob_t, mapping_count),
                    static_cast<uint32_t>(d.mappings.size()));
    policy::put_u32(b, offsetof(tavril_derive_blob_t, string_offset), strings_at);
    policy::put_u32(b, offsetof(tavril_derive_blob_t, string_size),
                    static_cast<uint32_t>(d.strings.size()));
    return b;
}

// ===========================================================================
// Type map
// ===========================================================================

using TypeMapTest = PolicyTest;
using DerivedNameTest = PolicyTest;
using OwnTypeTest = PolicyTest;
using PolicyIdTest = PolicyTest;

// The policy stays at hand as the source of the expected answers: the position of a name in
// p.types is the id the file must give back, and the reverse.
TEST_F(TypeMapTest, TranslatesEveryTypeBothWays) {
    const policy::Policy p = sample_policy();
    const Handle h = open_handle(dir_.write("p.bin", policy::write_policy(p)));
    ASSERT_TRUE(h);
    for (uint32_t id = 0; id < p.types.size(); ++id) {
        EXPECT_EQ(tavril_get_type_id(h.get(), p.types[id].c_str()), id) << p.types[id];
        const char *name = tavril_get_type_name(h.get(), id);
        ASSERT_NE(name, nullptr) << id;
        EXPECT_STREQ(name, p.types[id].c_str());
    }
}

// No default handle is installed, so each call has to open the default policy file for itself. The
// failing lookup shows that its ENOTYPE is still in errno once the call has finished with that
// handle.
TEST_F(TypeMapTest, NullHandleLooksUpThroughTemporaryHandles) {
    dir_.write(kDefaultPolicy, policy::write_policy(sample_policy()));
    EXPECT_EQ(tavril_get_type_id(nullptr, "server"), 2u);
    EXPECT_EQ(tavril_get_type_id(nullptr, "log_t"), 5u);
    errno = 0;
    EXPECT_EQ(tavril_get_type_id(nullptr, "nosuch"), kNoType);
    EXPECT_EQ(errno, ENOTYPE);
}

// For each map: every name finds its id and every id its name; the names
// listed as absent, and the ids count and 0xFFFFFFFF, fail with ENOTYPE.
// Names are compared as unsigned bytes, exactly, shorter prefix first.
struct NameCase {
    const char *label;
    // A name's index is its id. The names within a case must differ, since the test expects each
    // to lead back to its own index.
    std::vector<std::string> types;
    // Near misses that must not be found: other letter case, cut or extended names, or the empty
    // name where the map has none.
    std::vector<std::string> absent;
};

// Most lists are deliberately not in name order, so that ids and search positions differ. In
// "prefixes" the sorted names are a, ab, abc, abcd, abd, b, which are the ids 1, 0, 2, 4, 5, 3. In
// "high_bytes" a signed comparison would go wrong: 0x80 is 128 unsigned and sorts after "a" (97),
// but -128 signed and would sort before it.
const NameCase kNameCases[] = {
    {"letter_case", {"init", "Shell", "server", "SERVER"}, {"Init", "INIT", "shell", "Server"}},
    {"high_bytes",
     {"a", "m", "z", "~", "caf\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\x80", "\xff\xfe", "zz", "\x7f"},
     {"\xc3\xa9", "\x81", "\xff", "caf\xc3", "cafe"}},
    {"prefixes", {"ab", "a", "abc", "b", "abcd", "abd"}, {"", "abcde", "aa", "abca", "ac"}},
    {"empty_name_present", {"x", "", "y"}, {" ", "\x01"}},
    {"empty_name_absent", {"x", "y", "z"}, {""}},
    {"single", {"only"}, {"onl", "only ", "", "p"}},
    {"no_types", {}, {"", "init", "a"}},
};

class TypeNameCompareTest : public PolicyTest, public ::testing::WithParamInterface<NameCase> {};

// Goes through the library's own writer, so sorting in the writer and searching in the library
// have to agree. SearchFollowsUnsignedByteOrder pins the order down without the writer.
TEST_P(TypeNameCompareTest, FindsExactlyTheNamesOfTheMap) {
    const NameCase &c = GetParam();
    const Handle h = open_handle(dir_.write("p.bin", policy::write_policy(types_only(c.types))));
    ASSERT_TRUE(h);
    const auto count = static_cast<uint32_t>(c.types.size());
    for (uint32_t id = 0; id < count; ++id) {
        EXPECT_EQ(tavril_get_type_id(h.get(), c.types[id].c_str()), id) << "id " << id;
        const char *name = tavril_get_type_name(h.get(), id);
        // Must stop the test here, because building a std::string from a null pointer is
        // undefined.
        ASSERT_NE(name, nullptr) << "id " << id;
        EXPECT_EQ(std::string(name), c.types[id]);
    }
    for (const std::string &name : c.absent) {
        errno = 0;
        EXPECT_EQ(tavril_get_type_id(h.get(), name.c_str()), kNoType) << "\"" << name << "\"";
        EXPECT_EQ(errno, ENOTYPE);
    }
    // count is the first id out of range. For the map without types these are 0, 1 and 0xFFFFFFFF,
    // so even id 0 has no name.
    for (uint32_t id : {count, count + 1, kNoType}) {
        errno = 0;
        EXPECT_EQ(tavril_get_type_name(h.get(), id), nullptr) << "id " << id;
        EXPECT_EQ(errno, ENOTYPE);
    }
}

INSTANTIATE_TEST_SUITE_P(Maps, TypeNameCompareTest, ::testing::ValuesIn(kNameCases), ByLabel());

// A map laid out by hand in the documented order (unsigned bytes, shorter
// prefix first), independent of how the writer sorts: a search that compares
// signed bytes or by length misses some of these names.
TEST_F(TypeMapTest, SearchFollowsUnsignedByteOrder) {
    // Already in search order, so each name's id, its position here and its place in the sorted
    // array are the same number.
    const std::vector<std::string> ordered = {"A", "Z",    "a",    "ab",       "abc",
                                              "z", "\x7f", "\x80", "\xc3\xa9", "\xff"};
    RawTypeMap m;
    for (uint32_t id = 0; id < ordered.size(); ++id) {
        // Taken before the name is appended, so it is where the name starts: "A" at 0, "Z" at 2,
        // "a" at 4, "ab" at 6, "abc" at 9, "z" at 13.
        m.name_offsets.push_back(static_cast<uint32_t>(m.strings.size()));
        m.sorted.push_back(id);
        m.strings += ordered[id];
        // Adding the std::string does not copy a terminator. Without this one the name would run
        // on into the next.
        m.strings += '\0';
    }
    const Handle h = open_handle(dir_.write("p.bin", file_with_blob(TAVRIL_BLOB_TMAP, encode(m))));
    ASSERT_TRUE(h);
    for (uint32_t id = 0; id < ordered.size(); ++id)
        EXPECT_EQ(tavril_get_type_id(h.get(), ordered[id].c_str()), id) << "id " << id;
}

// A missing type map is reported like a name that is not in it, and plain resolution goes through
// the same map. A missing derive blob behaves differently: NoDeriveBlobFailsDerivedLookupsOnly
// expects ENOENT to come through.
TEST_F(TypeMapTest, NoTypeMapIsENOTYPENotENOENT) {
    policy::WriteOptions options;
    options.type_map = false;
    const Handle h =
        open_handle(dir_.write("p.bin", policy::write_policy(sample_policy(), options)));
    ASSERT_TRUE(h);
    errno = 0;
    EXPECT_EQ(tavril_get_type_id(h.get(), "init"), kNoType);
    EXPECT_EQ(errno, ENOTYPE);
    errno = 0;
    EXPECT_EQ(tavril_get_type_name(h.get(), 0), nullptr);
    EXPECT_EQ(errno, ENOTYPE);
    errno = 0;
    EXPECT_EQ(tavril_resolve_name(h.get(), "init", TAVRIL_TYPE_NAME), kNoType);
    EXPECT_EQ(errno, ENOTYPE);
}

// There is neither a default handle nor a default file, so the error of the attempted open is the
// result, for plain, id and derived lookups alike.
TEST_F(TypeMapTest, NullHandleWithoutDefaultFileFailsWithTheOpenError) {
    errno = 0;
    EXPECT_EQ(tavril_get_type_id(nullptr, "init"), kNoType);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(tavril_get_type_name(nullptr, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(tavril_resolve_name(nullptr, "run", 0), kNoType);
    EXPECT_EQ(errno, ENOENT);
    // The derived lookup needs its handle before it asks for the own type, so a failed open costs
    // no query to the host.
    EXPECT_EQ(host_sim_own_type_queries(), 0u);
}

// After a failed default open a NULL handle means no handle at all: the
// default file is not opened although it exists, and every call reports why
// the default open failed, whatever errno held before.
TEST_F(TypeMapTest, DefaultFailedStateFailsWithTheOpensError) {
    // Present on purpose: if a NULL handle still fell back to opening this file, the lookups below
    // would succeed.
    dir_.write(kDefaultPolicy, policy::write_policy(sample_policy()));
    // Returns no handle, yet still changes what NULL means from here on and fixes the errno that
    // later calls report.
    ASSERT_EQ(tavril_open("missing.bin", TAVRIL_USE_AS_DEFAULT), nullptr);
    // A value unrelated to these calls, so the ENOENT checked next can only have been set by the
    // lookup itself.
    errno = EXDEV;
    EXPECT_EQ(tavril_get_type_id(nullptr, "init"), kNoType);
    EXPECT_EQ(errno, ENOENT);
    errno = ETXTBSY;
    EXPECT_EQ(tavril_get_type_name(nullptr, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(tavril_resolve_name(nullptr, "init", TAVRIL_TYPE_NAME), kNoType);
    EXPECT_EQ(errno, ENOENT);
    errno = ETXTBSY;
    EXPECT_EQ(tavril_resolve_name(nullptr, "run", 0), kNoType);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(host_sim_own_type_queries(), 0u);

    // A bad file instead: its EINVAL replaces the ENOENT of the first open.
    dir_.write("bad.bin", policy::Bytes(4, 0));
    // Four bytes cannot hold the 12 header bytes that MapIsLoadedOncePerHandle counts on, so this
    // open fails too, but with another error than a missing file.
    ASSERT_EQ(tavril_open("bad.bin", TAVRIL_USE_AS_DEFAULT), nullptr);
    errno = 0;
    EXPECT_EQ(tavril_get_type_id(nullptr, "init"), kNoType);
    EXPECT_EQ(errno, EINVAL);
}

// A name must outlive the call, so a temporary handle is refused even for a
// valid id; a default handle serves it, the same pointer every time.
TEST_F(TypeMapTest, TypeNameNeedsAHandleThatOutlivesTheCall) {
    dir_.write(kDefaultPolicy, policy::write_policy(sample_policy()));
    errno = 0;
    EXPECT_EQ(tavril_get_type_name(nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // From here a NULL handle means this open handle instead of a temporary one, so the same call
    // that was just refused can succeed.
    tavril_file_t *def = tavril_open(nullptr, TAVRIL_USE_AS_DEFAULT);
    ASSERT_NE(def, nullptr);
    const char *first = tavril_get_type_name(nullptr, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "shell");
    // Pointer equality, not just equal text: the name is lent from what the handle holds, whether
    // the handle is reached through NULL or passed directly.
    EXPECT_EQ(tavril_get_type_name(nullptr, 1), first);
    EXPECT_EQ(tavril_get_type_name(def, 1), first);
    // Ends the life of the default handle and with it that of "first", which must not be read
    // after this. NULL goes back to temporary handles, hence EINVAL again and not the error of a
    // failed default open.
    tavril_close(def);

    errno = 0;
    EXPECT_EQ(tavril_get_type_name(nullptr, 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(TypeMapTest, SameNamePointerOnEveryCall) {
    const Handle h = open_handle(dir_.write("p.bin", policy::write_policy(sample_policy())));
    ASSERT_TRUE(h);
    const char *first = tavril_get_type_name(h.get(), 4);
    ASSERT_NE(first, nullptr);
    // A lookup in between, by name this time, must neither reload nor move the map that the first
    // pointer leads into.
    EXPECT_EQ(tavril_get_type_id(h.get(), "client"), 3u);
    EXPECT_EQ(tavril_get_type_name(h.get(), 4), first);
}

// Once a handle has loaded the map, the file no longer matters to it: cut the
// blobs off on disk and the open handle still answers, while a new handle
// (and a temporary one) cannot load the map any more.
TEST_F(TypeMapTest, MapIsLoadedOncePerHandle) {
    const Bytes bytes = policy::write_policy(sample_policy());
    const std::string path = dir_.write(kDefaultPolicy, bytes);
    const Handle h = open_handle(path);
    ASSERT_TRUE(h);
    // This lookup is what loads the map into the handle. Without it the truncation below would
    // leave h as helpless as a fresh handle.
    ASSERT_EQ(tavril_get_type_id(h.get(), "shell"), 1u);

    // The word at byte 8 is the number of blobs. After the 12 header bytes come 12 bytes per
    // descriptor, so a file with three blobs would be cut to 48 bytes. The table survives and only
    // the blob contents go.
    const off_t header_and_table = 12 + 12 * off_t{policy::get_u32(bytes, 8)};
    ASSERT_EQ(truncate(path.c_str(), header_and_table), 0);

    // Names and ids not asked for before the cut, so the answers come from a map kept whole and
    // not from a remembered result.
    EXPECT_EQ(tavril_get_type_id(h.get(), "log_t"), 5u);
    const char *name = tavril_get_type_name(h.get(), 4);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "file_t");

    // Opening still works because header and table are intact; the failure shows only when a
    // lookup tries to load the map.
    const Handle fresh = open_handle(path);
    ASSERT_TRUE(fresh);
    errno = 0;
    EXPECT_EQ(tavril_get_type_id(fresh.get(), "shell"), kNoType);
    EXPECT_EQ(errno, ENOTYPE);
    errno = 0;
    EXPECT_EQ(tavril_get_type_id(nullptr, "shell"), kNoType);
    EXPECT_EQ(errno, ENOTYPE);
}

// Only the first "TMAP" descriptor is ever used.
TEST_F(TypeMapTest, SecondTypeMapIsIgnored) {
    FileBuilder file;
    file.add_blob(TAVRIL_BLOB_TMAP, policy::encode_type_map({"alpha", "beta"}));
    // Longer than the first map on purpose: id 2 exists only here ("epsilon"), so the id lookup
    // below would find a name if the two maps were merged or the last one won.
    file.add_blob(TAVRIL_BLOB_TMAP, policy::encode_type_map({"gamma", "delta", "epsilon"}));
    const Handle h = open_handle(dir_.write("p.bin", file.build()));
    ASSERT_TRUE(h);
    EXPECT_EQ(tavril_get_type_id(h.get(), "beta"), 1u);
    errno = 0;
    EXPECT_EQ(tavril_get_type_id(h.get(), "gamma"), kNoType);
    EXPECT_EQ(errno, ENOTYPE);
    errno = 0;
    EXPECT_EQ(tavril_get_type_name(h.get(), 2), nullptr);
    EXPECT_EQ(errno, ENOTYPE);
}

// ---------------------------------------------------------------------------
// Malformed type maps: refused with ENOTYPE, not kept, and loaded once the
// file is fixed in place.
// ---------------------------------------------------------------------------

// "alpha", "beta", "gamma" as ids 0, 1, 2.
RawTypeMap valid_raw_map() {
    RawTypeMap m;
    // Each name takes its length plus one NUL: 0, then 5 + 1 = 6, then 6 + 4 + 1 = 11, ending at
    // 11 + 5 + 1 = 17.
    m.name_offsets = {0, 6, 11};
    m.sorted = {0, 1, 2};
    // The length has to be given, because a std::string made from the literal alone would stop at
    // the first NUL and hold only "alpha".
    m.strings = std::string("alpha\0beta\0gamma\0", 17);
    return m;
}

struct BadMapCase {
    const char *label;
    RawTypeMap map;  // the same size as valid_raw_map()
};

// Each case starts from a fresh valid map and changes one thing, so a refusal can be put down to
// that change. A new case must change values and not lengths, or the size check in the test stops
// it.
std::vector<BadMapCase> bad_map_cases() {
    std::vector<BadMapCase> cases;
    const auto add = [&cases](const char *label, auto change) {
        RawTypeMap m = valid_raw_map();
        change(m);
        cases.push_back({label, m});
    };
    // Chosen to overflow: 0x40000000 entries of 4 bytes are 0x100000000 bytes, which is 0 in 32
    // bits, so a bounds check done in 32 bits would let it pass.
    add("count_beyond_arrays", [](RawTypeMap &m) { m.type_count = 0x40000000; });
    add("count_all_ones", [](RawTypeMap &m) { m.type_count = 0xFFFFFFFF; });
    // The offset itself still lies inside the blob. It is the 12 bytes for three entries, counted
    // from there, that do not fit.
    add("names_array_past_end", [](RawTypeMap &m) { m.names_at = 60; });
    // In 32 bits 0xFFFFFFF8 + 12 wraps round to 4, which looks like an end well inside the blob.
    add("names_offset_wraps", [](RawTypeMap &m) { m.names_at = 0xFFFFFFF8; });
    add("sorted_array_past_end", [](RawTypeMap &m) { m.sorted_at = 64; });
    // With three types the valid ids are 0 to 2, so 3 is the smallest bad value and catches a
    // comparison that is off by one.
    add("sorted_id_equals_count", [](RawTypeMap &m) { m.sorted = {0, 3, 1}; });
    add("sorted_id_all_ones", [](RawTypeMap &m) { m.sorted = {0xFFFFFFFF, 1, 2}; });
    // Only the name of id 2 is damaged, yet the test asks for "alpha": one bad entry condemns the
    // whole map.
    add("name_offset_past_end", [](RawTypeMap &m) { m.name_offsets = {0, 6, 100}; });
    // The offset of "gamma" stays valid, but the name now runs to the end of the strings without a
    // terminator.
    add("last_name_without_nul", [](RawTypeMap &m) { m.strings.back() = 'X'; });
    // 0xFFFFFFFF + 17 bytes of strings wraps to 16 in 32 bits, the same trap as for the names
    // array.
    add("strings_offset_past_end", [](RawTypeMap &m) { m.strings_at = 0xFFFFFFFF; });
    return cases;
}

class BadTypeMapTest : public PolicyTest, public ::testing::WithParamInterface<BadMapCase> {};

// The damaged map is refused when a lookup loads it and not when the file is opened, so the handle
// itself is valid. All three ways into the map must fail alike, and none may leave the handle with
// a half-accepted map.
TEST_P(BadTypeMapTest, RefusedWithENOTYPEAndRetried) {
    const Bytes bad = file_with_blob(TAVRIL_BLOB_TMAP, encode(GetParam().map));
    const Bytes good = file_with_blob(TAVRIL_BLOB_TMAP, encode(valid_raw_map()));
    // The open handle goes on to read the rewritten file, so the blob must keep its place and
    // length whatever the handle remembers of them from opening.
    ASSERT_EQ(bad.size(), good.size());
    const Handle h = open_handle(dir_.write("p.bin", bad));
    ASSERT_TRUE(h);

    errno = 0;
    EXPECT_EQ(tavril_get_type_id(h.get(), "alpha"), kNoType);
    EXPECT_EQ(errno, ENOTYPE);
    errno = 0;
    EXPECT_EQ(tavril_get_type_name(h.get(), 0), nullptr);
    EXPECT_EQ(errno, ENOTYPE);
    errno = 0;
    EXPECT_EQ(tavril_resolve_name(h.get(), "alpha", TAVRIL_TYPE_NAME), kNoType);
    EXPECT_EQ(errno, ENOTYPE);

    dir_.write("p.bin", good);  // same file, rewritten in place
    // The same handle, not reopened: the earlier refusals were not remembered, so this lookup
    // loads the map again and now accepts it.
    EXPECT_EQ(tavril_get_type_id(h.get(), "gamma"), 2u);
    const char *name = tavril_get_type_name(h.get(), 1);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "beta");
}

INSTANTIATE_TEST_SUITE_P(Maps, BadTypeMapTest, ::testing::ValuesIn(bad_map_cases()), ByLabel());

// ---------------------------------------------------------------------------
// Loading a blob leaves an iteration over the same handle where it was.
// ---------------------------------------------------------------------------

struct IterationCase {
    const char *label;
    bool with_blobs;  // false: the file lacks "TMAP" and "DRVT", so the search
                      // runs off the end
    void (*op)(tavril_file_t *h);
};

// The expected ids assume the sample policy and own type 1, which the test sets. The lambdas
// capture nothing, as they must to convert to a plain function pointer.
const IterationCase kIterationCases[] = {
    {"type_id", true, [](tavril_file_t *h) { EXPECT_EQ(tavril_get_type_id(h, "shell"), 1u); }},
    {"type_name", true,
     [](tavril_file_t *h) { EXPECT_STREQ(tavril_get_type_name(h, 2), "server"); }},
    {"plain_resolve", true,
     [](tavril_file_t *h) { EXPECT_EQ(tavril_resolve_name(h, "client", TAVRIL_TYPE_NAME), 3u); }},
    {"derived_resolve", true,
     [](tavril_file_t *h) { EXPECT_EQ(tavril_resolve_name(h, "run", 0), 2u); }},
    {"type_id_no_map", false,
     [](tavril_file_t *h) { EXPECT_EQ(tavril_get_type_id(h, "shell"), kNoType); }},
    {"derived_no_blob", false,
     [](tavril_file_t *h) { EXPECT_EQ(tavril_resolve_name(h, "run", 0), kNoType); }},
};

class IterationTest : public PolicyTest, public ::testing::WithParamInterface<IterationCase> {};

// Interleaves steps of an iteration with lookups that search the same table for a blob. If both
// shared one position, the next step would skip a blob or start again.
TEST_P(IterationTest, LookupDoesNotMoveTheIteration) {
    const IterationCase &c = GetParam();
    const policy::Policy p = sample_policy();
    FileBuilder file;
    // The order the iteration is expected to return, kept in step with the calls to add_blob.
    std::vector<uint32_t> tags = {kTagXtra, kTagYtra};
    file.add_blob(kTagXtra, Bytes{1, 2, 3});
    file.add_blob(kTagYtra, Bytes{4, 5});
    if (c.with_blobs) {
        // Placed behind two unknown blobs, so a lookup has to search past the point the iteration
        // has reached.
        file.add_blob(TAVRIL_BLOB_DRVT, policy::encode_derive(p.policy_id, p.derived));
        file.add_blob(TAVRIL_BLOB_TMAP, policy::encode_type_map(p.types));
        tags.push_back(TAVRIL_BLOB_DRVT);
        tags.push_back(TAVRIL_BLOB_TMAP);
    }
    // Gives the cases without the policy blobs a third entry, so their last step still has
    // something to return after a search that ran off the end.
    file.add_blob(kTagZtra, Bytes{6});
    tags.push_back(kTagZtra);
    const Handle h = open_handle(dir_.write("p.bin", file.build()));
    ASSERT_TRUE(h);
    host_sim_set_own_type(1);

    tavril_blob_t info{};
    ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &info, nullptr), 0);
    EXPECT_EQ(info.type, tags[0]);
    c.op(h.get());
    ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &info, nullptr), 0);
    EXPECT_EQ(info.type, tags[1]);
    // By now a successful first lookup has loaded its blob, so this repeats the check for a lookup
    // served from memory.
    c.op(h.get());
    ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &info, nullptr), 0);
    // The derive blob when the policy blobs are there, else "ZTRA". Iteration still returns the
    // derive blob even if the lookup has just loaded it.
    EXPECT_EQ(info.type, tags[2]);
}

INSTANTIATE_TEST_SUITE_P(Lookups, IterationTest, ::testing::ValuesIn(kIterationCases), ByLabel());

// ===========================================================================
// Derived names
// ===========================================================================

// types 0 init, 1 shell, 2 server, 3 client, 4 run, 5 x
// derived init: (none); shell: run 2, child 3, Run 4, run 5, "ré" 5;
//         server: run 3, child 1; client and x: no record
policy::Policy rich_derived_policy() {
    policy::Policy p;
    p.policy_id = 5;
    // One type is itself called "run", so the same word gives 4 as a plain name and 2 as shell's
    // derived name. A lookup that mixed up the two kinds would show.
    p.types = {"init", "shell", "server", "client", "run", "x"};
    // An entry with an empty list, as opposed to client and x, which have no entry at all. Both
    // must resolve to nothing.
    p.derived[0] = {};
    // "run" is listed twice with different targets; the first one counts, so the answer is 2 and
    // not 5.
    p.derived[1] = {{"run", 2}, {"child", 3}, {"Run", 4}, {"run", 5}, {"r\xc3\xa9", 5}};
    p.derived[2] = {{"run", 3}, {"child", 1}};
    return p;
}

struct ResolveCase {
    const char *label;
    bool sample;  // the sample policy, else rich_derived_policy()
    // What the simulated host reports. It matters only to derived lookups, whose answer depends on
    // who is asking.
    uint32_t own_type;
    const char *name;
    uint32_t flags;
    uint32_t expected;
};

// Only the TAVRIL_TYPE_NAME bit selects the kind of lookup: flags 2 lack it and are derived, flags
// 3 have it and are plain. Own type 9 lies above every record, so the search for it ends past the
// last one.
constexpr ResolveCase kResolveCases[] = {
    {"shell_run_first_of_duplicates", false, 1, "run", 0, 2},
    {"flags_2_is_derived", false, 1, "run", 2, 2},
    {"shell_child", false, 1, "child", 0, 3},
    {"case_is_exact", false, 1, "Run", 0, 4},
    {"upper_case_absent", false, 1, "RUN", 0, kNoType},
    {"prefix_absent", false, 1, "ru", 0, kNoType},
    {"longer_absent", false, 1, "runs", 0, kNoType},
    {"empty_absent", false, 1, "", 0, kNoType},
    {"high_bytes", false, 1, "r\xc3\xa9", 0, 5},
    {"type_name_is_not_derived", false, 1, "shell", 0, kNoType},
    {"plain_run_type", false, 1, "run", TAVRIL_TYPE_NAME, 4},
    {"flags_3_is_plain", false, 1, "run", 3, 4},
    {"plain_shell", false, 1, "shell", TAVRIL_TYPE_NAME, 1},
    {"plain_absent", false, 1, "nosuch", TAVRIL_TYPE_NAME, kNoType},
    {"server_run", false, 2, "run", 0, 3},
    {"server_child", false, 2, "child", 0, 1},
    {"server_lacks_Run", false, 2, "Run", 0, kNoType},
    {"no_mappings", false, 0, "run", 0, kNoType},
    {"no_record", false, 3, "run", 0, kNoType},
    {"no_record_above_all", false, 9, "child", 0, kNoType},
    {"sample_plain_run_absent", true, 1, "run", TAVRIL_TYPE_NAME, kNoType},
    {"sample_shell_run", true, 1, "run", 0, 2},
    {"sample_init_has_none", true, 0, "run", 0, kNoType},
};

class ResolveTest : public PolicyTest, public ::testing::WithParamInterface<ResolveCase> {};

// A plain lookup never asks the host; a derived one asks once, and the own
// type it learns is cached afterwards.
TEST_P(ResolveTest, ResolvesAsItsFlagsSay) {
    const ResolveCase &c = GetParam();
    const policy::Policy p = c.sample ? sample_policy() : rich_derived_policy();
    const Handle h = open_handle(dir_.write("p.bin", policy::write_policy(p)));
    ASSERT_TRUE(h);
    host_sim_set_own_type(c.own_type);
    const bool plain = (c.flags & TAVRIL_TYPE_NAME) != 0;

    errno = 0;
    EXPECT_EQ(tavril_resolve_name(h.get(), c.name, c.flags), c.expected);
    // A derived name that is not found gives kNoType as well, but its errno is deliberately not
    // pinned down here.
    if (plain && c.expected == kNoType) {
        EXPECT_EQ(errno, ENOTYPE);
    }
    EXPECT_EQ(host_sim_own_type_queries(), plain ? 0u : 1u);
    if (!plain) {
        // Answered from the cache that the derived lookup filled, which the unchanged query count
        // below confirms.
        EXPECT_EQ(tavril_type_id(), c.own_type);
        EXPECT_EQ(host_sim_own_type_queries(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ResolveTest, ::testing::ValuesIn(kResolveCases), ByLabel());

// Without a derive blob, derived lookups fail with the lookup's ENOENT and the
// host is not asked; plain lookups are unaffected.
TEST_F(DerivedNameTest, NoDeriveBlobFailsDerivedLookupsOnly) {
    policy::WriteOptions options;
    // The type map is still written, so the last lookup of this test can work.
    options.derive = false;
    const Handle h =
        open_handle(dir_.write("p.bin", policy::write_policy(sample_policy(), options)));
    ASSERT_TRUE(h);
    host_sim_set_own_type(1);
    // Twice, so that the second failure must report the same errno as the first and not something
    // left over from it.
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(tavril_resolve_name(h.get(), "run", 0), kNoType);
        EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(host_sim_own_type_queries(), 0u);
    EXPECT_EQ(tavril_resolve_name(h.get(), "shell", TAVRIL_TYPE_NAME), 1u);
}

// The own type can change between calls, so a derived lookup does not trust the cached one. The
// name that does not resolve costs a query too, giving three; the plain lookup adds none.
TEST_F(DerivedNameTest, EveryDerivedLookupAsksTheHost) {
    const Handle h = open_handle(dir_.write("p.bin", policy::write_policy(rich_derived_policy())));
    ASSERT_TRUE(h);
    host_sim_set_own_type(1);
    EXPECT_EQ(tavril_resolve_name(h.get(), "run", 0), 2u);
    EXPECT_EQ(tavril_resolve_name(h.get(), "child", 0), 3u);
    EXPECT_EQ(tavril_resolve_name(h.get(), "nosuch", 0), kNoType);
    EXPECT_EQ(host_sim_own_type_queries(), 3u);
    EXPECT_EQ(tavril_resolve_name(h.get(), "client", TAVRIL_TYPE_NAME), 3u);
    EXPECT_EQ(host_sim_own_type_queries(), 3u);

    // The process moves on; the next derived lookup follows it and leaves the
    // new type cached.
    host_sim_set_own_type(2);
    EXPECT_EQ(tavril_resolve_name(h.get(), "run", 0), 3u);
    EXPECT_EQ(tavril_resolve_name(h.get(), "child", 0), 1u);
    // Three from before plus one for each of the two lookups as server.
    EXPECT_EQ(host_sim_own_type_queries(), 5u);
    EXPECT_EQ(tavril_type_id(), 2u);
    EXPECT_EQ(host_sim_own_type_queries(), 5u);
}

// A derive blob with a record for 0xFFFFFFFF, the own type id of a process
// whose type was never learned.
Bytes derive_with_no_type_record() {
    RawDerive d;
    // One mapping for each record, at index 0, 1 and 2.
    d.records = {{1, 0, 1}, {2, 1, 1}, {kNoType, 2, 1}};
    // All three share the string at offset 0, "run", and differ only in the target. The result
    // therefore tells which record was used: 2 for type 1, 3 for type 2, 4 for the unknown type.
    d.mappings = {{0, 2}, {0, 3}, {0, 4}};
    d.strings = std::string("run\0", 4);
    return file_with_blob(TAVRIL_BLOB_DRVT, encode(d));
}

// The host would say 1, but the query fails and nothing is cached, so the lookup goes on with
// 0xFFFFFFFF as own type. It still searches the blob and finds that record's target, 4, instead of
// giving up.
TEST_F(DerivedNameTest, FailedOwnTypeQueryWithNothingCachedUsesNoType) {
    const Handle h = open_handle(dir_.write("p.bin", derive_with_no_type_record()));
    ASSERT_TRUE(h);
    host_sim_set_own_type(1);
    host_sim_fail_own_type_query(1);
    EXPECT_EQ(tavril_resolve_name(h.get(), "run", 0), 4u);
    EXPECT_EQ(host_sim_own_type_queries(), 1u);
}

TEST_F(DerivedNameTest, FailedOwnTypeQueryUsesTheCachedType) {
    const Handle h = open_handle(dir_.write("p.bin", derive_with_no_type_record()));
    ASSERT_TRUE(h);
    host_sim_set_own_type(1);
    // Fills the cache while the host still answers; this is the first of the two queries counted
    // below.
    ASSERT_EQ(tavril_type_id(), 1u);
    host_sim_set_own_type(2);
    host_sim_fail_own_type_query(1);
    EXPECT_EQ(tavril_resolve_name(h.get(), "run", 0),
              2u);  // shell's, not server's
    EXPECT_EQ(host_sim_own_type_queries(), 2u);
    // The failed query has not overwritten the cache with 2 or with no type.
    EXPECT_EQ(tavril_type_id(), 1u);
}

// ---------------------------------------------------------------------------
// Malformed derive blobs: EINVAL, the host not asked, retried once fixed.
// Mappings that no record references are never read and do not count.
// ---------------------------------------------------------------------------

// shell (1): run 2, child 3; server (2): run 3, child 1. "run" at 0, "child"
// at 4.
RawDerive valid_raw_derive() {
    RawDerive d;
    // The two ranges cover mappings 0 to 1 and 2 to 3, so each mapping belongs to exactly one
    // record.
    d.records = {{1, 0, 2}, {2, 2, 2}};
    d.mappings = {{0, 2}, {4, 3}, {0, 3}, {4, 1}};
    // "run" and its NUL take 4 bytes, "child" and its NUL 6, hence the length of 10 and the string
    // offsets 0 and 4.
    d.strings = std::string("run\0child\0", 10);
    return d;
}

struct BadDeriveCase {
    const char *label;
    RawDerive derive;  // the same size as valid_raw_derive()
};

// Built like bad_map_cases(): a valid blob with a single point damaged and its size unchanged. The
// test looks up "run" as shell, so cases that damage only server's part show that the whole blob
// is checked and not just the record in use.
std::vector<BadDeriveCase> bad_derive_cases() {
    std::vector<BadDeriveCase> cases;
    const auto add = [&cases](const char *label, auto change) {
        RawDerive d = valid_raw_derive();
        change(d);
        cases.push_back({label, d});
    };
    // 0x10000000 records of 12 bytes would need 0xC0000000 bytes.
    add("records_past_end", [](RawDerive &d) { d.type_count = 0x10000000; });
    add("records_offset_past_end", [](RawDerive &d) { d.types_at = 90; });
    // Two records take 24 bytes, and 0xFFFFFFF4 + 24 wraps to 12 in 32 bits.
    add("records_offset_wraps", [](RawDerive &d) { d.types_at = 0xFFFFFFF4; });
    // Server would own 4096 mappings starting at index 2, where the blob has four in all.
    add("mappings_past_end", [](RawDerive &d) { d.records[1].map_count = 0x1000; });
    // An index, so it is multiplied by the 8 bytes of a mapping: 0xFFFFFFF0 * 8 no longer fits in
    // 32 bits.
    add("map_offset_wraps", [](RawDerive &d) { d.records[1].map_offset = 0xFFFFFFF0; });
    add("mapping_name_past_end", [](RawDerive &d) { d.mappings[3].str_offset = 200; });
    add("mapping_name_without_nul", [](RawDerive &d) { d.strings.back() = 'X'; });
    // Server's range becomes mappings 1 to 3 and shares mapping 1 with shell. The broken mapping 3
    // must be caught although the ranges no longer follow one another neatly.
    add("overlapping_record_reaches_bad_mapping", [](RawDerive &d) {
        d.records[1] = {2, 1, 3};
        d.mappings[3].str_offset = 0xFFFFFF00;
    });
    add("bad_mapping_of_first_record", [](RawDerive &d) { d.mappings[1].str_offset = 0x8000; });
    return cases;
}

class BadDeriveTest : public PolicyTest, public ::testing::WithParamInterface<BadDeriveCase> {};

// Same scheme as for the type maps, except that a bad derive blob is reported as EINVAL and not
// turned into ENOTYPE.
TEST_P(BadDeriveTest, RefusedWithEINVALAndRetried) {
    const Bytes bad = file_with_blob(TAVRIL_BLOB_DRVT, encode(GetParam().derive));
    const Bytes good = file_with_blob(TAVRIL_BLOB_DRVT, encode(valid_raw_derive()));
    ASSERT_EQ(bad.size(), good.size());
    const Handle h = open_handle(dir_.write("p.bin", bad));
    ASSERT_TRUE(h);
    host_sim_set_own_type(1);

    // The second round shows that a refusal leaves nothing behind that a later lookup would take
    // for a loaded blob.
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(tavril_resolve_name(h.get(), "run", 0), kNoType);
        EXPECT_EQ(errno, EINVAL);
    }
    // The blob is checked before the own type is asked for, so a refused blob costs no query.
    EXPECT_EQ(host_sim_own_type_queries(), 0u);

    dir_.write("p.bin", good);  // same file, rewritten in place
    EXPECT_EQ(tavril_resolve_name(h.get(), "run", 0), 2u);
    // The first query of the whole test, made once the repaired blob was accepted.
    EXPECT_EQ(host_sim_own_type_queries(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Blobs, BadDeriveTest, ::testing::ValuesIn(bad_derive_cases()), ByLabel());

struct AcceptedDeriveCase {
    const char *label;
    RawDerive derive;
};

// The limits of the check above: damage that no record leads to must not make the blob unusable.
// Nothing is rewritten in place here, so a case may also change the size.
std::vector<AcceptedDeriveCase> accepted_derive_cases() {
    std::vector<AcceptedDeriveCase> cases;
    const auto add = [&cases](const char *label, auto change) {
        RawDerive d = valid_raw_derive();
        change(d);
        cases.push_back({label, d});
    };
    // The unchanged blob, to show that the expectations hold before anything is altered.
    add("valid", [](RawDerive &) {});
    add("bad_mapping_in_gap", [](RawDerive &d) {
        d.records[0].map_count = 1;  // shell: run only; mapping 1 is referenced by nobody
        d.mappings[1].str_offset = 0xFFFFFF00;
    });
    add("bad_mapping_after_all_records", [](RawDerive &d) {
        d.records[1].map_count = 1;  // server: run only
        d.mappings[3].str_offset = 0xFFFFFF00;
    });
    // With a count of 0 the offset is never followed, so even 0xFFFFFFF0 is acceptable.
    add("empty_record_with_wild_offset", [](RawDerive &d) {
        d.records.insert(d.records.begin(), RawRecord{0, 0xFFFFFFF0, 0});
    });
    // Its empty range starts at shell's first mapping. Own type 0 must still get nothing, where a
    // lookup that ignored the count would return 2.
    add("empty_record_before_mappings", [](RawDerive &d) {
        d.records.insert(d.records.begin(), RawRecord{0, 0, 0});  // would see "run" if read
    });
    return cases;
}

class AcceptedDeriveTest : public PolicyTest,
                           public ::testing::WithParamInterface<AcceptedDeriveCase> {};

TEST_P(AcceptedDeriveTest, ResolvesThroughReferencedMappings) {
    const Handle h = open_handle(
        dir_.write("p.bin", file_with_blob(TAVRIL_BLOB_DRVT, encode(GetParam().derive))));
    ASSERT_TRUE(h);
    struct Expect {
        uint32_t own;
        const char *name;
        uint32_t result;
    };
    // Only "run" is tried, because the mappings damaged in these cases are those for "child". Type
    // 0 has no record or an empty one, depending on the case, and type 3 has none; both give
    // kNoType.
    for (const Expect &e : {Expect{1, "run", 2}, Expect{2, "run", 3}, Expect{0, "run", kNoType},
                            Expect{3, "run", kNoType}}) {
        // Takes effect at once on the same handle, since a derived lookup asks the host again.
        host_sim_set_own_type(e.own);
        EXPECT_EQ(tavril_resolve_name(h.get(), e.name, 0), e.result) << "own type " << e.own;
    }
}

INSTANTIATE_TEST_SUITE_P(Blobs, AcceptedDeriveTest, ::testing::ValuesIn(accepted_derive_cases()),
                         ByLabel());

// ===========================================================================
// Own type id
// ===========================================================================

TEST_F(OwnTypeTest, OwnTypeAskedOnceThenCached) {
    host_sim_set_own_type(3);
    EXPECT_EQ(tavril_type_id(), 3u);
    EXPECT_EQ(host_sim_own_type_queries(), 1u);
    host_sim_set_own_type(4);  // changed behind the library's back
    EXPECT_EQ(tavril_type_id(), 3u);
    EXPECT_EQ(tavril_type_id(), 3u);
    EXPECT_EQ(host_sim_own_type_queries(), 1u);
}

// Only a successful answer is cached. While the query fails, each call asks again and returns no
// type; the first success, 6, ends the asking.
TEST_F(OwnTypeTest, FailedOwnTypeQueryIsAskedAgain) {
    host_sim_fail_own_type_query(1);
    EXPECT_EQ(tavril_type_id(), kNoType);
    EXPECT_EQ(host_sim_own_type_queries(), 1u);
    EXPECT_EQ(tavril_type_id(), kNoType);
    EXPECT_EQ(host_sim_own_type_queries(), 2u);
    host_sim_fail_own_type_query(0);
    host_sim_set_own_type(6);
    EXPECT_EQ(tavril_type_id(), 6u);
    EXPECT_EQ(host_sim_own_type_queries(), 3u);
    EXPECT_EQ(tavril_type_id(), 6u);
    EXPECT_EQ(host_sim_own_type_queries(), 3u);
}

// type_control_test.cpp has a RefreshCase and a kRefreshCases of its own with other members. The
// unnamed namespace keeps them apart, so these must stay inside it.
struct RefreshCase {
    const char *label;
    bool derived;  // a derived lookup; else tavril_transition_type(h, NULL,
                   // TAVRIL_TYPE_NAME)
    bool query_fails;
};

constexpr RefreshCase kRefreshCases[] = {
    {"derived_lookup", true, false},
    {"derived_lookup_query_fails", true, true},
    {"transition_refresh", false, false},
    {"transition_refresh_query_fails", false, true},
};

// Runs both operations that renew the cached own type, each with a host that answers and one that
// refuses.
class RefreshTest : public PolicyTest, public ::testing::WithParamInterface<RefreshCase> {};

// A refresh replaces the cached own type with the host's answer; a refresh
// whose query fails keeps the one cached before.
TEST_P(RefreshTest, RefreshReplacesTheCachedType) {
    const RefreshCase &c = GetParam();
    const Handle h = open_handle(dir_.write("p.bin", policy::write_policy(sample_policy())));
    ASSERT_TRUE(h);
    host_sim_set_own_type(1);
    ASSERT_EQ(tavril_type_id(), 1u);
    host_sim_set_own_type(2);
    host_sim_fail_own_type_query(c.query_fails ? 1 : 0);

    // Client (3) is expected whether or not the query succeeds, so this result does not tell which
    // own type was used. The query count and the cached id below do.
    if (c.derived)
        EXPECT_EQ(tavril_resolve_name(h.get(), "child", 0), 3u);
    else
        EXPECT_EQ(tavril_transition_type(h.get(), nullptr, TAVRIL_TYPE_NAME), 0);
    // One from filling the cache above and one from the refresh.
    EXPECT_EQ(host_sim_own_type_queries(), 2u);

    EXPECT_EQ(tavril_type_id(), c.query_fails ? 1u : 2u);
    EXPECT_EQ(host_sim_own_type_queries(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Refreshes, RefreshTest, ::testing::ValuesIn(kRefreshCases), ByLabel());

// ===========================================================================
// Policy id
// ===========================================================================

class PolicyIdReplyTest : public PolicyTest, public ::testing::WithParamInterface<uint32_t> {};

// Each call sends a request of its own and nothing is cached, unlike the policy id that permission
// lookups keep.
TEST_P(PolicyIdReplyTest, StoresTheReply) {
    host_sim_set_policy_id(GetParam());
    // Differs from every reply tested, so a reply of 0 is seen to be written and not merely left
    // over.
    uint32_t id = 0xDEADBEEF;
    EXPECT_EQ(tavril_get_policy_id(&id), 0);
    EXPECT_EQ(id, GetParam());
    EXPECT_EQ(host_sim_policy_requests(), 1u);
    EXPECT_EQ(tavril_get_policy_id(&id), 0);
    EXPECT_EQ(host_sim_policy_requests(), 2u);
}

// 0 and 0xFFFFFFFF are passed on like any other reply; neither is taken for a failure.
INSTANTIATE_TEST_SUITE_P(Replies, PolicyIdReplyTest, ::testing::Values(0u, 5u, 0xFFFFFFFFu));

class PolicyIdFailureTest : public PolicyTest, public ::testing::WithParamInterface<int> {};

TEST_P(PolicyIdFailureTest, FailedRequestLeavesTheIdAlone) {
    host_sim_set_policy_id(5);
    host_sim_fail_policy_request(GetParam());
    uint32_t id = 0xDEADBEEF;
    errno = 0;
    EXPECT_EQ(tavril_get_policy_id(&id), -1);
    EXPECT_EQ(errno, GetParam());
    // The caller's variable is written only on success, so a caller that ignores the result still
    // has its old value.
    EXPECT_EQ(id, 0xDEADBEEFu);
    EXPECT_EQ(host_sim_policy_requests(), 1u);
    // An injected failure stays in force until it is cleared with 0; after that the reply of 5 set
    // earlier comes through.
    host_sim_fail_policy_request(0);
    EXPECT_EQ(tavril_get_policy_id(&id), 0);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(host_sim_policy_requests(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Errors, PolicyIdFailureTest, ::testing::Values(EIO, EAGAIN, ETIMEDOUT));

// Permission lookups fetch the policy id once per process and never again,
// whatever the process manager says later.
TEST_F(PolicyIdTest, PermissionLookupsFetchThePolicyIdOnce) {
    const Handle h = open_handle(dir_.write("p.bin", policy::write_policy(sample_policy())));
    ASSERT_TRUE(h);
    host_sim_set_policy_id(5);
    EXPECT_NE(keep(tavril_get_permission(h.get(), "file", "read", TAVRIL_PERM_STRICT)), nullptr);
    EXPECT_NE(keep(tavril_get_permission(h.get(), "net", "connect", TAVRIL_PERM_STRICT)), nullptr);
    errno = 0;
    // A permission the policy lacks fails with ENOSYS, but this is settled with the id already
    // fetched and sends no request.
    EXPECT_EQ(keep(tavril_get_permission(h.get(), "file", "nosuch", TAVRIL_PERM_STRICT)), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(host_sim_policy_requests(), 1u);

    // Were the id fetched again, this 0 would make the strict lookup fail, as ReplyOfZeroIsKept
    // shows.
    host_sim_set_policy_id(0);
    EXPECT_NE(keep(tavril_get_permission(h.get(), "file", "write", TAVRIL_PERM_STRICT)), nullptr);
    EXPECT_EQ(host_sim_policy_requests(), 1u);
}

// A failed request says nothing about the policy, so it is not kept: each
// lookup asks again until one request succeeds, and then none asks again.
// Meanwhile lookups fail closed with the request's errno: strict ones give
// NULL, the others a permission that refuses every sender, root included.
TEST_F(PolicyIdTest, FailedPolicyIdFetchIsAskedAgainUntilOneSucceeds) {
    const Handle h = open_handle(dir_.write("p.bin", policy::write_policy(sample_policy())));
    ASSERT_TRUE(h);
    host_sim_set_policy_id(5);
    host_sim_fail_policy_request(EIO);
    errno = 0;
    EXPECT_EQ(keep(tavril_get_permission(h.get(), "file", "read", TAVRIL_PERM_STRICT)), nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(host_sim_policy_requests(), 1u) << "one request per lookup";

    // Another error than before, so the errno below must come from a new request and not from the
    // first failure.
    host_sim_fail_policy_request(EAGAIN);
    errno = 0;
    // Without the strict flag the caller gets an object even now, so the refusal has to show in
    // the check and not in a null pointer.
    const tavril_permission_t *fallback = keep(tavril_get_permission(h.get(), "file", "read", 0));
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(host_sim_policy_requests(), 2u);
    // The first number ties the effective user id to the sender below that carries the same number
    // as its second member: 21 is root, 22 an ordinary user.
    host_sim_set_sender_euid(21, 0);
    host_sim_set_sender_euid(22, 1000);
    const sender_info root{100, 21, 2};
    const sender_info user{101, 22, 2};
    EXPECT_EQ(tavril_check_permission(&root, 4, fallback), -1) << "no root grant while unknown";
    EXPECT_EQ(tavril_check_permission(&user, 4, fallback), -1);

    host_sim_fail_policy_request(0);
    errno = 0;
    // The first request that succeeds; the lookup works and leaves errno at 0.
    EXPECT_NE(keep(tavril_get_permission(h.get(), "file", "read", TAVRIL_PERM_STRICT)), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(host_sim_policy_requests(), 3u);

    // Both ways a further request could go wrong are armed, a failure and a reply of 0, so success
    // here means that no request was made.
    host_sim_fail_policy_request(EIO);
    host_sim_set_policy_id(0);
    EXPECT_NE(keep(tavril_get_permission(h.get(), "net", "connect", TAVRIL_PERM_STRICT)), nullptr);
    EXPECT_EQ(host_sim_policy_requests(), 3u) << "the answer is kept once one came";
}

// A reply of 0 is an answer: it is kept like any other.
TEST_F(PolicyIdTest, ReplyOfZeroIsKept) {
    // No policy id is set first: the simulated host replies 0 until told otherwise.
    const Handle h = open_handle(dir_.write("p.bin", policy::write_policy(sample_policy())));
    ASSERT_TRUE(h);
    errno = 0;
    EXPECT_EQ(keep(tavril_get_permission(h.get(), "file", "read", TAVRIL_PERM_STRICT)), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    // Too late for this process, which has already kept the 0; the next lookup still fails with
    // ENOTSUP.
    host_sim_set_policy_id(5);
    errno = 0;
    EXPECT_EQ(keep(tavril_get_permission(h.get(), "file", "read", TAVRIL_PERM_STRICT)), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(host_sim_policy_requests(), 1u);
}

// While requests fail, two threads looking up at once each ask at most once.
TEST_F(PolicyIdTest, ConcurrentLookupsWhileRequestsFailAskOncePerLookup) {
    const Handle h = open_handle(dir_.write("p.bin", policy::write_policy(sample_policy())));
    ASSERT_TRUE(h);
    host_sim_set_policy_id(5);
    host_sim_fail_policy_request(EIO);
    constexpr int kThreads = 2;
    // Holds each thread until both have arrived, so that the lookups overlap as far as possible.
    std::barrier start(kThreads);
    std::array<int, kThreads> errors{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it. The rest is captured by reference,
        // which holds because both threads are joined before those locals go away.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // errno belongs to each thread, so it has to be cleared and read inside the thread and
            // carried out through the array.
            errno = 0;
            const tavril_permission_t *p =
                keep(tavril_get_permission(h.get(), "file", "read", TAVRIL_PERM_STRICT));
            // Each thread writes only its own slot, so no lock is needed. -1 stands for an
            // unexpected success and cannot equal EIO.
            errors[t] = p ? -1 : errno;
        });
    }
    for (std::thread &thread : threads) thread.join();
    // Exactly two: neither thread retries within its lookup, and neither takes over the failure of
    // the other.
    EXPECT_EQ(host_sim_policy_requests(), 2u);
    EXPECT_EQ(errors[0], EIO);
    EXPECT_EQ(errors[1], EIO);
}

// The counterpart with a host that answers: one of the two first lookups sends the request and the
// other must use that reply instead of sending a second.
TEST_F(PolicyIdTest, ConcurrentFirstLookupsShareOneRequest) {
    const Handle h = open_handle(dir_.write("p.bin", policy::write_policy(sample_policy())));
    ASSERT_TRUE(h);
    host_sim_set_policy_id(5);
    constexpr int kThreads = 2;
    std::barrier start(kThreads);
    std::array<const tavril_permission_t *, kThreads> results{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // The threads ask for different permissions, so both lookups need the policy id and
            // neither result can stand in for the other.
            results[t] = keep(tavril_get_permission(
                h.get(), t == 0 ? "file" : "net", t == 0 ? "read" : "connect", TAVRIL_PERM_STRICT));
        });
    }
    // The results are read only after both joins, which makes what the threads wrote visible here.
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(host_sim_policy_requests(), 1u);
    EXPECT_NE(results[0], nullptr);  // resolved: both saw policy 5 in force
    EXPECT_NE(results[1], nullptr);
}

}  // namespace
}  // namespace tavril::test
