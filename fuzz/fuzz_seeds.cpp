// fuzz_seeds: writes the seed corpus of the fuzz targets.
//
//   fuzz_seeds DIR
//
// writes DIR/policy_fuzz/, DIR/class_fuzz/, DIR/entry_fuzz/, DIR/verify_fuzz/,
// DIR/source_fuzz/, DIR/scan_fuzz/, DIR/trace_fuzz/ and DIR/suggest_fuzz/
// (files are replaced, others left alone). The committed corpus under fuzz/corpus/
// is its output: rebuild it with `cmake --build BUILD --target fuzz-seeds`.
//
// Policy seeds are valid files from the policy writer in several shapes, and
// malformed ones assembled with FileBuilder: the faults the library must
// survive, each in a small file so that the fuzzer starts next to it. Every
// policy and class is built for policy id 5, the id the targets put in force.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "policy/model.h"
#include "policy/testing/random.h"
#include "policy/source.h"
#include "policy/source_map.h"
#include "policy/file_io.h"
#include "policy/testing/file_builder.h"
#include "policy/writer.h"
#include "trace_format.h"

namespace {

namespace fs = std::filesystem;
using namespace tavril::policy;

constexpr uint32_t kPolicyId = 5;
constexpr uint32_t kOtherPolicy = 7;
constexpr uint32_t kTagTmap = 0x50414D54u, kTagDrvt = 0x54565244u, kTagCidx = 0x58444943u;
constexpr uint32_t kTagUnknown = 0x44434241u;  // "ABCD"
constexpr uint32_t kTagNext = 0xFFFFFFFFu;

// Header offsets of a class blob, and where the writer puts its arrays.
constexpr size_t kClassTypesOffset = 20, kClassRangeOffset = 28, kClassHeader = 44;
constexpr size_t kTypeMapSortedOffset = 12;

enum Type : uint32_t { kInit, kShell, kSpoold, kUser, kAdmin, kQueuePublic, kQueuePrivate };

std::vector<std::string> types() {
    return {"init", "shell", "spoold", "user", "admin", "queue_public", "queue_private"};
}

std::map<uint32_t, std::vector<DerivedName>> derived() {
    return {
        {kInit, {{"run", kInit}, {"child", kShell}}},
        {kShell, {{"run", kShell}, {"child", kUser}, {"spooler", kSpoold}}},
        {kSpoold, {{"run", kSpoold}, {"child", kQueuePublic}, {"run", kAdmin}}},
    };
}

Class spool(const std::string &name = "spool") {
    Class c;
    c.name = name;
    c.class_id = 3;
    c.permissions = {{"submit", 0}, {"cancel", 1}, {"purge", 2}, {"inspect", kNoSlot}};
    c.types = {
        {kUser, {{{kQueuePublic, kQueuePublic}}, {{kQueuePublic, kQueuePublic}}, {}, {}}},
        {kAdmin,
         {{{kQueuePublic, kQueuePrivate}},
          {{kQueuePublic, kQueuePrivate}},
          {{kQueuePublic, kQueuePrivate}},
          {}}},
        {kSpoold, {{}, {}, {{0, 2}, {kQueuePublic, 65535}}, {}}},
    };
    return c;
}

Class file_class(const std::string &name = "file") {
    Class c;
    c.name = name;
    c.class_id = 7;
    c.permissions = {{"read", 0}, {"write", 1}, {"exec", kNoSlot}, {"read", 1}};
    c.types = {
        {kSpoold, {{{4, 5}}, {{4, 4}}, {}, {}}},
        {kUser, {{{4, 4}, {10, 20}}, {}, {}, {}}},
        {kUser, {{{0, 65535}}, {{0, 65535}}, {}, {}}},  // a second record of one sender type
    };
    return c;
}

Class net(const std::string &name = "net") {
    Class c;
    c.name = name;
    c.class_id = 9;
    c.permissions = {{"connect", 0}};
    c.types = {{kSpoold, {{{10, 20}, {30, 40}}}}, {kShell, {{{10, 20}, {5, 8}}}}};
    return c;
}

Policy base_policy() {
    Policy p;
    p.policy_id = kPolicyId;
    p.types = types();
    p.derived = derived();
    return p;
}

// ---- Writing

struct Seeds {
    fs::path dir;
    int written = 0;

