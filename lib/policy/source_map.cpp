// source_map.cpp: the source-map blob, written and read.
//
// After the 24-byte header the blob is a stream of words (files, then
// allows, each allow with its nested lists), then the string table. Names
// are (offset, size) pairs into the string table, so a name shared by many
// allows is stored and kept once. Version 1 writes each word as a u32
// little-endian; version 2, which the compiler writes, as an unsigned LEB128
// number, and a place's line as the zigzag difference from the line of the
// place before it: most words are small and places follow each other, so a
// map of version 2 is about a quarter of the same map in version 1.
#include "source_map.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace tavril::policy {

namespace {

// Words of each record before its nested lists: what a count of them must
// find left in the stream.
constexpr uint64_t kFileWords = 2;
constexpr uint64_t kPlaceWords = 3;
constexpr uint64_t kPermissionWords = 2 + kPlaceWords;
constexpr uint64_t kItemWords = 1 + 2 + kPlaceWords + 1;
constexpr uint64_t kAllowWords = 2 + kPlaceWords + 1 + 1 + 1 + 1;
constexpr uint64_t kRangeWords = 2;

uint32_t u32_at(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

// ---- Writing

class Encoder {
public:
    // Files renumbered: rank[f] is the number file f is written with.
    Encoder(std::vector<uint32_t> rank, uint32_t version)
        : rank_(std::move(rank)), version_(version) {}

    void word(uint32_t w) {
        if (version_ == 1) {
            const uint8_t bytes[4] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                                      static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 24)};
            words_.insert(words_.end(), bytes, bytes + 4);
            return;
        }
        varint(w);
    }
    void varint(uint64_t w) {
        for (; w >= 0x80; w >>= 7) words_.push_back(static_cast<uint8_t>(w | 0x80));
        words_.push_back(static_cast<uint8_t>(w));
    }
    void count(size_t n) {
        if (n > std::numeric_limits<uint32_t>::max()) throw WriteError("source map: too many records");
        word(static_cast<uint32_t>(n));
    }
    // text must outlive the encoder: the index keeps the view, not a copy
    // (a name written a million times is looked up a million times).
    void name(std::string_view text) {
        word(static_cast<uint32_t>(offset_of(text)));
        count(text.size());
    }
    // A class's or permission's name: a few thousand of them, each kept
    // once in the places and written by millions of allows, found first by
    // where its view points rather than by hashing its bytes.
    void kept_name(std::string_view text) {
        const auto [it, fresh] = by_view_.try_emplace(View{text.data(), text.size()}, 0);
        if (fresh) it->second = offset_of(text);
        word(static_cast<uint32_t>(it->second));
        count(text.size());
    }
    void place(const SourcePlace &at) {
        word(at.file < rank_.size() ? rank_[at.file] : at.file);
        if (version_ == 1) {
            word(at.line);
        } else {
            // Zigzag, 33 bits at most: 0, -1, 1, -2, ... as 0, 1, 2, 3, ...
            const int64_t delta = int64_t{at.line} - int64_t{line_};
            varint(delta < 0 ? (uint64_t(-delta) << 1) - 1 : uint64_t(delta) << 1);
            line_ = at.line;
        }
        word(at.column);
    }
    void item(const AllowItem &i) {
        word(static_cast<uint32_t>(i.kind));
        name(i.text);
        place(i.at);
        count(i.ids.size());
        for (const IdRange &r : i.ids) {
            word(r.low);
            word(r.high);
        }
    }
    Bytes finish(size_t file_count, size_t allow_count) {
        const uint64_t string_at = kSourceMapHeaderSize + words_.size();
        if (string_at + strings_.size() > std::numeric_limits<uint32_t>::max())
            throw WriteError("source map: more than 4 GiB");
        Bytes blob(kSourceMapHeaderSize);
        put_u32(blob, 0, kSourceMapTag);
        put_u32(blob, 4, version_);
        put_u32(blob, 8, static_cast<uint32_t>(file_count));
        put_u32(blob, 12, static_cast<uint32_t>(allow_count));
        put_u32(blob, 16, static_cast<uint32_t>(string_at));
        put_u32(blob, 20, static_cast<uint32_t>(strings_.size()));
        blob.reserve(blob.size() + words_.size() + strings_.size() + 3);
        blob.insert(blob.end(), words_.begin(), words_.end());
        blob.insert(blob.end(), strings_.begin(), strings_.end());
        while (blob.size() % 4) blob.push_back(0);
        return blob;
    }

private:
    std::vector<uint32_t> rank_;
    uint32_t version_;
    uint32_t line_ = 0;  // of the place before (version 2)
    Bytes words_;
    std::string strings_;
    size_t offset_of(std::string_view text) {
        auto [it, fresh] = offsets_.try_emplace(text, strings_.size());
        if (fresh) strings_ += text;
        if (strings_.size() > std::numeric_limits<uint32_t>::max())
            throw WriteError("source map: its names need more than 4 GiB");
        return it->second;
    }
    struct View {
        const char *data;
        size_t size;
        bool operator==(const View &) const = default;
    };
    struct ViewHash {
        size_t operator()(const View &v) const {
            return std::hash<const void *>()(v.data) * 31 + v.size;
        }
    };
    std::unordered_map<std::string_view, size_t> offsets_;
    std::unordered_map<View, size_t, ViewHash> by_view_;
};

