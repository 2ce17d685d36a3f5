// verify.cpp: the format's rules over a decoded file, beyond what loading
// needs. decode_file has already reported every blob the library cannot
// read or rejects; what follows is what a lookup would get silently wrong
// (errors) and what no lookup notices (warnings).
#include "verify.h"

#include "source_map.h"

#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace tavril::policy {

namespace {

// Takes 64 bits so that the offsets and products widened to uint64_t elsewhere print whole; 32-bit
// arguments widen on the way in.
std::string str(uint64_t n) { return std::to_string(n); }

// Holds two references and no other state, so building one per class blob costs nothing.
// check_head and check_tail run on the finished decode, while check_class runs from inside it, as
// each class blob is handed over. That works as long as the layout and the type map are filled in
// by then: without a type map, known_type accepts every id.
class Verifier {
public:
    // Judges the blobs of d as decoded so far; what it finds goes to problems.
    Verifier(const DecodedFile &d, std::vector<Diagnostic> &problems) : d_(d), problems_(problems) {}

    // The container (blob types: those of the class blobs decoded), the
    // type map, the derive blob and the custom index.
    void check_head(const std::vector<VerifiedClass> &classes) {
        // The container comes first so that, among findings at one offset, its own stay ahead of
        // the blobs'. The three blobs after it are optional and are skipped when the file decoded
        // without them.
        check_container(classes);
        if (d_.type_map) check_type_map(*d_.type_map);
        if (d_.derive) check_derive(*d_.derive);
        if (d_.index) check_index(*d_.index);
    }

    // One class blob, on its own (and the type map for its sender types).
    void check_class(const DecodedClass &c) {
        // The steps below share one list, used: the class name and the permission names add the
        // string table bytes they occupy, and check_unused_strings then reports what is left over.
        // It has to come after both, or bytes that hold names would be reported as unused.
        check_table(c);
        std::vector<std::pair<uint64_t, uint64_t>> used;
        if (c.own_name) check_name(c, "", *c.own_name, "class name", used);
        check_permissions(c, used);
        check_unused_strings(c, std::move(used));
        // Without the type records there is nothing more to judge, so this branch returns whether
        // or not it reports. It adds an error only for a class in which no permission has a slot;
        // where one has, the function ends silently.
        if (!c.types_inside) {
            if (std::none_of(c.permissions.begin(), c.permissions.end(),
                             [](const DecodedClass::Permission &p) { return p.slot != kNoSlot; }))
                add("file-bounds", Severity::error, c, "", blob_at(c) + 20,
                    "the type record array (" + str(c.type_count) + " records of " +
                        str((uint64_t{c.permission_count} + 2) * 4) + " bytes) runs past the blob");
            return;
        }
        // ranges_at is an offset in the file and size counts from the blob's start, so the blob's
        // offset is taken off before the two are compared. An array of zero ranges passes wherever
        // its offset points, as it occupies no bytes.
        const uint64_t size = d_.layout.blobs[c.place].size;
        const uint64_t ranges_offset = c.ranges_at - blob_at(c);
        if (c.range_count > 0 && ranges_offset + uint64_t{c.range_count} * 4 > size)
            add("file-bounds", Severity::error, c, "", blob_at(c) + 32,
                "the range array (" + str(c.range_count) + " × 4 bytes at offset " +
                    str(ranges_offset) + ") runs past the blob's " + str(size) + " bytes");
        check_types(c);
    }

    // Kept apart from check_head so that verify_file can put the class blobs' findings between the
    // two.
    void check_tail() {
        if (d_.groups) check_groups(*d_.groups);
    }

private:
    // For findings inside a decoded blob: looks up the blob's label by its place in the layout and
    // passes the rest on. As in the overload below, at is an offset from the start of the file,
    // not of the blob.
    void add(std::string_view id, Severity severity, const DecodedBlob &b, std::string record,
             uint64_t at, std::string message) {
        add(id, severity, d_.layout.blobs[b.place].label, std::move(record), at,
            std::move(message));
    }
    // For findings with no decoded blob at hand, such as those about a descriptor or about the
    // file as a whole. All findings of the class end up here, so each gets its place in the file,
    // which the final sort in verify_file orders by.
    void add(std::string_view id, Severity severity, const std::string &blob, std::string record,
             uint64_t at, std::string message) {
        problems_.push_back(
            file_problem(id, severity, {blob, std::move(record), at}, std::move(message)));
    }
    // Callers add a field's offset within the blob to this to get the place they report.
    uint64_t blob_at(const DecodedBlob &b) const { return d_.layout.blobs[b.place].offset; }

    // With no type map there is nothing to hold ids against, so each id counts as known and a file
    // without one gets no warning per id. With a map of 5 types, ids 0 to 4 are known and 5 is
    // not.
    bool known_type(uint32_t id) const { return !d_.type_map || id < d_.type_map->type_count; }

    // --- Container

