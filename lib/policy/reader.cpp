// reader.cpp: decodes policy files, trusting nothing they store.
//
// decode_file walks the container and the blobs the library loads, and
// reports a problem wherever the library would fail a read or reject a blob
// at load, with the same arithmetic (64-bit sums, the same bound for every
// array and string). read_policy turns what loads into the model.
#include "reader.h"

#include "tavril/format_rules.h"

#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>

namespace tavril::policy {

namespace {

using format::BlobView;
using format::Fault;

// The record strides come from the public structs, so the reader steps through arrays by the sizes
// those headers declare. The field offsets inside a descriptor, an index entry or a mapping are
// written out as plain numbers further down and have to move together with the structs.
constexpr uint64_t kFileHeaderSize = sizeof(tavril_file_header_t);
constexpr uint64_t kDescriptorSize = sizeof(tavril_blob_t);
constexpr uint64_t kIndexEntrySize = sizeof(tavril_custom_index_entry_t);
constexpr uint64_t kDeriveTypeSize = sizeof(tavril_derive_type_t);
constexpr uint64_t kDeriveMappingSize = sizeof(tavril_derive_mapping_t);
constexpr uint64_t kPermissionSize = sizeof(tavril_custom_permission_t);
constexpr uint64_t kRangeSize = sizeof(tavril_custom_range_t);

// It receives a bare pointer and so cannot check a bound. The callers prove first that four bytes
// lie there: read_header through the file size, read_descriptors through the end of the descriptor
// table.
uint32_t load_u32(const uint8_t *p) { return format::load_u32(p); }

// The longest result is "0x", sixteen digits and the terminator, 19 bytes, so the 24-byte buffer
// holds any value.
std::string hex(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// Reads the string table fields of a blob whose header holds them at
// string_at and string_at + 4.
void read_string_table(DecodedBlob &d, const BlobView &b, uint64_t string_at) {
    // The caller must already know that the blob holds its header, because these fields are read
    // without a test of their own.
    d.blob_type = b.u32(0);
    d.string_offset = b.u32(string_at);
    d.string_size = b.u32(string_at + 4);
    // The sum is taken in 64 bits. An offset of 0xFFFFFFF0 with a size of 0x20 gives 0x100000010,
    // past any blob, where a 32-bit sum would wrap to 0x10 and look as if it lay inside.
    d.table_inside = uint64_t{d.string_offset} + d.string_size <= b.size();
}

// Resolves an offset relative to the string table and keeps two file positions: record_at is the
// field that holds the offset, at is the string itself. It reports nothing; where a name has to
// end inside the blob, the caller follows up with check_name. in_table is the stricter question.
// With a table at 100 of size 10, a name at table offset 5 of length 4 ends at 109 and is in the
// table; one of length 5 leaves no byte for its terminator and is not.
StoredName stored_name(const DecodedBlob &d, const BlobView &b, uint64_t record_at,
                       uint32_t table_offset) {
    const uint64_t offset = uint64_t{d.string_offset} + table_offset;
    StoredName n;
    n.record_at = b.at(record_at);
    n.at = b.at(offset);
    n.table_offset = table_offset;
    n.text = b.text(offset);
    n.in_table = d.table_inside && b.holds_string(offset) &&
                 offset + n.text.size() < uint64_t{d.string_offset} + d.string_size;
    return n;
}

// Walks one file and gathers everything in out_: the layout, the decoded blobs and the problems. A
// bad blob adds problems and leaves its own result unset, while the other blobs are still decoded.
// An object serves one call of run or loads_alone, since run moves out_ away and the budget is
// spent along the way.
class Decoder {
public:
    explicit Decoder(std::span<const uint8_t> file, const ClassSink *take = nullptr)
        : file_(file), take_(take) {
        out_.layout.file_size = file.size();
    }

    // A refused header ends the walk with just the layout and its problem. After that, the first
    // blob of each tag is decoded, in an order that also settles which blob draws on the shared
    // model budget first. The index brings in the class blobs it lists, whose places are appended
    // to the layout behind the descriptors.
    DecodedFile run() {
        if (!read_header()) return std::move(out_);
        read_descriptors();
        if (const auto i = first_with(TAVRIL_BLOB_TMAP)) decode_type_map(*i);
        if (const auto i = first_with(TAVRIL_BLOB_DRVT)) decode_derive(*i);
        if (const auto i = first_with(TAVRIL_BLOB_CIDX)) decode_index(*i);
        if (const auto i = first_with(kGroupsTag)) decode_groups(*i);
        if (const auto i = first_with(kAssertionsTag)) decode_assertions(*i);
        return std::move(out_);
    }

    // The file is one blob of tag, judged on its own.
    bool loads_alone(uint32_t tag, std::string_view listed_name) {
        // The whole span is registered as place 0, so the same decoders that serve a full file can
        // find their bytes and a label there. No descriptor exists, so the extent is declared
        // inside without a test.
        BlobPlace p;
        p.tag = tag;
        p.size = static_cast<uint32_t>(file_.size());
        p.inside = true;
        p.label = tag_name(tag);
        out_.layout.blobs.push_back(std::move(p));
        // Success is read from what the decoder left behind: each one sets its result as its last
        // step, after all its checks. A tag without a case here, the group and assertion tags
        // among them, answers false.
        switch (tag) {
            case TAVRIL_BLOB_TMAP:
                decode_type_map(0);
                return out_.type_map.has_value();
            case TAVRIL_BLOB_DRVT:
                decode_derive(0);
                return out_.derive.has_value();
            case TAVRIL_BLOB_CIDX:
                // An index entry places its class blob by file offset, which means nothing when
                // the index is the whole input, so the entries are read and the blobs behind them
                // are not followed.
                classes_too_ = false;
                decode_index(0);
                return out_.index.has_value();
            case TAVRIL_BLOB_CUST: {
                // No index lists this class, so an entry is made up to carry the name the caller
                // expects. decode_class compares it with the name stored in the blob, and a
                // mismatch makes the class count as not loading.
                DecodedIndex::Entry e;
                e.name.text = listed_name;
                decode_class(e, 0);
                // The list stays empty when the blob is too short for the class header, as
                // decode_class then returns before it builds anything.
                return !out_.classes.empty() && out_.classes.back().loads;
            }
            default:
                return false;
        }
    }

private:
    // Every problem found while decoding is an error, and offset is counted from the start of the
    // file; blob-relative positions go through BlobView::at first. decode_class counts the entries
    // of this list to judge a class, so reporting something here during its checks also decides
    // that the class does not load.
    void problem(std::string_view id, const std::string &blob, std::string record, uint64_t offset,
                 std::string message) {
        out_.problems.push_back(file_problem(id, Severity::error, {blob, std::move(record), offset},
                                             std::move(message)));
    }
    // The reference points into the layout's vector and dies when another place is appended, so
    // use it at once and do not keep it across place_class.
    const std::string &label(size_t place) const { return out_.layout.blobs[place].label; }

    // --- Container

    bool read_header() {
        // Tests size, magic, version and table in that order and stops at the first failure, since
        // each later field has meaning only if the earlier ones hold.
        FileLayout &l = out_.layout;
        if (file_.size() < kFileHeaderSize) {
            problem("file-header", "file", "", 0,
                    file_.empty() ? "the file is empty"
                                  : "the file holds " + std::to_string(file_.size()) +
                                        " bytes, fewer than the 12-byte header");
            return false;
        }
        // The three fields go into the layout before they are judged, so a refused file still
        // shows what it stored.
        l.magic = load_u32(&file_[0]);
        l.version = load_u32(&file_[4]);
        l.blob_count = load_u32(&file_[8]);
        if (l.magic != TAVRIL_FILE_MAGIC) {
            // tag_name falls back to hex for bytes that are no letters; say it once.
            const std::string letters = tag_name(l.magic);
            const std::string spelled = letters == hex(l.magic) ? "" : " (" + letters + ")";
            problem("file-header", "header", "", 0,
                    "the magic is " + hex(l.magic) + spelled + ", not \"TAVR\"");
            return false;
        }
        if (l.version != TAVRIL_FILE_VERSION) {
            problem("file-header", "header", "", 4,
                    "the version is " + std::to_string(l.version) + "; only version 1 is read");
            return false;
        }
        // Computed in 64 bits, so a huge blob_count cannot wrap to a small table end. The
        // comparison that follows is what lets read_descriptors index the table without further
        // tests, and it bounds that loop by the size of the file.
        const uint64_t table_end = kFileHeaderSize + uint64_t{l.blob_count} * kDescriptorSize;
        if (table_end > file_.size()) {
            problem("file-header", "header", "", 8,
                    "the header announces " + std::to_string(l.blob_count) +
                        " descriptors, whose table would end at offset " +
                        std::to_string(table_end) + " of a " + std::to_string(file_.size()) +
                        "-byte file");
            return false;
        }
        // read_policy builds a model only when this is set.
        l.header_ok = true;
        return true;
    }

    // Comparing with the space left avoids a sum that could wrap, and testing the offset first
    // keeps the subtraction from going below zero. In a 100-byte file, offset 90 with size 10
    // passes and size 11 fails. An empty blob passes at any offset, which bytes_of has to allow
    // for.
    bool extent_inside(uint32_t offset, uint32_t size) const {
        return size == 0 || (offset <= file_.size() && size <= file_.size() - offset);
    }

    // A blob that lies outside is reported but still listed, so that a position in the list equals
    // the descriptor's number. bytes_of later withholds its bytes.
    void read_descriptors() {
        FileLayout &l = out_.layout;
        for (uint32_t i = 0; i < l.blob_count; ++i) {
            const uint8_t *d = &file_[kFileHeaderSize + uint64_t{i} * kDescriptorSize];
            BlobPlace p;
            p.tag = load_u32(d);
            p.offset = load_u32(d + 4);
            p.size = load_u32(d + 8);
            p.descriptor = i;
            p.label = tag_name(p.tag) + " (blob " + std::to_string(i) + ")";
            p.inside = extent_inside(p.offset, p.size);
            if (!p.inside)
                problem("file-bounds", p.label, "", kFileHeaderSize + uint64_t{i} * kDescriptorSize,
                        outside_message(p));
            l.blobs.push_back(std::move(p));
        }
    }

    std::string outside_message(const BlobPlace &p) const {
        return "the blob lies at " + std::to_string(p.offset) + " + " + std::to_string(p.size) +
               ", past the end of the " + std::to_string(file_.size()) + "-byte file";
    }

    // The first blob of a tag is taken even if its extent is bad; a later one with the same tag
    // does not step in for it.
    std::optional<size_t> first_with(uint32_t tag) const {
        const auto &blobs = out_.layout.blobs;
        for (size_t i = 0; i < blobs.size(); ++i)
            if (blobs[i].tag == tag) return i;
        return std::nullopt;
    }

    // The blob's bytes, when it can be read (its extent was judged already).
    std::optional<BlobView> bytes_of(size_t place) const {
        // The view is given the blob's file offset as its base, which is how b.at turns a position
        // in the blob into one in the file.
        const BlobPlace &p = out_.layout.blobs[place];
        if (!p.inside) return std::nullopt;
        // An empty blob may carry an offset past the end of the file, where taking a subspan would
        // be undefined, so it gets an empty span instead.
        if (p.size == 0) return BlobView(std::span<const uint8_t>(), p.offset);
        return BlobView(file_.subspan(p.offset, p.size), p.offset);
    }

    // The shared load checks report here: each fault becomes a problem of
    // the blob at place, and the check goes on.
    auto collect(size_t place, const BlobView &b) {
        // The callback keeps a reference to the view and must not outlive it; place is copied.
        // Returning true tells the shared check to continue, so one pass can report several faults
        // of a blob.
        return [this, place, &b](const Fault &f) {
            report(place, b, f);
            return true;
        };
    }

    // Turns a fault into text. Which members of the fault carry meaning depends on its kind, so
    // each case reads just its own. The switch has no default, which lets a compiler that warns
    // about unhandled enumerators point here when a kind is added.
    void report(size_t place, const BlobView &b, const Fault &f) {
        const std::string what = f.what;
        const std::string size = std::to_string(b.size());
        switch (f.kind) {
            case Fault::Kind::short_blob:
                problem("file-bounds", label(place), "", b.at(0),
                        "the " + what + " holds " + size + " bytes, fewer than its " +
                            std::to_string(f.record_size) + "-byte header");
                return;
            case Fault::Kind::array:
                problem("file-bounds", label(place), "", b.at(f.field),
                        "the " + what + " (" + std::to_string(f.count) + " × " +
                            std::to_string(f.record_size) + " bytes at offset " +
                            std::to_string(f.offset) + ") runs past the blob's " + size +
                            " bytes");
                return;
            case Fault::Kind::name:
                problem("file-bounds", label(place), what + " " + std::to_string(f.index),
                        b.at(f.field),
                        "the name at string offset " + std::to_string(f.value) +
                            " does not end inside the blob");
                return;
            case Fault::Kind::sorted_id:
                problem("file-bounds", label(place), "sorted position " + std::to_string(f.index),
                        b.at(f.field),
                        "type id " + std::to_string(f.value) + " is not below the type count " +
                            std::to_string(f.count));
                return;
            case Fault::Kind::slot:
                problem("file-bounds", label(place), "permission " + std::to_string(f.index),
                        b.at(f.field),
                        "rule slot " + std::to_string(f.value) +
                            " is not below the permission count " + std::to_string(f.count));
                return;
            case Fault::Kind::class_name:
                problem("file-bounds", label(place), "", b.at(f.field),
                        "the string table at offset " + std::to_string(f.offset) +
                            " holds no class name ending inside the blob");
                return;
            case Fault::Kind::run:
                report_run(place, b, f);
                return;
        }
    }

    // Names the run by its first and last index: a value of 5 and a count of 3 give "5 to 7". The
    // first word of the record is the type id in both kinds of record this serves.
    void report_run(size_t place, const BlobView &b, const Fault &f) {
        const std::string span = std::to_string(f.value) + " to " +
                                 std::to_string(f.value + f.count - 1) + " run past the blob's " +
                                 std::to_string(b.size()) + " bytes";
        const std::string type = std::to_string(b.u32(f.record));
        // The fault's text tells the two kinds apart. Any other text is taken for a class record,
        // so a change of this wording in the shared check must be made here too.
        if (std::string_view(f.what) == "source type") {
            problem("file-bounds", label(place), "source type " + type, b.at(f.record),
                    "mappings " + span);
            return;
        }
        // Works the slot out from where the faulty field lies. With the 8 fixed bytes and 4-byte
        // rules that decode_class_types reads, a field 16 bytes into the record gives (16 - 8) /
        // 4, slot 2.
        const uint64_t slot = (f.field - f.record - format::kClassRecordFixed) /
                              format::kClassRuleSize;
        problem("file-bounds", label(place),
                "sender type " + type + ", rule slot " + std::to_string(slot), b.at(f.field),
                "ranges " + span);
    }

    // Records may share a stored name or a run, which the model spells out
    // for each record: what a blob adds must fit what is left of the file's
    // model budget, or the blob is not read further.
    bool spend(size_t place, uint64_t at, uint64_t bytes) {
        // Comparing before subtracting keeps the unsigned budget from wrapping. A refusal takes
        // nothing: with 100 left, a blob of 60 leaves 40, one of 50 is then refused, and a later
        // one of 40 still fits.
        if (bytes <= budget_) {
            budget_ -= bytes;
            return true;
        }
        problem("file-expansion", label(place), "", at,
                "the records spell out " + std::to_string(bytes) +
                    " bytes of names and members, more than the reader builds for a " +
                    std::to_string(out_.layout.file_size) + "-byte file (" +
                    std::to_string(budget_) + " left of " +
                    std::to_string(model_budget(out_.layout.file_size)) + ")");
        return false;
    }

    // Tests and reports in one step, placing the problem at the field that holds the offset and
    // not at the string. Callers that want every bad name reported put this call to the left of
    // their && so that an earlier failure does not skip it.
    bool check_name(size_t place, const BlobView &b, const std::string &record,
                    const StoredName &n, uint64_t string_offset) {
        if (b.holds_string(string_offset + n.table_offset)) return true;
        problem("file-bounds", label(place), record, n.record_at,
                "the name at string offset " + std::to_string(n.table_offset) +
                    " does not end inside the blob");
        return false;
    }

    // --- Type map

    void decode_type_map(size_t place) {
        // The shared check has to pass before anything else is read, because the reads below, and
        // the memory reserved from type_count, rely on both arrays lying inside the blob.
        const std::optional<BlobView> b = bytes_of(place);
        if (!b || !format::check_type_map(*b, collect(place, *b))) return;
        DecodedTypeMap m;
        m.place = place;
        read_string_table(m, *b, offsetof(tavril_tm_blob_t, string_offset));
        m.type_count = b->u32(offsetof(tavril_tm_blob_t, type_count));
        const uint32_t names_at = b->u32(offsetof(tavril_tm_blob_t, id_to_name_offset));
        const uint32_t sorted_at = b->u32(offsetof(tavril_tm_blob_t, sorted_id_offset));
        m.sorted_at = b->at(sorted_at);
        uint64_t spelled = 0;
        m.names.reserve(m.type_count);
        m.sorted.reserve(m.type_count);
        // The 64-bit index keeps i * 4 and the sum with the array offset from wrapping.
        for (uint64_t i = 0; i < m.type_count; ++i) {
            const uint64_t record = names_at + i * 4;
            m.names.push_back(stored_name(m, *b, record, b->u32(record)));
            spelled += m.names.back().text.size();
            m.sorted.push_back(b->u32(sorted_at + i * 4));
        }
        // The names are charged before the result is published. A refused blob leaves type_map
        // unset, and model_of then has no type names to copy.
        if (spend(place, b->at(0), spelled)) out_.type_map = std::move(m);
    }

    // --- Derive blob

    void decode_derive(size_t place) {
        const std::optional<BlobView> b = bytes_of(place);
        uint64_t end = 0;  // mappings the records reach
        // The check also sets end to one past the highest mapping that a record reaches, and
        // vouches that the mappings below it lie inside the blob. The indexing of d.mappings
        // further down depends on that.
        if (!b || !format::check_derive_runs(*b, end, collect(place, *b))) return;
        DecodedDerive d;
        d.place = place;
        read_string_table(d, *b, offsetof(tavril_derive_blob_t, string_offset));
        d.policy_id = b->u32(offsetof(tavril_derive_blob_t, policy_id));
        d.mapping_count = b->u32(offsetof(tavril_derive_blob_t, mapping_count));
        const uint32_t types_at = b->u32(offsetof(tavril_derive_blob_t, types_offset));
        const uint32_t count = b->u32(offsetof(tavril_derive_blob_t, type_count));
        const uint32_t mappings_at = b->u32(offsetof(tavril_derive_blob_t, mapping_offset));
        d.mappings_at = b->at(mappings_at);
        d.records.reserve(count);
        for (uint64_t t = 0; t < count; ++t) {
            const uint64_t at = types_at + t * kDeriveTypeSize;
            // The fields are the record's file position, its source type id, its first mapping and
            // its mapping count.
            d.records.push_back({b->at(at), b->u32(at), b->u32(at + 4), b->u32(at + 8)});
        }
        // This must come before the name checks, which index d.mappings for every j below end.
        decode_mappings(d, *b, mappings_at, end);
        // Only mappings some record reaches must name a string inside.
        std::vector<int64_t> reach(end + 1, 0);
        // Marks where runs begin and end, so that a running sum tells how many records cover each
        // mapping. Runs of 3 from 0 and 2 from 2 give the sums 1, 1, 2, 1, and mapping 2 is
        // checked once although two records share it. Empty runs are skipped because their first
        // index was not bounded and could lie outside the vector; the extra element at end takes
        // the closing mark of the last run.
        for (const DecodedDerive::Record &r : d.records)
            if (r.count != 0) ++reach[r.first], --reach[uint64_t{r.first} + r.count];
        int64_t covering = 0;
        bool ok = true;
        for (uint64_t j = 0; j < end; ++j) {
            covering += reach[j];
            if (covering > 0)
                ok = check_name(place, *b, "mapping " + std::to_string(j), d.mappings[j].name,
                                d.string_offset) &&
                     ok;
        }
        // Problems about the records as a whole are placed at the first record, or at 0 when there
        // is none.
        const uint64_t first_at = d.records.empty() ? 0 : d.records[0].at;
        // Each step runs only if the one before it passed: names, then the number of mappings,
        // then their bytes. One failure leaves derive unset and takes nothing from the budget.
        if (ok) ok = check_expansion(place, first_at, expanded(d));
        if (ok) ok = spend(place, first_at, spelled(d, end));
        if (ok) out_.derive = std::move(d);
    }

    // The bytes of derived names the records spell out together, through a
    // prefix sum over the mappings: shared runs are counted per record
    // without walking them again.
    static uint64_t spelled(const DecodedDerive &d, uint64_t end) {
        // before[j] is the total length of the names ahead of mapping j. For lengths 3, 4 and 5 it
        // holds 0, 3, 7, 12, so a record with first 1 and count 2 adds 12 - 3 = 9. The work grows
        // with mappings plus records, however much the runs overlap.
        std::vector<uint64_t> before(end + 1, 0);
        for (uint64_t j = 0; j < end; ++j) before[j + 1] = before[j] + d.mappings[j].name.text.size();
        uint64_t total = 0;
        for (const DecodedDerive::Record &r : d.records)
            if (r.count != 0) total += before[uint64_t{r.first} + r.count] - before[r.first];
        return total;
    }

    // The mappings from index 0 up to what the records reach and what the
    // header's mapping_count gives, as far as they lie inside the blob.
    static void decode_mappings(DecodedDerive &d, const BlobView &b, uint32_t mappings_at,
                                uint64_t reached) {
        // An array offset beyond the blob gives no room, where the unsigned subtraction would wrap
        // to a huge number. The division drops a partial record at the end.
        const uint64_t room =
            mappings_at > b.size() ? 0 : (b.size() - mappings_at) / kDeriveMappingSize;
        // The stored mapping_count is a wish and not a bound: with 4 reached, a count of 10 and
        // room for 6, six are read. Mappings that no record reaches are decoded too, without a
        // check of their names.
        const uint64_t n = std::min(std::max<uint64_t>(reached, d.mapping_count), room);
        for (uint64_t j = 0; j < n; ++j) {
            const uint64_t at = mappings_at + j * kDeriveMappingSize;
            d.mappings.push_back({stored_name(d, b, at, b.u32(at)), b.u32(at + 4)});
        }
    }

    // --- Custom index and class blobs

    void decode_index(size_t place) {
        // Reads the entries first and the class blobs afterwards. If the check or the budget
        // refuses the index, none of the classes it lists is looked at.
        const std::optional<BlobView> b = bytes_of(place);
        if (!b || !format::check_custom_index(*b, collect(place, *b))) return;
        DecodedIndex x;
        x.place = place;
        read_string_table(x, *b, offsetof(tavril_custom_index_blob_t, string_offset));
        x.policy_id = b->u32(offsetof(tavril_custom_index_blob_t, policy_id));
        const uint32_t entries_at =
            b->u32(offsetof(tavril_custom_index_blob_t, custom_index_offset));
        const uint32_t count = b->u32(offsetof(tavril_custom_index_blob_t, custom_index_count));
        uint64_t spelled = 0;
        x.entries.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t at = entries_at + i * kIndexEntrySize;
            // The last field, the place in the layout, is a placeholder until place_class fills it
            // in below.
            x.entries.push_back(
                {stored_name(x, *b, at, b->u32(at)), b->u32(at + 4), b->u32(at + 8), 0});
            spelled += x.entries.back().name.text.size();
        }
        if (!spend(place, b->at(0), spelled)) return;
        if (classes_too_) {
            // Every class blob gets its place before the first one is decoded, so a sink sees the
            // complete list of places from its first call, and extent problems come ahead of
            // problems with contents.
            for (uint32_t i = 0; i < x.entries.size(); ++i) x.entries[i].place = place_class(x, i);
            for (uint32_t i = 0; i < x.entries.size(); ++i) decode_class(x.entries[i], i);
        }
        // The index is published after the classes were decoded, so out_.index is still unset
        // while a sink runs.
        out_.index = std::move(x);
    }

    // Each entry gets a place of its own, even when two entries name the same bytes, because the
    // label and the listed name belong to the entry. An extent problem is placed at the entry in
    // the index, where the bad numbers are stored. The result is the position of the new element,
    // which decode_class uses to find its bytes.
    size_t place_class(const DecodedIndex &x, uint32_t i) {
        const DecodedIndex::Entry &e = x.entries[i];
        BlobPlace p;
        p.tag = TAVRIL_BLOB_CUST;
        p.offset = e.blob_offset;
        p.size = e.blob_size;
        p.entry = i;
        p.label = "CUST (class " + std::to_string(i) + ")";
        p.name = e.name.text;
        p.inside = extent_inside(p.offset, p.size);
        if (!p.inside) problem("file-bounds", p.label, "", e.name.record_at, outside_message(p));
        out_.layout.blobs.push_back(std::move(p));
        return out_.layout.blobs.size() - 1;
    }

    // Goes on past most faults and keeps whatever can be read, so that a damaged class can still
    // be shown, and marks it through loads. No DecodedClass results when the blob lies outside the
    // file or is shorter than the class header.
    void decode_class(const DecodedIndex::Entry &e, uint32_t entry) {
        const std::optional<BlobView> b = bytes_of(e.place);
        if (!b) return;
        // A class loads exactly when its checks add nothing to this count, so it must be taken
        // before the first of them.
        const size_t problems_before = out_.problems.size();
        const bool permissions_ok = format::check_class_permissions(*b, collect(e.place, *b));
        if (b->size() < sizeof(tavril_custom_class_blob_t)) return;
        using H = tavril_custom_class_blob_t;
        DecodedClass c;
        c.place = e.place;
        c.entry = entry;
        c.listed_name = e.name.text;
        read_string_table(c, *b, offsetof(H, string_offset));
        c.policy_id = b->u32(offsetof(H, policy_id));
        c.class_id = b->u32(offsetof(H, class_id));
        c.permission_count = b->u32(offsetof(H, permission_count));
        c.type_count = b->u32(offsetof(H, type_count));
        c.range_count = b->u32(offsetof(H, range_count));
        // The class's own name is the string at the very start of its string table. It stays unset
        // when that string does not end inside the blob.
        if (b->holds_string(c.string_offset))
            c.own_name = stored_name(c, *b, offsetof(H, string_offset), 0);
        // The order matters: the types step looks at the permissions to see whether a rule slot is
        // selected, the ranges step looks at the rules to see how far they reach, and check_rules
        // needs both the permissions and types_inside.
        decode_permissions(c, *b, permissions_ok);
        decode_class_types(c, *b);
        decode_ranges(c, *b);
        check_rules(c, *b);
        if (check_expansion(c.place, b->at(0), expanded(c))) {
            uint64_t spelled = c.listed_name.size();
            for (const DecodedClass::Permission &p : c.permissions) spelled += p.name.text.size();
            // The result can be dropped here, since a refusal adds a problem and so keeps the
            // class from loading.
            spend(c.place, b->at(0), spelled);
        }
        // This has to stand before loads is set, because a class listed under another name than
        // its own does not load.
        if (c.own_name && c.own_name->text != c.listed_name)
            problem("file-name", label(c.place), "", c.own_name->at,
                    "the class names itself " + quote_name(c.own_name->text) +
                        ", but the custom index lists it as " + quote_name(c.listed_name));
        c.loads = out_.problems.size() == problems_before;
        // A sink receives the classes that do not load as well and must look at loads itself. The
        // class is moved to it and not kept, so out_.classes stays empty in that mode.
        if (take_)
            (*take_)(out_, std::move(c));
        else
            out_.classes.push_back(std::move(c));
    }

    // The permission records, when their array lies inside (the shared check
    // has judged each name and slot).
    static void decode_permissions(DecodedClass &c, const BlobView &b, bool checked) {
        using H = tavril_custom_class_blob_t;
        // A failed check may mean just a bad name or slot, with the array itself inside. The array
        // is then tested again on its own, so its records are still decoded; if it lies outside,
        // the permissions stay empty.
        const uint32_t at = b.u32(offsetof(H, permission_offset));
        if (!checked && !b.holds(at, c.permission_count, kPermissionSize)) return;
        c.permissions.reserve(c.permission_count);
        for (uint64_t p = 0; p < c.permission_count; ++p) {
            const uint64_t record = at + p * kPermissionSize;
            c.permissions.push_back({stored_name(c, b, record, b.u32(record)), b.u32(record + 4)});
        }
    }

    bool selects_a_slot(const DecodedClass &c) const {
        return std::any_of(c.permissions.begin(), c.permissions.end(),
                           [](const DecodedClass::Permission &p) { return p.slot != kNoSlot; });
    }

    void decode_class_types(DecodedClass &c, const BlobView &b) {
        using H = tavril_custom_class_blob_t;
        // A type record is as long as the permission count makes it: 8 fixed bytes and one 4-byte
        // rule for each slot, so 20 bytes for three permissions. Every record of the class has the
        // same length.
        const uint32_t at = b.u32(offsetof(H, types_offset));
        const uint64_t record_size = format::class_record_size(c.permission_count);
        c.types_inside = b.holds(at, c.type_count, record_size);
        if (!c.types_inside) {
            // Read only for a permission with a rule slot; verify asks for
            // the array in every class.
            if (selects_a_slot(c)) format::check_class_types(b, collect(c.place, b));
            // The types stay empty here, and types_inside remembers why, so that check_rules does
            // not try to walk the records.
            return;
        }
        for (uint64_t t = 0; t < c.type_count; ++t) {
            const uint64_t record = at + t * record_size;
            // The first word is the sender's type id, the second the offset that is added to each
            // rule's own offset to find its ranges.
            DecodedClass::TypeRecord r{b.at(record), b.u32(record), b.u32(record + 4), {}};
            for (uint64_t k = 0; k < c.permission_count; ++k) {
                const uint64_t rule = record + 8 + k * 4;
                // Rules are stored by slot, so the position in this vector is the slot number that
                // a permission refers to.
                r.rules.push_back({b.at(rule), b.u16(rule), b.u16(rule + 2)});
            }
            c.types.push_back(std::move(r));
        }
    }

    // The ranges inside the blob, up to what range_count and the rules ask.
    void decode_ranges(DecodedClass &c, const BlobView &b) {
        const uint32_t at = b.u32(offsetof(tavril_custom_class_blob_t, range_offset));
        c.ranges_at = b.at(at);
        // The stored range_count may be smaller than what the rules reach. With a count of 4 and a
        // rule covering ranges 3 to 6, seven are wanted; if the blob has room for six, six are
        // decoded, and rule_ranges later finds that this rule does not fit.
        uint64_t wanted = c.range_count;
        for (const DecodedClass::TypeRecord &t : c.types)
            for (const DecodedClass::Rule &r : t.rules)
                if (r.count != 0) wanted = std::max(wanted, rule_end(t, r));
        // As in decode_mappings, an offset past the blob gives no room instead of a wrapped
        // difference.
        const uint64_t room = at > b.size() ? 0 : (b.size() - at) / kRangeSize;
        for (uint64_t i = 0; i < std::min(wanted, room); ++i)
            c.ranges.push_back({b.at(at + i * kRangeSize), b.u16(at + i * kRangeSize),
                                b.u16(at + i * kRangeSize + 2)});
    }

    // Every rule a permission name selects must have its ranges inside.
    void check_rules(const DecodedClass &c, const BlobView &b) {
        // The records cannot be walked when their array runs outside the blob.
        if (!c.types_inside) return;
        // Permissions may share a slot, and the set makes each slot checked once, so a fault is
        // not reported again for every name. Slots at or above the permission count are left out,
        // as they would point behind the record.
        std::set<uint32_t> selected;
        for (const DecodedClass::Permission &p : c.permissions)
            if (p.slot != kNoSlot && p.slot < c.permission_count) selected.insert(p.slot);
        for (const uint32_t slot : selected) format::check_slot_rules(b, slot, collect(c.place, b));
    }

    // Records may share their runs of mappings or ranges, which the model
    // spells out for each record; a file whose records reach more than the
    // model holds is not read further.
    bool check_expansion(size_t place, uint64_t at, uint64_t total) {
        // This limit on the number of runs spelled out is fixed and applies to one blob at a time,
        // apart from the byte budget that all blobs share. A total equal to the limit passes.
        if (total <= kMaxExpandedRuns) return true;
        problem("file-expansion", label(place), "", at,
                "the records reach " + std::to_string(total) +
                    " mappings or ranges together, more than the reader spells out (" +
                    std::to_string(kMaxExpandedRuns) + ")");
        return false;
    }

    // Counts a shared run once for every record that uses it: ten records over the same 100
    // mappings reach 1000. The 64-bit sum keeps large stored counts from wrapping below the limit.
    static uint64_t expanded(const DecodedDerive &d) {
        uint64_t total = 0;
        for (const DecodedDerive::Record &r : d.records) total += r.count;
        return total;
    }

    // Rules of slots that no permission selects are counted too, because class_of spells out the
    // rules of every slot.
    static uint64_t expanded(const DecodedClass &c) {
        uint64_t total = 0;
        for (const DecodedClass::TypeRecord &t : c.types)
            for (const DecodedClass::Rule &r : t.rules) total += r.count;
        return total;
    }

    // --- Group blob

    void decode_groups(size_t place) {
        // Works in two passes: the first checks every group and adds up what the model would need,
        // the second copies the members once that was granted. No shared check covers this blob as
        // a whole, so the header size is tested here.
        const std::optional<BlobView> b = bytes_of(place);
        if (!b) return;
        auto report_to = collect(place, *b);
        if (b->size() < kGroupsHeaderSize) {
            report_to(Fault{Fault::Kind::short_blob, "group blob", 0, 0, 0, 0, kGroupsHeaderSize});
            return;
        }
        DecodedGroups g;
        g.place = place;
        read_string_table(g, *b, offsetof(GroupsBlob, string_offset));
        const uint32_t count = b->u32(offsetof(GroupsBlob, group_count));
        const uint32_t groups_at = b->u32(offsetof(GroupsBlob, groups_offset));
        const uint32_t members_at = b->u32(offsetof(GroupsBlob, members_offset));
        // This test comes before the reserve below, so a made-up group_count cannot ask for more
        // memory than the blob's size accounts for.
        if (!format::check_array(*b, offsetof(GroupsBlob, groups_offset), groups_at, count,
                                 kGroupRecordSize, "group array", report_to))
            return;
        bool ok = true;
        uint64_t spelled = 0;  // the model's bytes: names, and members of 4 bytes each
        g.groups.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t at = groups_at + i * kGroupRecordSize;
            DecodedGroups::Group group{
                stored_name(g, *b, at, b->u32(at + offsetof(GroupRecord, name_offset))), 0, {}};
            const std::string what = "group " + std::to_string(i);
            // The call stands first so that it still runs, and reports, after an earlier group has
            // failed.
            ok = check_name(place, *b, what, group.name, g.string_offset) && ok;
            const uint32_t first = b->u32(at + offsetof(GroupRecord, first_member));
            const uint32_t n = b->u32(at + offsetof(GroupRecord, member_count));
            // This is arithmetic on positions alone; whether the members lie inside is decided by
            // the next test.
            group.members_at = b->at(members_at + uint64_t{first} * kGroupMemberSize);
            // The sum is taken in 64 bits, so a large first with a small count cannot wrap to the
            // start of the array.
            if (!b->holds(members_at, uint64_t{first} + n, kGroupMemberSize)) {
                problem("file-bounds", label(place), what,
                        b->at(at + offsetof(GroupRecord, first_member)),
                        "members " + std::to_string(first) + " + " + std::to_string(n) +
                            " run past the blob's " + std::to_string(b->size()) + " bytes");
                ok = false;
                continue;
            }
            spelled += group.name.text.size() + uint64_t{n} * kGroupMemberSize;
            g.groups.push_back(std::move(group));
        }
        // Groups may share their runs of members: count before copying any.
        if (!ok || !spend(place, b->at(0), spelled)) return;
        // A group with a bad run was never pushed, but then ok was false and the function has
        // returned. So here g.groups[i] belongs to record i, and the members can be read without
        // another test.
        for (uint64_t i = 0; i < g.groups.size(); ++i) {
            const uint64_t at = groups_at + i * kGroupRecordSize;
            const uint32_t first = b->u32(at + offsetof(GroupRecord, first_member));
            const uint32_t n = b->u32(at + offsetof(GroupRecord, member_count));
            std::vector<uint32_t> &members = g.groups[i].members;
            members.reserve(n);
            for (uint64_t m = 0; m < n; ++m)
                members.push_back(b->u32(members_at + (uint64_t{first} + m) * kGroupMemberSize));
        }
        out_.groups = std::move(g);
    }