    void put(const std::string &target, const std::string &name, const Bytes &bytes) {
        const fs::path to = dir / target;
        fs::create_directories(to);
        write_whole((to / name).string(), bytes);
        ++written;
        // verify_fuzz reads policy files too, and starts from the same ones;
        // scan_fuzz starts from the sources.
        if (target == "policy_fuzz") put("verify_fuzz", name, bytes);
        if (target == "source_fuzz") put("scan_fuzz", name, bytes);
    }
};

// ---- policy_fuzz: valid shapes

void valid_policies(Seeds &s) {
    Policy empty;
    empty.policy_id = kPolicyId;
    s.put("policy_fuzz", "valid-empty", write_policy(empty));

    Policy types_only = base_policy();
    types_only.derived.clear();
    s.put("policy_fuzz", "valid-types-only", write_policy(types_only, {.derive = false}));

    s.put("policy_fuzz", "valid-derived", write_policy(base_policy()));

    Policy one_class = base_policy();
    one_class.classes = {spool()};
    s.put("policy_fuzz", "valid-class-ranges", write_policy(one_class));

    Policy several = base_policy();
    Class other_policy = net("audit");
    other_policy.policy_id = kOtherPolicy;
    Class no_permissions;
    no_permissions.name = "c";
    several.classes = {spool(), file_class(), net(), other_policy, no_permissions};
    s.put("policy_fuzz", "valid-several-classes", write_policy(several));

    // Classes only: no type map, no derive blob.
    Policy classes_only = several;
    s.put("policy_fuzz", "valid-classes-only",
          write_policy(classes_only, {.type_map = false, .derive = false}));
}

// ---- policy_fuzz: malformed containers

void malformed_containers(Seeds &s) {
    s.put("policy_fuzz", "header-only", FileBuilder().build());

    FileBuilder magic;
    magic.magic = 0x52564154u ^ 0xFF;
    magic.add_blob(kTagTmap, encode_type_map(types()));
    s.put("policy_fuzz", "bad-magic", magic.build());

    FileBuilder version;
    version.version = 2;
    version.add_blob(kTagTmap, encode_type_map(types()));
    s.put("policy_fuzz", "bad-version", version.build());

    FileBuilder many;
    many.add_blob(kTagTmap, encode_type_map(types()));
    many.add_blob(kTagDrvt, encode_derive(kPolicyId, derived()));
    many.announced_count = 1000;
    s.put("policy_fuzz", "too-many-descriptors", many.build());

    FileBuilder truncated_table;
    truncated_table.add_blob(kTagTmap, encode_type_map(types()));
    truncated_table.announced_count = 0x80000001u;
    s.put("policy_fuzz", "huge-descriptor-count", truncated_table.build());

    FileBuilder past_eof;
    past_eof.add_raw_descriptor(kTagTmap, 0x100, 0xFFFFFFF0u);
    past_eof.add_blob(kTagDrvt, encode_derive(kPolicyId, derived()));
    past_eof.add_raw_descriptor(kTagCidx, 0xFFFFFFF0u, 0x20);
    s.put("policy_fuzz", "blobs-past-eof", past_eof.build());

    // The first of two type maps is malformed; the second is never used.
    FileBuilder dup;
    Bytes short_map = encode_type_map(types());
    short_map.resize(30);
    dup.add_blob(kTagTmap, short_map);
    dup.add_blob(kTagTmap, encode_type_map({"other"}));
    dup.add_blob(kTagDrvt, encode_derive(kPolicyId, derived()));
    dup.add_blob(kTagDrvt, encode_derive(kPolicyId, {}));
    s.put("policy_fuzz", "duplicate-tags", dup.build());

    FileBuilder unknown;
    unknown.add_blob(kTagUnknown, Bytes{1, 2, 3, 4, 5});
    unknown.add_raw_descriptor(kTagNext, 12, 12);
    unknown.add_raw_descriptor(0, 0, 0);
    unknown.add_blob(kTagTmap, encode_type_map(types()));
    s.put("policy_fuzz", "unknown-tags", unknown.build());

    FileBuilder empty_blobs;
    empty_blobs.add_blob(kTagTmap, {});
    empty_blobs.add_blob(kTagDrvt, {});
    empty_blobs.add_blob(kTagCidx, {});
    s.put("policy_fuzz", "empty-blobs", empty_blobs.build());
}

// ---- policy_fuzz: malformed blobs

void malformed_blobs(Seeds &s) {
    FileBuilder map;
    Bytes huge = encode_type_map(types());
    put_u32(huge, 4, 0x40000000u);  // type_count past the arrays
    map.add_blob(kTagTmap, huge);
    s.put("policy_fuzz", "type-map-count-too-large", map.build());

    FileBuilder unsorted;
    Bytes reversed = encode_type_map(types());
    const uint32_t sorted_at = get_u32(reversed, kTypeMapSortedOffset);
    const size_t n = types().size();
    for (size_t i = 0; i < n / 2; ++i) {
        const uint32_t a = get_u32(reversed, sorted_at + 4 * i);
        const uint32_t b = get_u32(reversed, sorted_at + 4 * (n - 1 - i));
        put_u32(reversed, sorted_at + 4 * i, b);
        put_u32(reversed, sorted_at + 4 * (n - 1 - i), a);
    }
    unsorted.add_blob(kTagTmap, reversed);
    unsorted.add_blob(kTagDrvt, encode_derive(kPolicyId, derived()));
    s.put("policy_fuzz", "type-map-unsorted", unsorted.build());

    FileBuilder bad_id;
    Bytes id_map = encode_type_map(types());
    put_u32(id_map, get_u32(id_map, kTypeMapSortedOffset), 7);  // an id past type_count
    bad_id.add_blob(kTagTmap, id_map);
    s.put("policy_fuzz", "type-map-id-out-of-range", bad_id.build());

    FileBuilder derive;
    Bytes mappings = encode_derive(kPolicyId, derived());
    put_u32(mappings, 32 + 12 + 4, 1000);  // second record's map_offset
    derive.add_blob(kTagTmap, encode_type_map(types()));
    derive.add_blob(kTagDrvt, mappings);
    s.put("policy_fuzz", "derive-mapping-outside", derive.build());

    FileBuilder derive_order;
    Bytes swapped = encode_derive(kPolicyId, derived());
    put_u32(swapped, 32, kSpoold);  // first record's source type, now out of order
    derive_order.add_blob(kTagTmap, encode_type_map(types()));
    derive_order.add_blob(kTagDrvt, swapped);
    s.put("policy_fuzz", "derive-unsorted", derive_order.build());

    FileBuilder index;
    Bytes entries = encode_custom_index(kPolicyId, {{"spool", 0, 0}, {"net", 0, 0}});
    put_u32(entries, 12, 0x15555556u);  // entry count past the blob
    index.add_blob(kTagCidx, entries);
    s.put("policy_fuzz", "index-count-too-large", index.build());
}

// ---- policy_fuzz: the custom index and class blobs

void index_files(Seeds &s) {
    // Duplicate names (the first wins), a name that differs in case only, a
    // class listed under a name it does not carry, entries past the end of
    // the file and over the header.
    FileBuilder f;
    f.add_blob(kTagTmap, encode_type_map(types()));
    const auto first = f.add_chunk(encode_class(spool(), kPolicyId));
    const auto second = f.add_chunk(encode_class(net("spool"), kPolicyId));
    const auto upper = f.add_chunk(encode_class(spool("Spool"), kPolicyId));
    const auto renamed = f.add_chunk(encode_class(file_class("elif"), kPolicyId));
    f.add_custom_index(kPolicyId, {{"spool", first},
                                   {"spool", second},
                                   {"Spool", upper},
                                   {"file", renamed},
                                   {"net", FileBuilder::Extent{0xFFFFFF00u, 0x100}},
                                   {"", FileBuilder::Extent{0, 12}}});
    s.put("policy_fuzz", "index-duplicate-and-case-names", f.build());

    // Class blobs that fail their check: a slot past permission_count, a rule
    // whose ranges leave the range array, a class name without its NUL.
    FileBuilder bad;
    Bytes slot = encode_class(net(), kPolicyId);
    put_u32(slot, kClassHeader + 4, 1);  // connect's slot, of 1
    Bytes ranges = encode_class(spool(), kPolicyId);
    const uint32_t types_at = get_u32(ranges, kClassTypesOffset);
    put_u16(ranges, types_at + 8 + 2, 500);  // first record's first rule: 500 ranges
    Bytes unterminated = encode_class(file_class(), kPolicyId);
    unterminated.pop_back();
    const auto a = bad.add_chunk(slot);
    const auto b = bad.add_chunk(ranges);
    const auto c = bad.add_chunk(unterminated);
    bad.add_custom_index(kPolicyId, {{"net", a}, {"spool", b}, {"file", c}});
    s.put("policy_fuzz", "class-blobs-malformed", bad.build());

    // A rule whose first range, range_offset + offset, wraps around 2^32:
    // taken modulo 2^32 it is range 0.
    FileBuilder wrap;
    Bytes wrapped = encode_class(net(), kPolicyId);
    const uint32_t record = get_u32(wrapped, kClassTypesOffset);
    put_u32(wrapped, record + 4, 0xFFFFFFFFu);
    put_u16(wrapped, record + 8, 1);
    const auto w = wrap.add_chunk(wrapped);
    wrap.add_custom_index(kPolicyId, {{"net", w}});
    s.put("policy_fuzz", "class-range-index-wraps", wrap.build());
}

// ---- class_fuzz: bare class blobs, their names at least 8 bytes long

void class_blobs(Seeds &s) {
    const auto put = [&s](const std::string &name, const Bytes &bytes) {
        s.put("class_fuzz", name, bytes);
    };
    put("spool", encode_class(spool("spool_queue"), kPolicyId));
    put("file", encode_class(file_class("file_access"), kPolicyId));
    put("net", encode_class(net("net_connect"), kPolicyId));

    Class many = spool("many_permissions");
    many.permissions.clear();
    for (uint32_t i = 0; i < 10; ++i)
        many.permissions.push_back({"perm" + std::to_string(i), i % 3 == 2 ? kNoSlot : i});
    many.types.clear();
    for (uint32_t t = 0; t < 6; ++t) {
        ClassType ct{t * 3, {}};
        for (uint32_t i = 0; i < 10; ++i)
            ct.rules.edit().push_back({{static_cast<uint16_t>(i), static_cast<uint16_t>(i + t)},
                                {static_cast<uint16_t>(100 + i), static_cast<uint16_t>(200)}});
        many.types.push_back(ct);
    }
    put("many-permissions", encode_class(many, kPolicyId));

    Class no_slots = spool("without_slots");
    for (Permission &p : no_slots.permissions) p.slot = kNoSlot;
    put("no-slots", encode_class(no_slots, kPolicyId));

    Class other = spool("other_policy");
    other.policy_id = kOtherPolicy;
    put("other-policy", encode_class(other, kPolicyId));

    Class no_permissions;
    no_permissions.name = "no_permissions";
    put("no-permissions", encode_class(no_permissions, kPolicyId));

    Class no_types = spool("without_types");
    no_types.types.clear();
    put("no-types", encode_class(no_types, kPolicyId));

    Bytes unsorted = encode_class(net("unsorted_types"), kPolicyId);
    const uint32_t types_at = get_u32(unsorted, kClassTypesOffset);
    put_u32(unsorted, types_at, 0xFFFFFFF0u);  // first record now above the second
    put("unsorted-types", unsorted);

    Bytes bad_slot = encode_class(net("slot_too_large"), kPolicyId);
    put_u32(bad_slot, kClassHeader + 4, 1);
    put("slot-too-large", bad_slot);

    Bytes outside = encode_class(spool("ranges_outside"), kPolicyId);
    put_u16(outside, get_u32(outside, kClassTypesOffset) + 8 + 2, 40);
    put("ranges-outside", outside);

    Bytes wrap = encode_class(net("range_index_wraps"), kPolicyId);
    const uint32_t record = get_u32(wrap, kClassTypesOffset);
    put_u32(wrap, record + 4, 0xFFFFFFFFu);
    put_u16(wrap, record + 8, 1);
    put("range-index-wraps", wrap);

    Bytes range_array_past = encode_class(net("range_array_past"), kPolicyId);
    put_u32(range_array_past, kClassRangeOffset, 0xFFFFFFFCu);
    put("range-array-past-end", range_array_past);

    Bytes mismatch = encode_class(spool("listed_elsewhere"), kPolicyId);
    mismatch[0] |= 0x80;  // the harness lists it under another name
    put("listed-under-another-name", mismatch);

    Bytes short_header = encode_class(spool("short_header"), kPolicyId);
    short_header.resize(40);
    put("short-header", short_header);
}

// ---- verify_fuzz: the compiler's layout of random models, groups included

void compiled_policies(Seeds &s) {
    for (const uint32_t seed : {1u, 2u, 3u, 5u, 8u})
        s.put("verify_fuzz", "compiled-" + std::to_string(seed),
              lay_out(random_policy(
                  seed, {.policy_id = kPolicyId, .class_prefix = "", .expressible = true})));
}

// Compiled from a source, with the source map the compiler writes (version 2)
// and with the older version 1 that files may still carry.
void mapped_policies(Seeds &s) {
    const std::string text = R"(policy_id = 5
types = ["init", "user", "queue", "printer"]
[groups]
jobs = ["queue", "printer"]
[class.spool_queue]
id = 3
permissions = ["submit", "cancel", "purge"]
[[class.spool_queue.allow]]
senders = ["user"]
permissions = ["submit", "cancel"]
objects = ["jobs"]
[[class.spool_queue.allow]]
senders = ["init", "user"]
permissions = ["purge"]
objects = ["queue..printer"]
)";
    const CompileResult r = compile_sources({{"a.toml", text}});
    if (!r.canonical) throw std::runtime_error("the mapped seed does not compile");
    for (const uint32_t version : {1u, 2u})
        s.put("verify_fuzz", "source-map-v" + std::to_string(version),
              encode_canonical(*r.canonical,
                               {{kSourceMapTag, encode_source_map(r.places, version)}}));
}