    void check_container(const std::vector<VerifiedClass> &classes) {
        const std::vector<BlobPlace> &blobs = d_.layout.blobs;
        const std::set<std::pair<uint32_t, uint32_t>> listed = listed_extents();
        std::map<uint32_t, size_t> first;
        for (size_t i = 0; i < blobs.size(); ++i) {
            const BlobPlace &p = blobs[i];
            if (!p.descriptor) continue;
            // The file header takes 12 bytes and each descriptor 12 more, so descriptor 2 sits at
            // 12 + 2 * 12 = 36. Findings about a blob's listing point there rather than at the
            // blob.
            const uint64_t at = 12 + uint64_t{*p.descriptor} * 12;
            // Class blobs leave the loop here, before the duplicate test, because a file may hold
            // many of them. One counts as listed when an index entry gives the same offset and the
            // same size; an entry that agrees on the offset alone does not list it.
            if (p.tag == TAVRIL_BLOB_CUST) {
                if (!listed.count({p.offset, p.size}))
                    add("file-unused", Severity::warning, p.label, "", at,
                        "no custom index entry lists this class blob, so no lookup reaches it");
                continue;
            }
            if (!is_read_by_tag(p.tag)) {
                add("file-header", Severity::warning, p.label, "", at,
                    "the tag " + tag_name(p.tag) + " is unknown; the library ignores the blob");
                continue;
            }
            // emplace keeps the entry that is already there, so for a second, third or later blob
            // of a tag the iterator still leads to the first one, which the message names.
            const auto [it, fresh] = first.emplace(p.tag, i);
            if (!fresh)
                add("file-header", Severity::error, p.label, "", at,
                    "a second " + tag_name(p.tag) + " blob: only the first, " +
                        blobs[it->second].label + ", is ever read");
        }
        check_blob_types(classes);
        check_gaps();
    }

    // Class blobs are absent from this list because a lookup gets to them through the custom
    // index, not by tag; check_container deals with them before it asks.
    static bool is_read_by_tag(uint32_t tag) {
        return tag == TAVRIL_BLOB_TMAP || tag == TAVRIL_BLOB_DRVT || tag == TAVRIL_BLOB_CIDX ||
               tag == kGroupsTag || tag == kAssertionsTag || tag == kSourceMapTag;
    }

    // The extents (offset, size) the custom index lists, indexed once so that
    // each class blob's question is a lookup, not a scan of the index.
    std::set<std::pair<uint32_t, uint32_t>> listed_extents() const {
        std::set<std::pair<uint32_t, uint32_t>> listed;
        // Without a custom index the set stays empty, so each class blob that has a descriptor is
        // then warned about as unlisted.
        if (d_.index)
            for (const DecodedIndex::Entry &e : d_.index->entries)
                listed.emplace(e.blob_offset, e.blob_size);
        return listed;
    }

    // Compares the type word stored in the blob itself with the tag expected of it and reports at
    // the blob's first byte. It takes plain values, not a decoded blob, because the class blobs
    // have been let go by the time the container is checked and just their VerifiedClass summaries
    // remain.
    void check_blob_type(size_t place, uint32_t blob_type, uint32_t tag) {
        if (blob_type != tag)
            add("file-header", Severity::warning, d_.layout.blobs[place].label, "",
                d_.layout.blobs[place].offset,
                "the blob_type word holds " + tag_name(blob_type) + ", not " + tag_name(tag));
    }
    void check_blob_type(const DecodedBlob &b, uint32_t tag) {
        check_blob_type(b.place, b.blob_type, tag);
    }

    void check_blob_types(const std::vector<VerifiedClass> &classes) {
        if (d_.type_map) check_blob_type(*d_.type_map, TAVRIL_BLOB_TMAP);
        if (d_.derive) check_blob_type(*d_.derive, TAVRIL_BLOB_DRVT);
        if (d_.index) check_blob_type(*d_.index, TAVRIL_BLOB_CIDX);
        if (d_.groups) check_blob_type(*d_.groups, kGroupsTag);
        for (const VerifiedClass &c : classes) check_blob_type(c.place, c.blob_type, TAVRIL_BLOB_CUST);
        // Compared only when both blobs are there. The finding is placed on the derive blob, at
        // its byte 4, so the index is taken as the reference.
        if (d_.index && d_.derive && d_.index->policy_id != d_.derive->policy_id)
            add("file-header", Severity::warning, *d_.derive, "", blob_at(*d_.derive) + 4,
                "the derive blob is for policy " + str(d_.derive->policy_id) +
                    ", the custom index for policy " + str(d_.index->policy_id));
    }