    // --- Assertions blob

    // The runs of every record together take at most the entries of their
    // array, so that what the blob stands for is no larger than the blob.
    struct AssertionArrays {
        // The positions and sizes of the two arrays that all records draw from, with the number of
        // entries taken so far. read_set and read_names raise the counters, so the same object
        // must be passed through both loops.
        uint32_t intervals_at = 0, interval_count = 0, names_at = 0, name_count = 0;
        uint64_t intervals_taken = 0, names_taken = 0;
    };

    // Reads a pair of first and count and copies the intervals it names. Two limits apply: the run
    // must lie in the array, and all runs together may not take more than the array holds. With 10
    // intervals, a first run 0 + 6 passes, while a second 0 + 6 lies inside but brings the total
    // to 12 and is refused.
    bool read_set(size_t place, const BlobView &b, const std::string &what, uint64_t field,
                  AssertionArrays &a, DecodedAssertions::Set &set) {
        set.first = b.u32(field);
        const uint32_t count = b.u32(field + 4);
        a.intervals_taken += count;
        if (uint64_t{set.first} + count > a.interval_count || a.intervals_taken > a.interval_count) {
            problem("file-bounds", label(place), what, b.at(field),
                    "intervals " + std::to_string(set.first) + " + " + std::to_string(count) +
                        " lie beyond the " + std::to_string(a.interval_count) +
                        " of the interval array, or beyond what the other records leave");
            return false;
        }
        // Each interval is two 32-bit words. decode_assertions has checked the whole array, so the
        // entries below interval_count can be read.
        for (uint64_t i = set.first; i < uint64_t{set.first} + count; ++i)
            set.intervals.push_back({b.u32(a.intervals_at + i * 8), b.u32(a.intervals_at + i * 8 + 4)});
        return true;
    }