// ---- Reading

// What is given each allow when the places are not kept: its index and the
// allow, whose views last until the call returns.
using AllowSink = std::function<void(size_t, const AllowPlace &)>;

class Decoder {
public:
    Decoder(std::span<const uint8_t> blob, const std::string &label, uint64_t base,
            const AllowSink *each = nullptr)
        : blob_(blob), label_(label), base_(base), each_(each) {}

    SourceMapRead run();

private:
    void problem(uint64_t at, std::string record, std::string message) {
        out_.problems.push_back(file_problem("file-bounds", Severity::error,
                                             {label_, std::move(record), base_ + at},
                                             std::move(message)));
        failed_ = true;
    }
    // The next word of the stream, or nothing once the stream is spent.
    std::optional<uint32_t> word() {
        if (failed_) return std::nullopt;
        if (version_ == 2) {
            const auto w = varint(32);
            if (!w) return std::nullopt;
            return static_cast<uint32_t>(*w);
        }
        if (cursor_ + 4 > end_) {
            problem(cursor_, record_, "the record runs past the string table");
            return std::nullopt;
        }
        const uint32_t w = u32_at(blob_, cursor_);
        cursor_ += 4;
        return w;
    }
    // An unsigned LEB128 number of no more than bits bits (at most ten bytes).
    std::optional<uint64_t> varint(unsigned bits) {
        const size_t at = cursor_;
        uint64_t w = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (cursor_ == end_) {
                problem(at, record_, "the record runs past the string table");
                return std::nullopt;
            }
            const uint8_t byte = blob_[cursor_++];
            if (shift >= bits) {
                problem(at, record_, "a word holds more than " + std::to_string(bits) + " bits");
                return std::nullopt;
            }
            w |= uint64_t{byte & 0x7Fu} << shift;
            if (!(byte & 0x80)) break;
        }
        if (w >> bits) {
            problem(at, record_, "a word holds more than " + std::to_string(bits) + " bits");
            return std::nullopt;
        }
        return w;
    }
    // The fewest bytes that n records of words_each words take.
    uint64_t least_bytes(uint64_t n, uint64_t words_each) const {
        return n * words_each * (version_ == 1 ? 4 : 1);
    }
    // A count whose records, words_each at least, must fit what is left.
    std::optional<uint32_t> count(uint64_t words_each, std::string_view what) {
        const size_t at = cursor_;
        const auto n = word();
        if (!n) return std::nullopt;
        if (least_bytes(*n, words_each) > end_ - cursor_) {
            problem(at, record_,
                    "the " + std::string(what) + " count " + std::to_string(*n) +
                        " is more than the blob's remaining bytes can hold");
            return std::nullopt;
        }
        return n;
    }
    std::optional<std::string_view> name() {
        const size_t at = cursor_;
        const auto offset = word();
        const auto size = word();
        if (!offset || !size) return std::nullopt;
        if (uint64_t{*offset} + *size > strings_.size()) {
            problem(at, record_, "a name runs past the string table");
            return std::nullopt;
        }
        return strings_.substr(*offset, *size);
    }
    std::optional<SourcePlace> place() {
        const size_t at = cursor_;
        const auto file = word();
        const std::optional<uint64_t> line =
            version_ == 1 ? std::optional<uint64_t>(word()) : (file ? varint(33) : std::nullopt);
        const auto column = line ? word() : std::nullopt;
        if (!file || !line || !column) return std::nullopt;
        if (*file >= file_count_) {
            problem(at, record_, "file " + std::to_string(*file) + " is not in the file list");
            return std::nullopt;
        }
        if (version_ == 1) return SourcePlace{*file, static_cast<uint32_t>(*line), *column};
        // Zigzag: 0, 1, 2, 3, ... stand for 0, -1, 1, -2, ...
        const int64_t delta =
            *line & 1 ? -static_cast<int64_t>(*line >> 1) - 1 : static_cast<int64_t>(*line >> 1);
        const int64_t absolute = int64_t{line_} + delta;
        if (absolute < 0 || absolute > std::numeric_limits<uint32_t>::max()) {
            problem(at, record_, "the line lies outside 0 to 4294967295");
            return std::nullopt;
        }
        line_ = static_cast<uint32_t>(absolute);
        return SourcePlace{*file, line_, *column};
    }
    bool ranges(std::vector<IdRange> &out) {
        const auto n = count(kRangeWords, "range");
        if (!n) return false;
        out.reserve(*n);
        for (uint32_t k = 0; k < *n; ++k) {
            const size_t at = cursor_;
            const auto low = word();
            const auto high = word();
            if (!low || !high) return false;
            if (*low > *high || (!out.empty() && uint64_t{out.back().high} + 1 >= *low)) {
                problem(at, record_, "ranges are not disjoint and ascending");
                return false;
            }
            out.push_back({*low, *high});
        }
        return true;
    }
    bool item(AllowItem &i) {
        const size_t at = cursor_;
        const auto kind = word();
        if (!kind) return false;
        if (*kind > static_cast<uint32_t>(AllowItem::Kind::id)) {
            problem(at, record_, "item kind " + std::to_string(*kind) + " is unknown");
            return false;
        }
        i.kind = static_cast<AllowItem::Kind>(*kind);
        const auto text = name();
        const auto where = text ? place() : std::nullopt;
        if (!where) return false;
        i.text = *text;
        i.at = *where;
        return ranges(i.ids);
    }
    bool items(std::vector<AllowItem> &out, std::string_view what) {
        const auto n = count(kItemWords, what);
        if (!n) return false;
        out.resize(*n);
        for (AllowItem &i : out)
            if (!item(i)) return false;
        return true;
    }
    bool allow(AllowPlace &a);

    std::span<const uint8_t> blob_;
    const std::string &label_;
    uint64_t base_;
    const AllowSink *each_;  // given each allow instead of places.allows
    SourceMapRead out_;
    std::string_view strings_;
    std::string record_;
    size_t cursor_ = kSourceMapHeaderSize;
    size_t end_ = 0;
    uint32_t file_count_ = 0;
    uint32_t version_ = 0;
    uint32_t line_ = 0;  // of the place before (version 2)
    bool failed_ = false;
};