    // Bytes that no blob covers, beyond the zeros that align a blob to 4.
    void check_gaps() {
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        // The header and the descriptor table own the start of the file: with 3 blobs that is 12 +
        // 3 * 12 = 48 bytes. Without this span they would be reported as belonging to no blob.
        spans.emplace_back(0, 12 + uint64_t{d_.layout.blob_count} * 12);
        for (const BlobPlace &p : d_.layout.blobs)
            // A blob cut short by the end of the file still owns what is left of it.
            if (p.size > 0 && p.offset < d_.layout.file_size)
                spans.emplace_back(p.offset,
                                   std::min(uint64_t{p.offset} + p.size, d_.layout.file_size));
        // Sorted by start, the spans can be swept once, with end as the highest byte covered so
        // far.
        std::sort(spans.begin(), spans.end());
        uint64_t end = 0;
        for (const auto &[from, to] : spans) {
            // A gap is taken as padding when it is shorter than 4 bytes and the next span starts
            // on a multiple of 4. From 98 to 100 passes; from 98 to 102 is reported, as is a full
            // 4 bytes from 96 to 100.
            if (from > end && !(from % 4 == 0 && from - end < 4))
                add("file-unused", Severity::warning, "file", "", end,
                    str(from - end) + " bytes up to offset " + str(from) + " belong to no blob");
            // The maximum matters where spans overlap or nest: after 48..100, a span 60..80 must
            // leave end at 100, or the bytes from 80 on would look uncovered.
            end = std::max(end, to);
        }
        // No blob follows these bytes, so the allowance for alignment does not apply and even a
        // single trailing byte is reported.
        if (d_.layout.file_size > end)
            add("file-unused", Severity::warning, "file", "", end,
                str(d_.layout.file_size - end) + " bytes after the last blob belong to none");
    }

    // --- Names and strings

    void check_table(const DecodedBlob &b) {
        // Reported once per blob. check_name relies on this having run: it stays silent about
        // names outside a table that is itself out of bounds, so one bad table does not yield an
        // error for each name.
        if (!b.table_inside)
            add("file-bounds", Severity::error, b, "", blob_at(b),
                "the string table (" + str(b.string_size) + " bytes at offset " +
                    str(b.string_offset) + ") runs past the blob's " +
                    str(d_.layout.blobs[b.place].size) + " bytes");
    }

    // Errors for a name outside the table, warnings for one that is no
    // UTF-8; records the bytes it takes from the table.
    void check_name(const DecodedBlob &b, const std::string &record, const StoredName &n,
                    const char *what, std::vector<std::pair<uint64_t, uint64_t>> &used) {
        if (!n.in_table) {
            if (b.table_inside)
                add("file-bounds", Severity::error, b, record, n.record_at,
                    std::string("the ") + what + " at string offset " + str(n.table_offset) +
                        " does not end inside the string table of " + str(b.string_size) +
                        " bytes");
            return;
        }
        // The end is exclusive and the extra 1 is the byte that terminates the string, so a
        // three-letter name at offset 10 takes 10 to 14. Names that do not end inside the table
        // have returned above and claim no bytes.
        used.emplace_back(n.table_offset, uint64_t{n.table_offset} + n.text.size() + 1);
        if (!valid_utf8(n.text))
            add("file-name", Severity::warning, b, record, n.at,
                std::string("the ") + what + " " + quote_name(n.text) +
                    " is not valid UTF-8; the source language cannot hold it");
    }

    void check_unused_strings(const DecodedBlob &b,
                              std::vector<std::pair<uint64_t, uint64_t>> used) {
        // A table that runs past the blob has been reported by check_table, and counting its
        // unused bytes would mean nothing.
        if (!b.table_inside) return;
        std::sort(used.begin(), used.end());
        uint64_t covered = 0, end = 0;
        for (const auto &[from, to] : used) {
            // Counts just the part of a name that lies beyond what earlier ones covered, since
            // names may share bytes. For a table of 20 bytes with spans 0..5, 3..8 and 10..14 it
            // adds 5, then 3, then 4, which makes 12 covered and 8 unused.
            const uint64_t start = std::max(from, end);
            if (to > start) covered += to - start;
            end = std::max(end, to);
        }
        if (covered < b.string_size)
            add("file-unused", Severity::warning, b, "", blob_at(b) + b.string_offset,
                str(b.string_size - covered) + " bytes of the string table belong to no name");
    }

    // --- Type map

    void check_type_map(const DecodedTypeMap &m) {
        check_table(m);
        std::vector<std::pair<uint64_t, uint64_t>> used;
        std::map<std::string_view, uint32_t> by_name;
        for (uint32_t id = 0; id < m.names.size(); ++id) {
            const StoredName &n = m.names[id];
            const std::string record = "type " + str(id);
            check_name(m, record, n, "type name", used);
            // The first id to use a name keeps it in the map, so later ones are reported against
            // that id. The map also ends up smaller than the list of names when there was a
            // duplicate, which the last line of this function tests.
            const auto [it, fresh] = by_name.emplace(n.text, id);
            if (!fresh)
                add("file-name", Severity::error, m, record, n.record_at,
                    "the name " + quote_name(n.text) + " is also type " + str(it->second) +
                        "'s; a lookup by name finds only one of them");
        }
        check_unused_strings(m, std::move(used));
        // The name order is judged only when no id is listed twice and all names differ; otherwise
        // check_name_order, which wants strictly ascending names, would report the same faults
        // again. check_sorted_ids stands first so that it runs even when names repeat.
        if (check_sorted_ids(m) && by_name.size() == m.names.size()) check_name_order(m);
    }