    // Follows the same two limits as read_set, but for the name array, whose entries are offsets
    // into the string table. A bad name does not end the loop, so each bad name of the run is
    // reported.
    bool read_names(size_t place, const BlobView &b, DecodedAssertions &d, const std::string &what,
                    uint64_t field, AssertionArrays &a, std::vector<StoredName> &names) {
        const uint32_t first = b.u32(field);
        const uint32_t count = b.u32(field + 4);
        a.names_taken += count;
        if (uint64_t{first} + count > a.name_count || a.names_taken > a.name_count) {
            problem("file-bounds", label(place), what, b.at(field),
                    "names " + std::to_string(first) + " + " + std::to_string(count) +
                        " lie beyond the " + std::to_string(a.name_count) +
                        " of the name array, or beyond what the other records leave");
            return false;
        }
        bool ok = true;
        for (uint64_t i = first; i < uint64_t{first} + count; ++i) {
            const uint64_t at = a.names_at + i * 4;
            names.push_back(stored_name(d, b, at, b.u32(at)));
            ok = check_name(place, b, what, names.back(), d.string_offset) && ok;
        }
        return ok;
    }

    // For a string whose table offset stands directly in the record, without going through the
    // name array.
    bool read_string(size_t place, const BlobView &b, DecodedAssertions &d, const std::string &what,
                     uint64_t field, StoredName &name) {
        name = stored_name(d, b, field, b.u32(field));
        return check_name(place, b, what, name, d.string_offset);
    }