// The union of the items' ids.
std::vector<IdRange> united(const std::vector<AllowItem> &items) {
    std::vector<IdRange> all;
    for (const AllowItem &i : items) all.insert(all.end(), i.ids.begin(), i.ids.end());
    std::sort(all.begin(), all.end(), [](const IdRange &a, const IdRange &b) { return a.low < b.low; });
    std::vector<IdRange> out;
    for (const IdRange &r : all) {
        if (!out.empty() && uint64_t{r.low} <= uint64_t{out.back().high} + 1)
            out.back().high = std::max(out.back().high, r.high);
        else
            out.push_back(r);
    }
    return out;
}

bool Decoder::allow(AllowPlace &a) {
    const auto class_name = name();
    const auto at = class_name ? place() : std::nullopt;
    if (!at) return false;
    a.class_name = *class_name;
    a.at = *at;
    const auto instances = count(kPlaceWords, "instance");
    if (!instances) return false;
    for (uint32_t k = 0; k < *instances; ++k) {
        const auto where = place();
        if (!where) return false;
        a.instances.push_back(*where);
    }
    const auto permissions = count(kPermissionWords, "permission");
    if (!permissions) return false;
    for (uint32_t k = 0; k < *permissions; ++k) {
        const auto perm = name();
        const auto where = perm ? place() : std::nullopt;
        if (!where) return false;
        a.permissions.push_back({*perm, *where});
    }
    if (!items(a.senders, "sender") || !items(a.objects, "object")) return false;
    a.sender_ids = united(a.senders);
    a.object_ids = united(a.objects);
    return true;
}