    // Checks that the sorted array is a permutation of the type ids. With 3 types and the array 0,
    // 2, 2, position 2 is reported as a repeat and type 1 as lacking. The ids index seen directly,
    // so they must be below type_count before this is called.
    bool check_sorted_ids(const DecodedTypeMap &m) {
        std::vector<bool> seen(m.type_count, false);
        bool ok = true;
        for (uint32_t i = 0; i < m.sorted.size(); ++i) {
            if (!seen[m.sorted[i]]) {
                seen[m.sorted[i]] = true;
                continue;
            }
            add("file-order", Severity::error, m, "sorted position " + str(i),
                m.sorted_at + uint64_t{i} * 4, "type id " + str(m.sorted[i]) + " is listed again");
            ok = false;
        }
        // ok is left alone here: in an array of type_count entries an id can be lacking only where
        // another is repeated, and the loop above has cleared ok for that.
        for (uint32_t id = 0; id < seen.size(); ++id)
            if (!seen[id])
                add("file-order", Severity::error, m, "type " + str(id), m.sorted_at,
                    "the sorted id array lacks type " + str(id) + ", so its name is never found");
        return ok;
    }

    // Compares neighbours, which is enough to establish the order of the whole array. The
    // comparison is by unsigned byte values, not by any locale. The caller has ruled out equal
    // names, so what fails here is a true descent.
    void check_name_order(const DecodedTypeMap &m) {
        for (uint32_t i = 1; i < m.sorted.size(); ++i) {
            const std::string_view before = m.names[m.sorted[i - 1]].text;
            const std::string_view here = m.names[m.sorted[i]].text;
            if (before.compare(here) < 0) continue;
            add("file-order", Severity::error, m, "sorted position " + str(i),
                m.sorted_at + uint64_t{i} * 4,
                "type " + str(m.sorted[i]) + " " + quote_name(here) + " sorts before " +
                    quote_name(before) + " above it; a lookup by name may miss it");
        }
    }

    // --- Derive blob

    void check_derive(const DecodedDerive &d) {
        check_table(d);
        const uint64_t size = d_.layout.blobs[d.place].size;
        const uint64_t mappings_offset = d.mappings_at - blob_at(d);
        // Both sides are 64 bits wide, so a huge mapping_count cannot wrap around and pass. An
        // empty array is let through whatever its offset is.
        if (mappings_offset + uint64_t{d.mapping_count} * 8 > size && d.mapping_count > 0)
            add("file-bounds", Severity::error, d, "", blob_at(d) + 16,
                "the mapping array (" + str(d.mapping_count) + " × 8 bytes at offset " +
                    str(mappings_offset) + ") runs past the blob's " + str(size) + " bytes");
        // One flag for each mapping that was decoded, set from the records' windows below. The
        // mappings are judged in a second loop, because a mapping's use is known only once all
        // records have been seen.
        std::vector<bool> reached(d.mappings.size(), false);
        for (size_t i = 0; i < d.records.size(); ++i) {
            const DecodedDerive::Record &r = d.records[i];
            const std::string record = "source type " + str(r.type_id);
            check_record_order(d, i, record);
            if (!known_type(r.type_id))
                add("file-bounds", Severity::warning, d, record, r.at,
                    "source type " + str(r.type_id) + " is not in the type map");
            // Exclusive and 64 bits wide, so first + count cannot wrap. With first 4, count 3 and
            // a mapping count of 6, end is 7 and the message names mappings 4 to 6. A record
            // without mappings is skipped, which also keeps end - 1 meaningful.
            const uint64_t end = uint64_t{r.first} + r.count;
            if (r.count > 0 && end > d.mapping_count)
                add("file-bounds", Severity::error, d, record, r.at,
                    "mappings " + str(r.first) + " to " + str(end - 1) +
                        " lie beyond the header's mapping count " + str(d.mapping_count));
            check_mapping_names(d, r, record);
            // Stops at the decoded mappings, since a record's window may reach beyond them.
            // Records may share mappings; setting a flag twice does no harm.
            for (uint64_t j = r.first; j < end && j < reached.size(); ++j) reached[j] = true;
        }
        std::vector<std::pair<uint64_t, uint64_t>> used;
        for (size_t j = 0; j < d.mappings.size(); ++j) {
            const DecodedDerive::Mapping &m = d.mappings[j];
            // A mapping that no record uses has neither its name nor its type judged;
            // report_unreached covers it. Its name claims no string bytes either, so the same blob
            // can also get the warning about unused strings.
            if (!reached[j]) continue;
            check_name(d, "mapping " + str(j), m.name, "derived name", used);
            if (!known_type(m.type_id))
                add("file-bounds", Severity::warning, d, "mapping " + str(j), m.name.record_at + 4,
                    quote_name(m.name.text) + " leads to type " + str(m.type_id) +
                        ", which the type map does not hold");
        }
        report_unreached(d, reached, std::min<uint64_t>(d.mapping_count, d.mappings.size()),
                         d.mappings_at, 8, "mappings");
        check_unused_strings(d, std::move(used));
    }