// Files one step from a bound, each with a class the harness renames: a
// rule slot equal to the permission count (the library rejects it), a rule
// whose last range lies one past the range array (inside the blob: only
// verify objects).
void boundary_policies(Seeds &s) {
    const auto with_class = [&s](const std::string &name, const Bytes &cls) {
        FileBuilder f;
        f.add_blob(kTagTmap, encode_type_map(types()));
        f.add_custom_index(kPolicyId, {{"spool_queue", f.add_chunk(cls)}});
        s.put("verify_fuzz", name, f.build());
    };
    Bytes slot = encode_class(spool("spool_queue"), kPolicyId);
    put_u32(slot, kClassHeader + 8 + 4, 4);  // cancel's slot, of 4
    with_class("slot-equals-count", slot);
    Bytes ranges = encode_class(spool("spool_queue"), kPolicyId);
    const uint32_t record = get_u32(ranges, kClassTypesOffset);
    const uint32_t range_count = get_u32(ranges, 32);
    // The first record (spoold) has two ranges in slot 2: now the last one
    // lies just past the array.
    put_u16(ranges, record + 8 + 2 * 4, static_cast<uint16_t>(range_count - 1));
    with_class("ranges-one-past", ranges);
}

// ---- source_fuzz: printed source of random models (within the fuzz stage's
// input size)