SourceMapRead Decoder::run() {
    if (blob_.size() < kSourceMapHeaderSize) {
        problem(0, "", "the blob is shorter than its 24-byte header");
        return std::move(out_);
    }
    version_ = u32_at(blob_, 4);
    if (version_ != 1 && version_ != 2) {
        problem(4, "", "version " + std::to_string(version_) + " is not 1 or 2");
        return std::move(out_);
    }
    file_count_ = u32_at(blob_, 8);
    const uint32_t allow_count = u32_at(blob_, 12);
    const uint64_t string_at = u32_at(blob_, 16);
    const uint64_t string_size = u32_at(blob_, 20);
    if (string_at < kSourceMapHeaderSize || string_at + string_size > blob_.size()) {
        problem(16, "", "the string table lies outside the blob");
        return std::move(out_);
    }
    end_ = static_cast<size_t>(string_at);
    Places places;
    // One copy of the string table; every name is a view into it.
    strings_ = places.keep(std::string(blob_.begin() + static_cast<ptrdiff_t>(string_at),
                                       blob_.begin() + static_cast<ptrdiff_t>(string_at + string_size)));
    if (least_bytes(file_count_, kFileWords) > end_ - cursor_) {
        problem(8, "", "the file count " + std::to_string(file_count_) +
                           " is more than the blob can hold");
        return std::move(out_);
    }
    for (uint32_t f = 0; f < file_count_; ++f) {
        record_ = "file " + std::to_string(f);
        const auto path = name();
        if (!path) return std::move(out_);
        places.files.emplace_back(*path);
    }
    if (least_bytes(allow_count, kAllowWords) > end_ - cursor_) {
        problem(12, "", "the allow count " + std::to_string(allow_count) +
                            " is more than the blob can hold");
        return std::move(out_);
    }
    if (!each_) places.allows.resize(allow_count);
    std::optional<SourcePlace> before;
    for (uint32_t k = 0; k < allow_count; ++k) {
        record_ = "allow " + std::to_string(k);
        AllowPlace given;
        AllowPlace &a = each_ ? given : places.allows[k];
        if (!allow(a)) return std::move(out_);
        if (before && source_before(a.at, *before)) {
            problem(cursor_, record_, "the allows are not in source order");
            return std::move(out_);
        }
        before = a.at;
        if (each_) (*each_)(k, a);
    }
    if (cursor_ != end_) {
        problem(cursor_, "", std::to_string(end_ - cursor_) +
                                 " bytes between the last allow and the string table");
        return std::move(out_);
    }
    out_.places = std::move(places);
    return std::move(out_);
}

}  // namespace

Bytes encode_source_map(const Places &places, uint32_t version) {
    // The files in path order and the allows in source order (sort_files),
    // so that the order of the modules on the command line leaves the bytes
    // as they are; found as two permutations rather than by sorting a copy
    // of every allow.
    std::vector<uint32_t> files(places.files.size());
    std::iota(files.begin(), files.end(), 0u);
    std::stable_sort(files.begin(), files.end(),
                     [&](uint32_t a, uint32_t b) { return places.files[a] < places.files[b]; });
    std::vector<uint32_t> rank(files.size());
    for (uint32_t k = 0; k < files.size(); ++k) rank[files[k]] = k;
    const std::vector<size_t> allows = allows_in_source_order(places);
    Encoder e(std::move(rank), version);
    for (const uint32_t f : files) e.name(places.files[f]);
    for (const size_t k : allows) {
        const AllowPlace &a = places.allows[k];
        e.kept_name(a.class_name);
        e.place(a.at);
        e.count(a.instances.size());
        for (const SourcePlace &at : a.instances) e.place(at);
        e.count(a.permissions.size());
        for (const AllowPermission &p : a.permissions) {
            e.kept_name(p.name);
            e.place(p.at);
        }
        e.count(a.senders.size());
        for (const AllowItem &i : a.senders) e.item(i);
        e.count(a.objects.size());
        for (const AllowItem &i : a.objects) e.item(i);
    }
    return e.finish(places.files.size(), places.allows.size());
}