    // Looks at the record just before, so type ids 5, 9, 7, 7 give two errors: 7 follows 9, then a
    // second record for 7. A repeat that is not adjacent, as in 5, 7, 5, shows up as a descent.
    void check_record_order(const DecodedDerive &d, size_t i, const std::string &record) {
        if (i == 0) return;
        const uint32_t before = d.records[i - 1].type_id, here = d.records[i].type_id;
        if (before < here) return;
        add("file-order", Severity::error, d, record, d.records[i].at,
            before == here
                ? "a second record for source type " + str(here) + "; a lookup finds only one"
                : "source type " + str(here) + " follows " + str(before) +
                      "; a lookup may miss it");
    }

    void check_mapping_names(const DecodedDerive &d, const DecodedDerive::Record &r,
                             const std::string &record) {
        // The set lives for one record, so two source types may use the same derived name; it has
        // to be unique only among the mappings of one source type.
        std::set<std::string_view> names;
        for (uint64_t j = r.first; j < uint64_t{r.first} + r.count && j < d.mappings.size(); ++j)
            if (!names.insert(d.mappings[j].name.text).second)
                add("file-name", Severity::error, d, record, d.mappings[j].name.record_at,
                    "the derived name " + quote_name(d.mappings[j].name.text) +
                        " is given again; only its first mapping is ever found");
    }

    // One warning for each run of records that nothing reaches.
    void report_unreached(const DecodedBlob &b, const std::vector<bool> &reached, uint64_t count,
                          uint64_t array_at, uint64_t record_size, const char *what) {
        // Advances j by whole runs, not by one. With flags 1, 0, 0, 1, 0 it gives two warnings,
        // for 1 to 2 and for 4 to 4, each placed at the first record of its run. count must not
        // exceed the size of reached, which is why callers pass the smaller of the header's count
        // and the number decoded.
        for (uint64_t j = 0; j < count;) {
            if (reached[j]) {
                ++j;
                continue;
            }
            uint64_t k = j;
            while (k < count && !reached[k]) ++k;
            add("file-unused", Severity::warning, b, "", array_at + j * record_size,
                std::string(what) + " " + str(j) + " to " + str(k - 1) + " are used by no record");
            j = k;
        }
    }

    // --- Custom index

    void check_index(const DecodedIndex &x) {
        check_table(x);
        std::vector<std::pair<uint64_t, uint64_t>> used;
        // The two maps keep the first entry seen for each name and each extent, which is the one
        // the messages refer to.
        std::map<std::string_view, size_t> by_name;
        std::map<std::pair<uint32_t, uint32_t>, size_t> by_extent;
        for (size_t i = 0; i < x.entries.size(); ++i) {
            const DecodedIndex::Entry &e = x.entries[i];
            const std::string record = "entry " + str(i);
            check_name(x, record, e.name, "class name", used);
            const auto [named, fresh_name] = by_name.emplace(e.name.text, i);
            if (!fresh_name)
                add("file-name", Severity::error, x, record, e.name.record_at,
                    "the class " + quote_name(e.name.text) + " is listed again; entry " +
                        str(named->second) + " hides this one");
            const auto [placed, fresh_extent] =
                by_extent.emplace(std::make_pair(e.blob_offset, e.blob_size), i);
            // Reported only under a name not seen before: an entry that repeats both name and
            // extent has already had its error for the name, and one finding is enough.
            if (!fresh_extent && fresh_name)
                add("file-order", Severity::error, x, record, e.name.record_at + 4,
                    "the class blob at " + str(e.blob_offset) + " is listed again (entry " +
                        str(placed->second) + ")");
        }
        check_unused_strings(x, std::move(used));
    }

    // --- Class blobs

    void check_permissions(const DecodedClass &c,
                           std::vector<std::pair<uint64_t, uint64_t>> &used) {
        std::map<std::string_view, size_t> by_name;
        // Zero when the class blob gave no name of its own; the length test below then counts the
        // permission's name alone.
        const size_t class_bytes = c.own_name ? c.own_name->text.size() : 0;
        for (size_t p = 0; p < c.permissions.size(); ++p) {
            const DecodedClass::Permission &perm = c.permissions[p];
            const std::string record = "permission " + quote_name(perm.name.text);
            check_name(c, record, perm.name, "permission name", used);
            const auto [it, fresh] = by_name.emplace(perm.name.text, p);
            if (!fresh)
                add("file-name", Severity::error, c, record, perm.name.record_at,
                    "the permission is listed again (record " + str(p) + "); record " +
                        str(it->second) + " hides it");
            // A total of exactly the limit still fits and gets no warning.
            if (class_bytes + perm.name.text.size() > kLookupEventNames)
                add("file-name", Severity::warning, c, record, perm.name.record_at,
                    "class and permission names hold " + str(class_bytes + perm.name.text.size()) +
                        " bytes together, more than the " + str(kLookupEventNames) +
                        " a lookup event records; their "
                        "lookups leave no trace");
        }
    }

    // Sparse: permission_count is the file's word, bounded by nothing when
    // the class has no type records.
    std::set<uint32_t> selected_slots(const DecodedClass &c) const {
        std::set<uint32_t> selected;
        // Permissions without a slot and slots at or beyond permission_count select no rule, so
        // they are left out here.
        for (const DecodedClass::Permission &p : c.permissions)
            if (p.slot != kNoSlot && p.slot < c.permission_count) selected.insert(p.slot);
        return selected;
    }

