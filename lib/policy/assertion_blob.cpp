// assertion_blob.cpp: the assertions blob (kAssertionsTag, writer.h) as the
// compiler lays it out: records in the order given, each run placed after
// the previous one, equal strings stored once.
#include <algorithm>
#include <map>
#include <utility>
#include <string_view>

#include "writer.h"

namespace tavril::policy {

namespace {

// Gathers NUL-terminated strings and gives each its byte offset within the string area. Adding
// "file", "dir" and "file" again returns 0, 5 and 0.
class Strings {
public:
    uint32_t add(std::string_view text) {
        // The terminator is the only end mark stored, so a NUL inside the text would cut it short
        // for a reader.
        if (text.find('\0') != std::string_view::npos)
            throw WriteError("an assertion's name or reason holds a NUL byte");
        // size_word() is evaluated before the bytes are appended, so a new text maps to the offset
        // where it is about to start; for a known one the value is discarded.
        const auto [it, fresh] = seen_.try_emplace(std::string(text), size_word());
        if (fresh) {
            bytes_.insert(bytes_.end(), text.begin(), text.end());
            bytes_.push_back(0);
        }
        return it->second;
    }
    const Bytes &bytes() const { return bytes_; }

private:
    uint32_t size_word() const {
        if (bytes_.size() > 0xFFFFFFFFu) throw WriteError("the assertions' strings exceed 4 GiB");
        return static_cast<uint32_t>(bytes_.size());
    }
    std::map<std::string, uint32_t, std::less<>> seen_;
    Bytes bytes_;
};

// The arrays as they fill, and each record's words.
struct Layout {
    std::vector<TypeInterval> intervals;
    std::vector<uint32_t> names;
    Strings strings;
    std::vector<uint32_t> words;  // never records, then reach records

    // A run is two words, first index and count, in elements rather than bytes. The index must be
    // taken before the append. The casts may narrow unchecked here, since encode_assertions throws
    // on the total size before using the words.
    void run(const TypeSet &set) {
        words.push_back(static_cast<uint32_t>(intervals.size()));
        words.push_back(static_cast<uint32_t>(set.size()));
        intervals.insert(intervals.end(), set.begin(), set.end());
    }
    void run(const std::vector<std::string> &list) {
        words.push_back(static_cast<uint32_t>(names.size()));
        words.push_back(static_cast<uint32_t>(list.size()));
        // Only string bytes are shared: a repeated list still gets its own run of offsets.
        for (const std::string &n : list) names.push_back(strings.add(n));
    }
};

uint32_t word(uint64_t value) {
    if (value > 0xFFFFFFFFu) throw WriteError("the assertions blob exceeds 4 GiB");
    return static_cast<uint32_t>(value);
}

}  // namespace

Bytes encode_assertions(const Assertions &assertions) {
    Layout l;
    // The push order is the record's layout: two strings and five runs make 12 words, so
    // kNeverRecordSize must be 48.
    for (const NeverAllow &n : assertions.never) {
        l.words.push_back(l.strings.add(n.class_name));
        l.words.push_back(l.strings.add(n.reason));
        l.run(n.permissions);
        l.run(n.senders);
        l.run(n.except_senders);
        l.run(n.objects);
        l.run(n.except_objects);
    }
    // One string and three runs make 7 words, 28 bytes, to match kReachRecordSize.
    for (const NeverReach &r : assertions.never_reach) {
        l.words.push_back(l.strings.add(r.reason));
        l.run(r.from);
        l.run(r.to);
        l.run(r.through);
    }
    // Sums stay in 64 bits so that word() sees an overflow instead of a wrapped value. With a
    // 44-byte header, one never record and two intervals, reach_at and intervals_at are 92 and
    // names_at is 108.
    const uint64_t never_at = kAssertionsHeaderSize;
    const uint64_t reach_at = never_at + assertions.never.size() * kNeverRecordSize;
    const uint64_t intervals_at = reach_at + assertions.never_reach.size() * kReachRecordSize;
    const uint64_t names_at = intervals_at + l.intervals.size() * 8;
    const uint64_t strings_at = names_at + l.names.size() * 4;
    const uint64_t size = strings_at + l.strings.bytes().size();
    Bytes blob(word(size), 0);
    const uint32_t header[] = {kAssertionsTag,
                               word(assertions.never.size()),
                               word(never_at),
                               word(assertions.never_reach.size()),
                               word(reach_at),
                               word(l.intervals.size()),
                               word(intervals_at),
                               word(l.names.size()),
                               word(names_at),
                               word(strings_at),
                               word(l.strings.bytes().size())};
    size_t at = 0;
    // std::exchange yields the current offset and steps at by 4. Nothing seeks to the computed
    // offsets, so the arrays must be written in the order they were summed.
    for (const uint32_t w : header) put_u32(blob, std::exchange(at, at + 4), w);
    for (const uint32_t w : l.words) put_u32(blob, std::exchange(at, at + 4), w);
    for (const TypeInterval &i : l.intervals) {
        put_u32(blob, std::exchange(at, at + 4), i.low);
        put_u32(blob, std::exchange(at, at + 4), i.high);
    }
    for (const uint32_t n : l.names) put_u32(blob, std::exchange(at, at + 4), n);
    std::copy(l.strings.bytes().begin(), l.strings.bytes().end(),
              blob.begin() + static_cast<std::ptrdiff_t>(at));
    return blob;
}

}  // namespace tavril::policy
