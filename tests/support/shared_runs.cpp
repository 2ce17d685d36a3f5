// shared_runs.cpp: policy files whose records share one stored name or run.
#include "support/shared_runs.h"

#include <tavril/tavril_file.h>

#include <algorithm>
#include <cstddef>

#include "policy/format.h"
#include "policy/testing/file_builder.h"
#include "policy/writer.h"

namespace tavril::test {

using namespace tavril::policy;

namespace {

// A string table of the given names, each with its NUL; offsets receives
// where each begins.
Bytes string_table(const std::vector<std::string> &names, std::vector<uint32_t> &offsets) {
    // Offsets count from the start of the table, not of the blob. For "ab" and "c" they are 0 and
    // 3, and the table is 5 bytes long. New offsets are added behind those already in the vector,
    // so callers pass an empty one.
    Bytes table;
    for (const std::string &n : names) {
        offsets.push_back(static_cast<uint32_t>(table.size()));
        table.insert(table.end(), n.begin(), n.end());
        table.push_back(0);
    }
    return table;
}

void append(Bytes &blob, const Bytes &tail) { blob.insert(blob.end(), tail.begin(), tail.end()); }

}  // namespace

// Names that ascend as their numbers do, so that a sorted array 0, 1, ...
// is in order: "t00000", "t00001", ...
std::vector<std::string> numbered(uint32_t count, char letter) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        std::string digits = std::to_string(i);
        // Number 42 becomes "t00042". The min keeps the unsigned subtraction from wrapping once a
        // number has more than five digits. From 100000 on the names no longer ascend, since
        // "t100000" sorts before "t99999".
        names.push_back(letter + std::string(5 - std::min<size_t>(5, digits.size()), '0') + digits);
    }
    return names;
}

// A type map of count types whose names are names[name_of(i)].
Bytes type_map(uint32_t count, const std::vector<std::string> &names,
               const std::function<size_t(uint32_t)> &name_of) {
    using H = tavril_tm_blob_t;
    std::vector<uint32_t> at;
    const Bytes strings = string_table(names, at);
    // Layout: header, one name offset per type, one sorted id per type, then the strings. With
    // three types the sorted ids begin 12 bytes after the name offsets and the strings 24 bytes
    // after them.
    const size_t names_at = sizeof(H);
    const size_t sorted_at = names_at + 4 * size_t{count};
    const size_t strings_at = sorted_at + 4 * size_t{count};
    // The buffer stops exactly at strings_at, so the append at the end puts the strings where
    // string_offset says they are. Header fields that are not set below stay zero.
    Bytes b(strings_at, 0);
    put_u32(b, offsetof(H, blob_type), TAVRIL_BLOB_TMAP);
    put_u32(b, offsetof(H, type_count), count);
    put_u32(b, offsetof(H, id_to_name_offset), static_cast<uint32_t>(names_at));
    put_u32(b, offsetof(H, sorted_id_offset), static_cast<uint32_t>(sorted_at));
    put_u32(b, offsetof(H, string_offset), static_cast<uint32_t>(strings_at));
    put_u32(b, offsetof(H, string_size), static_cast<uint32_t>(strings.size()));
    for (uint32_t i = 0; i < count; ++i) {
        // This is where names come to be shared: when name_of returns one index for several types,
        // their records hold the same offset and the string is stored once. The index must be
        // below names.size(), as the lookup is unchecked.
        put_u32(b, names_at + 4 * size_t{i}, at[name_of(i)]);
        // The sorted array is simply 0, 1, ..., which is name order only if the names chosen by
        // name_of do not descend as i grows. The names from numbered(), taken in order, meet this.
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
    // Layout: header, type records, mapping records, strings. Types and mappings are equal in
    // number, one mapping for each source type.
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
        // An index into the mapping records, not a byte offset: type t owns the single record t.
        // Mappings are therefore never shared here, only the strings they name.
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
    // Layout: header, group records, member ids, strings. The group names are all distinct here;
    // what groups can share is a run of members.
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
        // A first_of that returns 0 for each group makes them all share one run. Returning i *
        // run, with a member_total of count * run, gives each its own. The caller must keep
        // first_of(i) + run within member_total, because nothing here checks it.
        put_u32(b, record + offsetof(GroupRecord, first_member), first_of(i));
        put_u32(b, record + offsetof(GroupRecord, member_count), run);
    }
    // Member m holds id m, so a run starting at f lists the ids f to f + run - 1 in ascending
    // order.
    for (uint32_t m = 0; m < member_total; ++m) put_u32(b, members_at + kGroupMemberSize * m, m);
    append(b, strings);
    return b;
}

Bytes file_of(uint32_t tag, Bytes blob) {
    FileBuilder f;
    f.add_blob(tag, std::move(blob));
    return f.build();
}

}  // namespace tavril::test