    // Works in three steps whose order matters: range_findings looks over the range array once,
    // check_rule then takes findings out of that result and marks the ranges its rule reaches, and
    // at the end the marks are summed to find ranges no rule uses.
    void check_types(const DecodedClass &c) {
        const std::set<uint32_t> selected = selected_slots(c);
        RangeFindings findings = range_findings(c);
        // Collected over all sender types and reported after the loop, so a slot that no
        // permission selects gives one warning rather than one for each sender type. Slots whose
        // rules hold no ranges are not worth reporting and stay out.
        std::set<uint32_t> dead;
        for (size_t i = 0; i < c.types.size(); ++i) {
            const DecodedClass::TypeRecord &t = c.types[i];
            const std::string record = "sender type " + str(t.type_id);
            if (i > 0 && c.types[i - 1].type_id >= t.type_id)
                add("file-order", Severity::error, c, record, t.at,
                    c.types[i - 1].type_id == t.type_id
                        ? "a second record for sender type " + str(t.type_id) +
                              "; a check finds only one"
                        : "sender type " + str(t.type_id) + " follows " +
                              str(c.types[i - 1].type_id) + "; a check may miss it");
            if (!known_type(t.type_id))
                add("file-bounds", Severity::warning, c, record, t.at,
                    "sender type " + str(t.type_id) + " is not in the type map");
            for (uint32_t k = 0; k < t.rules.size(); ++k) {
                const bool in_use = selected.count(k) > 0;
                if (!in_use && t.rules[k].count > 0) dead.insert(k);
                // Called for unselected slots too: their windows still mark ranges as reached, so
                // such ranges are covered by the warning about the slot and not listed a second
                // time as unused.
                check_rule(c, t, k, in_use, record, findings);
            }
        }
        for (const uint32_t k : dead)
            add("file-unused", Severity::warning, c, "rule slot " + str(k), blob_at(c) + 12,
                "no permission selects rule slot " + str(k) + ", so its rules are never read");
        std::vector<bool> reached(c.ranges.size(), false);
        int64_t covering = 0;
        // The running sum of the difference array is the number of rule windows over range i.
        // Windows 1..3 and 2..4, ends exclusive, over 5 ranges leave +1, +1, -1, -1 at indices 1
        // to 4; the sums are 0, 1, 2, 1, 0, so ranges 0 and 4 are unreached.
        for (uint64_t i = 0; i < reached.size(); ++i)
            reached[i] = (covering += findings.reach[i]) > 0;
        report_unreached(c, reached, std::min<uint64_t>(c.range_count, c.ranges.size()),
                         c.ranges_at, 4, "ranges");
    }

    // What is wrong with the range array itself, found once: rules may share
    // ranges and windows overlap, so each finding is reported once, with the
    // first rule whose window holds it, to keep the work linear in the blob.
    struct RangeFindings {
        std::set<uint64_t> empty;    // low above high
        std::set<uint64_t> order;    // low below the previous range's low
        std::set<uint64_t> overlap;  // starts inside the previous range
        std::vector<int64_t> reach;  // difference array of the ranges rules reach
    };

    static RangeFindings range_findings(const DecodedClass &c) {
        RangeFindings f;
        // One element more than there are ranges, so that a window ending at the last range has a
        // place for its decrement.
        f.reach.assign(c.ranges.size() + 1, 0);
        for (uint64_t i = 0; i < c.ranges.size(); ++i) {
            const DecodedClass::StoredRange &here = c.ranges[i];
            if (here.low > here.high) f.empty.insert(i);
            if (i == 0) continue;
            const DecodedClass::StoredRange &before = c.ranges[i - 1];
            // A range gets at most one of order and overlap. In 10..20, 15..30, 5..8 the second
            // overlaps, as 15 is not above 20, and the third is out of order, as 5 is below 15.
            // Equal lows count as overlap. A range with low above high takes no part in overlaps
            // but is still compared by its low.
            if (here.low < before.low)
                f.order.insert(i);
            else if (before.low <= before.high && here.low <= here.high && here.low <= before.high)
                f.overlap.insert(i);
        }
        return f;
    }

    // The findings in [from, to), each reported once.
    template <typename Report>
    static void take(std::set<uint64_t> &findings, uint64_t from, uint64_t to, Report report) {
        // Erasing what has been reported is what keeps a finding from being repeated by the next
        // rule with the same window. lower_bound goes straight to the window, so the work depends
        // on the findings in it and not on its length; erase returns the next iterator, as the old
        // one is no longer valid.
        for (auto it = findings.lower_bound(from); it != findings.end() && *it < to;) {
            report(*it);
            it = findings.erase(it);
        }
    }