    // All or nothing: the first rule that fails ends the decoding, and the assertions stay unset
    // instead of being kept in part.
    void decode_assertions(size_t place) {
        const std::optional<BlobView> b = bytes_of(place);
        if (!b) return;
        auto report_to = collect(place, *b);
        if (b->size() < kAssertionsHeaderSize) {
            report_to(
                Fault{Fault::Kind::short_blob, "assertions blob", 0, 0, 0, 0, kAssertionsHeaderSize});
            return;
        }
        DecodedAssertions d;
        d.place = place;
        read_string_table(d, *b, 36);
        // In the header each count stands directly before the offset of its array, from byte 4 on.
        // The array checks below are given the position of the offset field, so that is where a
        // problem points.
        const uint32_t never_count = b->u32(4), never_at = b->u32(8);
        const uint32_t reach_count = b->u32(12), reach_at = b->u32(16);
        // The struct takes the offset before the count, the reverse of the header's order, so the
        // arguments look swapped but are not.
        AssertionArrays a{b->u32(24), b->u32(20), b->u32(32), b->u32(28), 0, 0};
        d.intervals_at = b->at(a.intervals_at);
        bool ok = format::check_array(*b, 8, never_at, never_count, kNeverRecordSize, "never array",
                                      report_to);
        // The check stands to the left of &&, so each of the four arrays is judged and reported
        // even when an earlier one failed.
        ok = format::check_array(*b, 16, reach_at, reach_count, kReachRecordSize, "reach array",
                                 report_to) &&
             ok;
        ok = format::check_array(*b, 24, a.intervals_at, a.interval_count, 8, "interval array",
                                 report_to) &&
             ok;
        ok = format::check_array(*b, 32, a.names_at, a.name_count, 4, "name array", report_to) &&
             ok;
        // What the records stand for is at most what their arrays hold (the
        // runs may not take more), so it is spent up front.
        if (!ok || !spend(place, b->at(0),
                          uint64_t{a.interval_count} * 8 + uint64_t{a.name_count} * 4 + b->size()))
            return;
        for (uint64_t i = 0; ok && i < never_count; ++i) {
            const uint64_t at = never_at + i * kNeverRecordSize;
            const std::string what = "never rule " + std::to_string(i);
            DecodedAssertions::Never n;
            n.at = b->at(at);
            // The two strings take 4 bytes each, and the five pairs of first and count that follow
            // take 8 each, at 8, 16, 24, 32 and 40, so the fields fill 48 bytes. The chain stops
            // at the first part that fails.
            ok = read_string(place, *b, d, what, at, n.class_name) &&
                 read_string(place, *b, d, what, at + 4, n.reason) &&
                 read_names(place, *b, d, what, at + 8, a, n.permissions) &&
                 read_set(place, *b, what, at + 16, a, n.senders) &&
                 read_set(place, *b, what, at + 24, a, n.except_senders) &&
                 read_set(place, *b, what, at + 32, a, n.objects) &&
                 read_set(place, *b, what, at + 40, a, n.except_objects);
            // A rule read in part may be pushed here, but ok is false then and the whole of d is
            // dropped at the end.
            d.never.push_back(std::move(n));
        }
        for (uint64_t i = 0; ok && i < reach_count; ++i) {
            const uint64_t at = reach_at + i * kReachRecordSize;
            const std::string what = "never_reach rule " + std::to_string(i);
            DecodedAssertions::Reach r;
            r.at = b->at(at);
            // Here the reason comes first and the names last, unlike in a never rule: from at 4,
            // to at 12 and through at 20.
            ok = read_string(place, *b, d, what, at, r.reason) &&
                 read_set(place, *b, what, at + 4, a, r.from) &&
                 read_set(place, *b, what, at + 12, a, r.to) &&
                 read_names(place, *b, d, what, at + 20, a, r.through);
            d.reach.push_back(std::move(r));
        }
        if (ok) out_.assertions = std::move(d);
    }

public:
    // A rule's ranges are [first, end) of the range array; first is the
    // 32-bit sum the library takes.
    static uint32_t rule_first(const DecodedClass::TypeRecord &t, const DecodedClass::Rule &r) {
        // Both helpers are public because rule_ranges, outside the class, must find a rule's
        // ranges by the same arithmetic as the decoder. A range offset of 100, a rule offset of 5
        // and a count of 3 give the ranges 105 up to but not including 108.
        return format::rule_first(t.range_offset, r.offset);
    }
    static uint64_t rule_end(const DecodedClass::TypeRecord &t, const DecodedClass::Rule &r) {
        return format::rule_end(rule_first(t, r), r.count);
    }

private:
    // The bytes belong to the caller and must stay alive while the decoder works.
    std::span<const uint8_t> file_;
    // Not owned; decode_file passes the address of its own argument, which lives until run has
    // returned.
    const ClassSink *take_ = nullptr;  // given each class blob instead of out_.classes
    DecodedFile out_;
    bool classes_too_ = true;  // decode the class blobs the index lists
    // The initializer reads file_, so this member must stay declared after it: members are
    // initialized in the order of their declaration.
    uint64_t budget_ = model_budget(file_.size());  // model bytes left to spend
};

// --- The model

uint32_t file_policy_id(const DecodedFile &d) {
    // The index speaks for the file when it was decoded, then the derive blob; without either, the
    // model's own default is used.
    if (d.index) return d.index->policy_id;
    if (d.derive) return d.derive->policy_id;
    return Policy{}.policy_id;
}

// Copies the names out for each source type. Indexing d.mappings needs no test, since
// decode_derive publishes its result only when every run lies in the decoded part. A record
// without mappings still leaves an entry with an empty list.
std::map<uint32_t, std::vector<DerivedName>> derived_names(const DecodedDerive &d) {
    std::map<uint32_t, std::vector<DerivedName>> out;
    for (const DecodedDerive::Record &r : d.records) {
        if (out.count(r.type_id)) continue;  // the bisection reaches one; verify flags the rest
        std::vector<DerivedName> &names = out[r.type_id];
        for (uint64_t j = r.first; j < uint64_t{r.first} + r.count; ++j)
            names.push_back({std::string(d.mappings[j].name.text), d.mappings[j].type_id});
    }
    return out;
}

// The ranges of one rule, as far as the blob holds them (a rule of a slot no
// permission selects is never read by the library and may point anywhere).
std::vector<Range> rule_ranges(const DecodedClass &c, const DecodedClass::TypeRecord &t,
                               const DecodedClass::Rule &r) {
    std::vector<Range> out;
    // A rule that reaches past the decoded ranges becomes empty as a whole and is not cut short.
    // In a class that loads this can happen only to slots no permission selects, as check_rules
    // has vouched for the others.
    if (r.count == 0 || Decoder::rule_end(t, r) > c.ranges.size()) return out;
    for (uint64_t i = Decoder::rule_first(t, r); i < Decoder::rule_end(t, r); ++i)
        out.push_back({c.ranges[i].low, c.ranges[i].high});
    return out;
}

// Builds the model's class from copies, with the listed name as its name; in a class that loads,
// the name stored in the blob is the same whenever it could be read.
Class class_of(const DecodedClass &c, uint32_t policy_id) {
    Class cls;
    cls.name = c.listed_name;
    cls.class_id = c.class_id;
    // The class keeps an id of its own just where it differs from the given one, so an unset id
    // means the policy's.
    if (c.policy_id != policy_id) cls.policy_id = c.policy_id;
    for (const DecodedClass::Permission &p : c.permissions)
        cls.permissions.push_back({std::string(p.name.text), p.slot});
    for (const DecodedClass::TypeRecord &t : c.types) {
        ClassType type{t.type_id, {}};
        // One entry is added for each slot, empty ones included. Leaving out an empty rule would
        // shift the later ones away from the slots that the permissions name.
        for (const DecodedClass::Rule &r : t.rules) type.rules.push_back(rule_ranges(c, t, r));
        cls.types.push_back(std::move(type));
    }
    return cls;
}

std::vector<std::string> names_of(const std::vector<StoredName> &names) {
    std::vector<std::string> out;
    for (const StoredName &n : names) out.emplace_back(n.text);
    return out;
}

// The values are listed by position, so their order must match the members of the model's structs.
// Several neighbours have the same type, and a swap between them would still compile.
Assertions assertions_of(const DecodedAssertions &d) {
    Assertions out;
    for (const DecodedAssertions::Never &n : d.never)
        out.never.push_back({std::string(n.class_name.text), names_of(n.permissions),
                             n.senders.intervals, n.except_senders.intervals, n.objects.intervals,
                             n.except_objects.intervals, std::string(n.reason.text)});
    for (const DecodedAssertions::Reach &r : d.reach)
        out.never_reach.push_back(
            {r.from.intervals, r.to.intervals, names_of(r.through), std::string(r.reason.text)});
    return out;
}

// Puts the model together from the blobs that were decoded; a blob that failed leaves its part
// empty. No problems are added here, so whoever needs to know whether something is absent must
// look at the decoded file's list.
Policy model_of(const DecodedFile &d) {
    Policy p;
    // Set before the classes, since class_of compares each class's policy id with it.
    p.policy_id = file_policy_id(d);
    // The names are stored in order of type id, so the position in p.types is the id.
    if (d.type_map)
        for (const StoredName &n : d.type_map->names) p.types.emplace_back(n.text);
    if (d.derive) p.derived = derived_names(*d.derive);
    // Classes with any problem are left out of the model altogether.
    for (const DecodedClass &c : d.classes)
        if (c.loads) p.classes.push_back(class_of(c, p.policy_id));
    // emplace keeps the first group of a name; a later one with the same name is dropped.
    if (d.groups)
        for (const DecodedGroups::Group &g : d.groups->groups)
            p.groups.emplace(std::string(g.name.text), g.members);
    if (d.assertions) p.assertions = assertions_of(*d.assertions);
    return p;
}

}  // namespace