void source_texts(Seeds &s) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        const std::string text = print_source(
            random_policy(seed, {.policy_id = kPolicyId, .class_prefix = "", .expressible = true}));
        if (text.size() <= 4096)
            s.put("source_fuzz", "printed-" + std::to_string(seed),
                  Bytes(text.begin(), text.end()));
    }
    // Templates: one using another, string and list parameters, a group
    // that instances add to, braces escaped.
    const std::string templated = R"(policy_id = 1
types = ["init", "user"]
[groups]
all = []
[class.k]
id = 1
permissions = ["p", "q"]
[template.d]
params = ["n"]
list_params = ["to"]
types = ["{n}_t", "{{{n}}}"]
groups.all = ["{n}_t"]
derive.init."{n}" = "{n}_t"
[[template.d.class.k.allow]]
senders = ["{n}_t", "{to}"]
permissions = ["p", "q"]
objects = ["all", "{n}_t..{{{n}}}"]
[template.s]
params = ["m"]
[[template.s.use.d]]
n = "{m}a"
to = "user"
[[template.s.use.d]]
n = "{m}b"
to = ["init", "user"]
[[use.s]]
m = "x"
[[use.d]]
n = "y"
to = []
)";
    s.put("source_fuzz", "templates", Bytes(templated.begin(), templated.end()));
}

