// class_view.h: a class blob read where it lies.
//
// For a command that goes through a large file class by class (show)
// without building the model: the view reads the blob's records in place,
// with the reader's bounds and the shared rule arithmetic
// (tavril/format_rules.h), and gives what policy_of's model holds for the
// class. Only for a class blob that loads (DecodedClass::loads,
// VerifiedClass::loads): its header and permission records then lie inside
// it and every permission name ends inside; its sender records lie inside,
// or none is read (as the reader reads none).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "model.h"
#include "reader.h"

namespace tavril::policy {

// The ranges of one rule, in stored order, where they lie in the file.
class RangeRun {
public:
    RangeRun() = default;
    RangeRun(const uint8_t *at, uint32_t count) : at_(at), count_(count) {}
    bool empty() const { return count_ == 0; }
    uint32_t size() const { return count_; }
    Range operator[](uint32_t i) const;
    std::vector<Range> ranges() const;  // as rule_of gives them in the model

private:
    const uint8_t *at_ = nullptr;
    uint32_t count_ = 0;
};

class ClassView {
public:
    // The class blob at place, a class blob of the layout of file that loads.
    // The view reads file's bytes, which the caller keeps alive.
    ClassView(std::span<const uint8_t> file, const BlobPlace &place);

    std::string_view name() const { return name_; }  // as the custom index lists it
    uint32_t class_id() const;
    uint32_t policy_id() const;  // built for: the model's Class::policy_id, else the file's
    uint32_t permission_count() const { return permission_count_; }
    std::string_view permission_name(uint32_t i) const;
    uint32_t permission_slot(uint32_t i) const;  // kNoSlot: none

    // The sender records, in stored order: none when their array does not
    // lie inside the blob.
    uint32_t sender_count() const { return sender_count_; }
    uint32_t sender_type(uint32_t t) const;
    // Rule slot slot (below permission_count) of sender t: empty for a rule
    // of no range, or whose ranges do not lie inside the blob (a slot no
    // permission selects may point anywhere; the library never reads it).
    RangeRun rule(uint32_t t, uint32_t slot) const;

private:
    format::BlobView blob_;
    std::string_view name_;
    uint64_t strings_ = 0, permissions_at_ = 0, types_at_ = 0, record_size_ = 0;
    uint64_t ranges_at_ = 0, range_room_ = 0;  // ranges that lie inside from ranges_at_ on
    uint32_t permission_count_ = 0, sender_count_ = 0;
};

}  // namespace tavril::policy