    void check_rule(const DecodedClass &c, const DecodedClass::TypeRecord &t, uint32_t slot,
                    bool selected, const std::string &type_record, RangeFindings &f) {
        const DecodedClass::Rule &r = t.rules[slot];
        if (r.count == 0) return;
        const std::string record = type_record + ", rule slot " + str(slot);
        // A rule's offset counts from its type record's range_offset, so the sum is an index into
        // the class's range array.
        const uint32_t first = t.range_offset + r.offset;
        const uint64_t end = uint64_t{first} + r.count;
        const bool in_blob = end <= c.ranges.size();
        // Covers windows that pass the header's range count but lie within the decoded ranges, and
        // windows of unselected slots. A selected slot whose window runs past the decoded ranges
        // gets no finding from this function.
        if (end > c.range_count && (in_blob || !selected))
            add("file-bounds", Severity::error, c, record, r.at,
                "ranges " + str(first) + " to " + str(end - 1) +
                    " lie beyond the header's range count " + str(c.range_count));
        // A broken rule's ranges inside the blob are not reported unused too.
        const uint64_t inside_end = std::min<uint64_t>(end, c.ranges.size());
        // Marks the window from first up to inside_end in constant time, however long it is;
        // check_types adds the marks up later. A window that starts beyond the decoded ranges
        // marks nothing.
        if (first < inside_end) ++f.reach[first], --f.reach[inside_end];
        // The findings in a window that leaves the array stay in the sets, so a later rule that
        // holds the same ranges properly can still report them.
        if (!in_blob) return;
        const auto range = [&c](uint64_t i) {
            return str(c.ranges[i].low) + ".." + str(c.ranges[i].high);
        };
        take(f.empty, first, end, [&](uint64_t i) {
            add("file-unused", Severity::warning, c, record, c.ranges[i].at,
                "the range " + range(i) + " holds nothing");
        });
        // Starts one range later than the window, because this finding is about a pair and the
        // first range of a window has no predecessor in it. For a window 4..7 it looks at 5 and 6;
        // a finding at 4 waits for a rule whose window begins earlier. The overlaps below follow
        // the same rule.
        take(f.order, uint64_t{first} + 1, end, [&](uint64_t i) {
            add("file-order", Severity::error, c, record, c.ranges[i].at,
                "the range " + range(i) + " follows " + range(i - 1) +
                    "; the check stops before it");
        });
        take(f.overlap, uint64_t{first} + 1, end, [&](uint64_t i) {
            add("file-order", Severity::warning, c, record, c.ranges[i].at,
                "the range " + range(i) + " overlaps " + range(i - 1));
        });
    }

    // --- Group blob

    void check_groups(const DecodedGroups &g) {
        check_table(g);
        std::vector<std::pair<uint64_t, uint64_t>> used;
        std::set<std::string_view> names;
        // Stays empty when the file has no type map, and the clash between group and type names is
        // then not judged.
        std::set<std::string_view> type_names;
        if (d_.type_map)
            for (const StoredName &n : d_.type_map->names) type_names.insert(n.text);
        for (size_t i = 0; i < g.groups.size(); ++i) {
            const DecodedGroups::Group &group = g.groups[i];
            const std::string record = "group " + quote_name(group.name.text);
            check_name(g, record, group.name, "group name", used);
            // Where a type is expected the source takes either name, so the
            // two cannot be told apart.
            if (type_names.count(group.name.text))
                add("file-name", Severity::error, g, record, group.name.record_at,
                    "the group has the name of a type");
            // The order test is the else branch so that a repeated name gets the error alone,
            // without an order warning on top.
            if (!names.insert(group.name.text).second)
                add("file-name", Severity::error, g, record, group.name.record_at,
                    "the group is defined again; tools see only one of them");
            else if (i > 0 && g.groups[i - 1].name.text.compare(group.name.text) > 0)
                add("file-order", Severity::warning, g, record, group.name.record_at,
                    "the group follows " + quote_name(g.groups[i - 1].name.text) +
                        "; groups ascend by name");
            for (size_t m = 0; m < group.members.size(); ++m) {
                // Equal neighbours fail as well as descending ones, so 3, 3 and 5, 3 both give a
                // warning. Members are 4 bytes each, which is how the place of member m is worked
                // out.
                if (m > 0 && group.members[m - 1] >= group.members[m])
                    add("file-order", Severity::warning, g, record, group.members_at + m * 4,
                        "member " + str(group.members[m]) + " follows " +
                            str(group.members[m - 1]) + "; members ascend, each once");
                if (!known_type(group.members[m]))
                    add("file-bounds", Severity::warning, g, record, group.members_at + m * 4,
                        "member " + str(group.members[m]) + " is not in the type map");
            }
        }
        check_unused_strings(g, std::move(used));
    }

