// class_view.cpp: a class blob's records read in place.
#include "class_view.h"

#include <tavril/tavril_file.h>

#include <cstddef>

namespace tavril::policy {

namespace {

using Header = tavril_custom_class_blob_t;
using format::BlobView;

// An empty blob has no bytes to point into, wherever it lies.
BlobView blob_at(std::span<const uint8_t> file, const BlobPlace &place) {
    // std::span::subspan is undefined for an offset past the end of file, so a zero size returns
    // before the call; the place's offset is passed on all the same.
    if (place.size == 0) return BlobView(std::span<const uint8_t>(), place.offset);
    return BlobView(file.subspan(place.offset, place.size), place.offset);
}

}  // namespace

// Reads both bounds straight from the bytes of entry i. i is not checked against count_, so the
// caller keeps it below size().
Range RangeRun::operator[](uint32_t i) const {
    const uint8_t *r = at_ + uint64_t{i} * sizeof(tavril_custom_range_t);
    return {format::u16_at(r, offsetof(tavril_custom_range_t, low)),
            format::u16_at(r, offsetof(tavril_custom_range_t, high))};
}

std::vector<Range> RangeRun::ranges() const {
    std::vector<Range> out;
    out.reserve(count_);
    for (uint32_t i = 0; i < count_; ++i) out.push_back((*this)[i]);
    return out;
}

ClassView::ClassView(std::span<const uint8_t> file, const BlobPlace &place)
    : blob_(blob_at(file, place)), name_(place.name) {
    // Offsets in the header count from the start of the blob. They are held in 64 bits so that
    // adding index times record size later does not wrap at 32.
    strings_ = blob_.u32(offsetof(Header, string_offset));
    permissions_at_ = blob_.u32(offsetof(Header, permission_offset));
    permission_count_ = blob_.u32(offsetof(Header, permission_count));
    types_at_ = blob_.u32(offsetof(Header, types_offset));
    record_size_ = format::class_record_size(permission_count_);
    const uint32_t type_count = blob_.u32(offsetof(Header, type_count));
    // sender_type and rule do not check t. A count of 0 for an array that leaves the blob is what
    // keeps a loop up to sender_count() from reading there.
    sender_count_ = blob_.holds(types_at_, type_count, record_size_) ? type_count : 0;
    ranges_at_ = blob_.u32(offsetof(Header, range_offset));
    // The comparison comes first because the subtraction is unsigned: with a blob of 100 bytes and
    // ranges at 120 the room is 0, not a huge wrapped number.
    range_room_ = ranges_at_ > blob_.size()
                      ? 0
                      : (blob_.size() - ranges_at_) / sizeof(tavril_custom_range_t);
}

uint32_t ClassView::class_id() const { return blob_.u32(offsetof(Header, class_id)); }

uint32_t ClassView::policy_id() const { return blob_.u32(offsetof(Header, policy_id)); }

std::string_view ClassView::permission_name(uint32_t i) const {
    const uint64_t record = permissions_at_ + uint64_t{i} * sizeof(tavril_custom_permission_t);
    return blob_.text(strings_ +
                      blob_.u32(record + offsetof(tavril_custom_permission_t, name_offset)));
}

uint32_t ClassView::permission_slot(uint32_t i) const {
    const uint64_t record = permissions_at_ + uint64_t{i} * sizeof(tavril_custom_permission_t);
    return blob_.u32(record + offsetof(tavril_custom_permission_t, index));
}

uint32_t ClassView::sender_type(uint32_t t) const {
    return blob_.u32(types_at_ + uint64_t{t} * record_size_ +
                     offsetof(tavril_custom_type_t, type_id));
}

RangeRun ClassView::rule(uint32_t t, uint32_t slot) const {
    const format::RuleRanges r =
        format::rule_ranges(blob_.data() + types_at_ + uint64_t{t} * record_size_, slot);
    // The end of the run is held against range_room_, both counted in ranges, before a pointer to
    // it is formed; a run that does not fit becomes an empty RangeRun.
    if (r.count == 0 || format::rule_end(r.first, r.count) > range_room_) return {};
    return {blob_.data() + ranges_at_ + uint64_t{r.first} * sizeof(tavril_custom_range_t),
            r.count};
}

}  // namespace tavril::policy