SourceMapRead decode_source_map(std::span<const uint8_t> blob, const std::string &label,
                                uint64_t base) {
    return Decoder(blob, label, base).run();
}

namespace {

// The first source-map blob of the file, or nullptr; a problem when it lies
// outside the file.
const BlobPlace *source_map_blob(std::span<const uint8_t> file, const FileLayout &layout,
                                 std::vector<Diagnostic> &problems) {
    for (const BlobPlace &p : layout.blobs) {
        if (!p.descriptor || p.tag != kSourceMapTag) continue;
        if (p.inside && uint64_t{p.offset} + p.size <= file.size()) return &p;
        problems.push_back(file_problem("file-bounds", Severity::error, {p.label, "", p.offset},
                                        "the blob lies outside the file"));
        return nullptr;
    }
    return nullptr;
}

// What check_source_map finds in allow k, warned as warn(k, message).
template <typename Warn>
void check_allow(size_t k, const AllowPlace &a, const Policy &model, Warn warn) {
    const Class *cls = model.find_class(a.class_name);
    if (!cls) {
        warn(k, "the policy has no class named as this allow's");
        return;
    }
    for (const AllowPermission &p : a.permissions)
        if (std::none_of(cls->permissions.begin(), cls->permissions.end(),
                         [&](const Permission &q) { return q.name == p.name; }))
            warn(k, "the allow names a permission its class lacks");
    const auto beyond = [&](const std::vector<IdRange> &ids) {
        return !ids.empty() && ids.back().high >= model.types.size();
    };
    if (beyond(a.sender_ids) || beyond(a.object_ids))
        warn(k, "the allow names a type id the type map lacks");
}

auto warner(std::vector<Diagnostic> &problems, const std::string &label, uint64_t base) {
    return [&problems, &label, base](size_t k, std::string message) {
        problems.push_back(file_problem("file-source-map", Severity::warning,
                                        {label, "allow " + std::to_string(k), base},
                                        std::move(message)));
    };
}

}  // namespace

SourceMapRead read_source_map(std::span<const uint8_t> file, const FileLayout &layout) {
    SourceMapRead r;
    const BlobPlace *p = source_map_blob(file, layout, r.problems);
    if (!p) return r;
    return decode_source_map(file.subspan(p->offset, p->size), p->label, p->offset);
}

std::vector<Diagnostic> check_source_map(const Places &places, const Policy &model,
                                         const std::string &label, uint64_t base) {
    std::vector<Diagnostic> problems;
    for (size_t k = 0; k < places.allows.size(); ++k)
        check_allow(k, places.allows[k], model, warner(problems, label, base));
    return problems;
}

std::vector<Diagnostic> verify_source_map(std::span<const uint8_t> file, const FileLayout &layout,
                                          const Policy &model) {
    std::vector<Diagnostic> problems;
    const BlobPlace *p = source_map_blob(file, layout, problems);
    if (!p) return problems;
    std::vector<Diagnostic> found;  // kept only when the whole blob reads
    const AllowSink each = [&](size_t k, const AllowPlace &a) {
        check_allow(k, a, model, warner(found, p->label, p->offset));
    };
    SourceMapRead read =
        Decoder(file.subspan(p->offset, p->size), p->label, p->offset, &each).run();
    problems = std::move(read.problems);
    if (read.places)
        problems.insert(problems.end(), std::make_move_iterator(found.begin()),
                        std::make_move_iterator(found.end()));
    return problems;
}

}  // namespace tavril::policy