// Reads the tag from its lowest byte up, so 0x50414D54 becomes "TMAP". A single byte outside the
// visible ASCII characters, a space included, turns the whole tag into hex, so the result can
// always be printed.
std::string tag_name(uint32_t tag) {
    std::string letters;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(tag >> (8 * i));
        if (c < 0x21 || c > 0x7E) return hex(tag);
        letters += static_cast<char>(c);
    }
    return letters;
}

Diagnostic file_problem(std::string_view id, Severity severity, BinaryPlace place,
                        std::string message) {
    Diagnostic d;
    d.id = id;
    d.severity = severity;
    d.where = std::move(place);
    d.message = std::move(message);
    return d;
}

std::string format_problem(const Diagnostic &p) {
    // A problem in a binary file has no source text to quote, so an empty source set is enough.
    std::string line = render(p, SourceSet{}, false);
    line.pop_back();  // the renderer ends every diagnostic with a newline
    return line;
}

DecodedFile decode_file(std::span<const uint8_t> bytes) { return Decoder(bytes).run(); }

// Hands each class to take as soon as it is decoded instead of gathering them. The returned file
// therefore has no classes, and policy_of on it gives a model without any; a caller that wants
// them in the model has to use model_class inside take.
DecodedFile decode_file(std::span<const uint8_t> bytes, const ClassSink &take) {
    return Decoder(bytes, &take).run();
}

Policy policy_of(const DecodedFile &decoded) { return model_of(decoded); }

// policy_id should be the id of the whole file, because the class records its own id only where
// the two differ.
Class model_class(const DecodedClass &decoded, uint32_t policy_id) {
    return class_of(decoded, policy_id);
}

// Judges a blob by itself under the same checks as in a file. listed_name matters for class blobs
// alone.
bool blob_loads(uint32_t tag, std::span<const uint8_t> blob, std::string_view listed_name) {
    return Decoder(blob).loads_alone(tag, listed_name);
}

// Problems do not keep a model from being returned: once the header is good, it holds whatever
// loaded, so a caller must read problems before relying on it.
ReadResult read_policy(std::span<const uint8_t> bytes) {
    DecodedFile d = decode_file(bytes);
    ReadResult r;
    // The layout is moved out of d further down, so header_ok has to be read before that.
    if (d.layout.header_ok) r.policy = model_of(d);
    r.problems = std::move(d.problems);
    r.layout = std::move(d.layout);
    return r;
}

}  // namespace tavril::policy