// ---- scan_fuzz: besides source_fuzz's seeds, TOML of every shape the
// scanner reads (source_scan.h), and of the shapes it leaves to toml++

void scan_texts(Seeds &s) {
    const std::pair<const char *, std::string> texts[] = {
        {"headers-and-arrays-of-tables",
         "[ a . b ]\nx = 1\n[a]\ny = 'z'\n[[c]]\n[c.d]\n[[c]]\n[[c.e]]\n[\"q k\".'l']\n"},
        {"values-of-every-kind",
         "a = [\n  1, # one\n  -2,\n  [+0, []],\n]\nb = {c = \"x\", d = [{}], e = {f = 9223372036854775807}}\n"
         "g = 'h # [i]'\n"},
        {"mistakes", "a = 1\na = 2\n[t]\n[t]\nx = [1]\n[[x]]\ny = 01\n"},
        {"beyond-the-scanner",
         "a.b = 1.5\nc = \"\\u00e9\\t\"\nd = '''\n[e]\n'''\nf = true\r\ng = 1979-05-27\nh = 0x1F\n"},
    };
    for (const auto &[name, text] : texts) s.put("scan_fuzz", name, Bytes(text.begin(), text.end()));
}

// ---- entry_fuzz: record size, flags, then records

void entry_inputs(Seeds &s) {
    const auto records = [](uint8_t size_choice, uint8_t flags, std::vector<uint32_t> keys,
                            size_t esize) {
        Bytes b{size_choice, flags};
        for (const uint32_t k : keys) {
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(k >> (8 * i)));
            for (size_t pad = 4; pad < esize; ++pad) b.push_back(static_cast<uint8_t>(0xA0 + pad));
        }
        return b;
    };
    s.put("entry_fuzz", "sorted-keys", records(0, 0, {1, 2, 0x80000000u, 0xFFFFFFFFu}, 4));
    s.put("entry_fuzz", "records-of-12-unaligned", records(8, 3, {7, 3, 9, 11, 0, 5, 100, 42}, 12));
    s.put("entry_fuzz", "duplicates", records(1, 0x10, {1, 1, 2, 6, 7, 2, 3, 3, 3}, 5));
    s.put("entry_fuzz", "unsorted", records(2, 0x08 | 5, {9, 1, 8, 2, 7, 3}, 6));
    s.put("entry_fuzz", "records-of-32", records(28, 1, {5, 4, 3, 2, 1}, 32));
    s.put("entry_fuzz", "crc-check-value", Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    s.put("entry_fuzz", "empty", Bytes{});
}