    // Both references must outlive the Verifier. problems_ refers to the vector itself and not to
    // its elements, so verify_file may append to the vector between two calls.
    const DecodedFile &d_;
    std::vector<Diagnostic> &problems_;
};

bool has_descriptor(const FileLayout &layout, uint32_t tag) {
    return std::any_of(layout.blobs.begin(), layout.blobs.end(),
                       [tag](const BlobPlace &p) { return p.descriptor && p.tag == tag; });
}

// A class of the model without its sender records: what the assertions'
// names and the source map are held against.
Class class_outline(const DecodedClass &c) {
    Class cls;
    // The name is the one the custom index lists, not the one stored in the class blob.
    cls.name = c.listed_name;
    cls.class_id = c.class_id;
    cls.policy_id = c.policy_id;  // kept only where it is not the file's (finish_model)
    // Permission names are copied into strings of the outline's own, since the decoded class is
    // let go after ClassJudge has taken it.
    for (const DecodedClass::Permission &p : c.permissions)
        cls.permissions.push_back({std::string(p.name.text), p.slot});
    return cls;
}

// Each class blob as it is decoded: judged, summarised, and let go. Grants
// are taken from its sender records only when the file holds assertions to
// hold them against, and, as model_grants does, from the first class of a
// name.
class ClassJudge {
public:
    void take(const DecodedFile &so_far, DecodedClass &&c) {
        // The findings go to the judge's own list, because at this time the decode is still
        // running and the container's findings, which are to precede them, do not exist yet.
        Verifier(so_far, problems).check_class(c);
        // Recorded before the load check, so that check_blob_types also sees class blobs that do
        // not load. What follows, grants and outline, is for those that do.
        classes.push_back({c.place, c.entry, c.blob_type, c.loads});
        if (!c.loads) return;
        // The name is entered only when the file has an assertions blob, as the test stops early
        // otherwise. insert reports false for a name seen before, so a second class of that name
        // adds no grants, though it still gets an outline.
        if (has_descriptor(so_far.layout, kAssertionsTag) && granted_.insert(c.listed_name).second) {
            // model_grants works on a whole policy, so the class is wrapped in one of its own and
            // the single result is taken out. This way the sender records of just one class are
            // held at a time.
            Policy one;
            one.classes.push_back(model_class(c, c.policy_id));
            grants.push_back(std::move(model_grants(one).front()));
        }
        outlines.push_back(class_outline(c));
    }

    std::vector<Diagnostic> problems;
    std::vector<VerifiedClass> classes;
    std::vector<Class> outlines;
    std::vector<ClassGrants> grants;

private:
    std::set<std::string> granted_;
};

// policy_of's model of a file decoded without its classes, with the classes'
// outlines.
Policy finish_model(const DecodedFile &decoded, std::vector<Class> outlines) {
    Policy model = policy_of(decoded);
    for (Class &c : outlines) {
        // class_outline copies the class's policy id without looking at the file's, which is known
        // only here. With a model for policy 7, a class with 7 loses its id and one with 9 keeps
        // it.
        if (c.policy_id == model.policy_id) c.policy_id.reset();
        model.classes.push_back(std::move(c));
    }
    return model;
}

}  // namespace

// The problems come in file order, so that those of one record stand
// together; among those at one offset, in the order found: the reader's,
// then the container's and each blob's, the assertions', the source map's.
VerifiedFile verify_file(std::span<const uint8_t> bytes) {
    ClassJudge judge;
    VerifiedFile out;
    // The callback runs once for each class blob during decoding, so when decode_file returns the
    // judge holds all class findings, summaries, outlines and grants, and the decoded file holds
    // no classes.
    out.decoded = decode_file(bytes, [&judge](const DecodedFile &so_far, DecodedClass &&c) {
        judge.take(so_far, std::move(c));
    });
    const DecodedFile &decoded = out.decoded;
    out.classes = std::move(judge.classes);
    // Built before the assertions and the source map are checked, since both are held against it.
    out.model = finish_model(decoded, std::move(judge.outlines));
    std::vector<Diagnostic> &problems = out.problems;
    // Starts from a copy of the reader's findings, which also stay in out.decoded. The rest is
    // appended in the order in which findings at one offset are to appear.
    problems = decoded.problems;
    // With a bad header the layout is not judged, so the container, blob and class findings are
    // left out, as is the source map further down. The assertions are checked in either case.
    if (decoded.layout.header_ok) {
        Verifier v(decoded, problems);
        v.check_head(out.classes);
        problems.insert(problems.end(), std::make_move_iterator(judge.problems.begin()),
                        std::make_move_iterator(judge.problems.end()));
        v.check_tail();
    }
    const std::vector<Diagnostic> asserted = verify_assertions(decoded, out.model, judge.grants);
    problems.insert(problems.end(), asserted.begin(), asserted.end());
    if (decoded.layout.header_ok) {
        const std::vector<Diagnostic> map = verify_source_map(bytes, decoded.layout, out.model);
        problems.insert(problems.end(), map.begin(), map.end());
    }
    // Has to be a stable sort: findings at one offset keep the order in which they were appended
    // above, which a plain sort would not promise. The comparison requires each diagnostic to
    // carry a BinaryPlace, so whatever is added to this list must have been made with a file
    // offset.
    std::stable_sort(
        problems.begin(), problems.end(), [](const Diagnostic &a, const Diagnostic &b) {
            return std::get<BinaryPlace>(a.where).offset < std::get<BinaryPlace>(b.where).offset;
        });
    return out;
}

// Does the full work of verify_file and keeps the findings alone; a caller that also needs the
// model or the class summaries should call verify_file once instead.
std::vector<Diagnostic> verify_policy(std::span<const uint8_t> bytes) {
    return verify_file(bytes).problems;
}

}  // namespace tavril::policy