// ---- trace_fuzz: captures of lookups, checks and other events, whole and cut

void capture_inputs(Seeds &s) {
    namespace fmt = tavril::trace_format;
    Bytes header(fmt::kHeaderSize);
    fmt::encode_header(header.data());
    const auto with = [&](std::vector<std::pair<uint32_t, Bytes>> events) {
        Bytes out = header;
        uint8_t record[fmt::kRecordMax];
        uint64_t time = 1000;
        for (const auto &[event, data] : events) {
            const uint32_t cls = event >= 16 ? 0x77u : 0x2400u;
            const size_t n = fmt::encode_record(record, cls, event, 4321, time += 17, data.data(),
                                                data.size());
            out.insert(out.end(), record, record + n);
        }
        return out;
    };
    const auto words = [](std::vector<uint32_t> ws, const std::string &names = "") {
        Bytes b;
        for (const uint32_t w : ws)
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
        b.insert(b.end(), names.begin(), names.end());
        while (b.size() % 4) b.push_back(0);
        return b;
    };
    const Bytes lookup = words({4321, 0, 3, 1}, std::string("spool\0cancel\0", 13));
    const Bytes unresolved = words({4321, 38, 0xFFFFFFFFu, 0xFFFFFFFFu}, std::string("x\0y\0", 4));
    const Bytes refused = words({99, 4, 5, 3, 1, 1});
    const Bytes granted = words({99, 4, 6, 3, 1, 0});
    const Bytes all = with({{4, lookup}, {5, refused}, {4, unresolved}, {16, Bytes(5, 0xAB)},
                            {5, granted}});
    s.put("trace_fuzz", "header-only", header);
    s.put("trace_fuzz", "lookups-and-checks", all);
    s.put("trace_fuzz", "cut-in-last-record", Bytes(all.begin(), all.end() - 5));
    s.put("trace_fuzz", "check-of-20-bytes", with({{5, Bytes(refused.begin(), refused.end() - 4)}}));
    s.put("trace_fuzz", "largest-record", with({{16, Bytes(HOST_TRACE_MAX_RECORD, 1)}}));
    s.put("trace_fuzz", "empty", Bytes{});
}

// ---- suggest_fuzz: a source, a NUL, and a capture of refusals on its class

void suggest_inputs(Seeds &s) {
    namespace fmt = tavril::trace_format;
    const std::string source =
        "policy_id = 5\n"
        "types = [\"a\", \"b\", \"q1\", \"q2\"]\n"
        "[groups]\nab = [\"a\", \"b\"]\n"
        "[class.k]\nid = 3\npermissions = [\"p\", \"r\", \"x\"]\nno_rule = [\"x\"]\n"
        "[[class.k.allow]]\nsenders = [\"a\"]\npermissions = [\"p\"]\nobjects = [\"q1\"]\n"
        "[class.m]\nid = 4\npermissions = [\"p\"]\n"
        "allow = [{ senders = \"ab\", permissions = [\"p\"], objects = [\n  \"q1\", # one\n] }]\n";
    const CompileResult compiled = compile_sources({{"seed.toml", source}});
    if (!compiled.canonical) throw std::runtime_error("the suggest_fuzz seed source does not compile");
    const Policy &file = *compiled.canonical;
    Bytes out(fmt::kHeaderSize);
    fmt::encode_header(out.data());
    uint8_t record[fmt::kRecordMax];
    uint64_t time = 1000;
    const auto put = [&](uint32_t event, const Bytes &data) {
        const size_t n = fmt::encode_record(record, 0x2400u, event, 77, time += 13, data.data(), data.size());
        out.insert(out.end(), record, record + n);
    };
    const auto words = [](std::vector<uint32_t> ws, const std::string &names = "") {
        Bytes b;
        for (const uint32_t w : ws)
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
        b.insert(b.end(), names.begin(), names.end());
        while (b.size() % 4) b.push_back(0);
        return b;
    };
    struct Ask {
        std::string cls, perm;
        uint32_t sender, object;
    };
    const std::vector<Ask> asks = {{"k", "p", 1, 2}, {"k", "p", 0, 3}, {"k", "r", 0, 2}, {"m", "p", 0, 3},
                                   {"m", "p", 1, 3}, {"k", "x", 0, 2}, {"k", "p", 70000, 2}};
    for (const Ask &a : asks) {
        const Class *c = file.find_class(a.cls);
        const auto slot = file.resolve(a.cls, a.perm, 5);
        put(4, words({77, 0, c ? c->class_id : 0xFFFFFFFFu, slot ? *slot : 0xFFFFFFFFu},
                     a.cls + std::string(1, '\0') + a.perm + std::string(1, '\0')));
    }
    for (const Ask &a : asks) {
        const Class *c = file.find_class(a.cls);
        const auto slot = file.resolve(a.cls, a.perm, 5);
        if (c && slot) put(5, words({500, a.sender, a.object, c->class_id, *slot, 1}));
    }
    Bytes seed(source.begin(), source.end());
    seed.push_back(0);
    seed.insert(seed.end(), out.begin(), out.end());
    s.put("suggest_fuzz", "refusals-of-two-classes", seed);
    Bytes header_only(source.begin(), source.end());
    header_only.push_back(0);
    header_only.insert(header_only.end(), out.begin(), out.begin() + fmt::kHeaderSize);
    s.put("suggest_fuzz", "no-refusal", header_only);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    try {
        Seeds s{argv[1]};
        valid_policies(s);
        malformed_containers(s);
        malformed_blobs(s);
        index_files(s);
        class_blobs(s);
        compiled_policies(s);
        mapped_policies(s);
        boundary_policies(s);
        source_texts(s);
        scan_texts(s);
        entry_inputs(s);
        capture_inputs(s);
        suggest_inputs(s);
        std::printf("fuzz_seeds: wrote %d seeds under %s\n", s.written, argv[1]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
