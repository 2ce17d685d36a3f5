// Tests of the verifier: a table of crafted bad files, each a small valid
// file with one fault put in, and the exact problem lines verify gives for
// it; clean files of every shape the writer and the compiler make.
//
// Expected lines give offsets as <LABEL+N>, N bytes into the blob of that
// label as the reader places it, so that a case says where inside its blob
// the problem lies without restating the file's layout.
#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "policy/testing/random.h"
#include "policy/reader.h"
#include "policy/verify.h"
#include "policy/testing/file_builder.h"
#include "policy/writer.h"

namespace {

using namespace tavril::policy;

// The derive, custom index and class encoders all get this one id, so the blobs of a test file
// agree on their policy.
constexpr uint32_t kPolicyId = 4;
constexpr uint32_t kTagUnknown = 0x44434241u;  // "ABCD"

// init(0), shell(1), spool(2); shell "run"s as shell; class spool with
// submit (slot 0) and cancel (slot 1), shell may submit to spool.
std::vector<std::string> types() { return {"init", "shell", "spool"}; }

std::map<uint32_t, std::vector<DerivedName>> derived() { return {{0, {{"run", 1}}}}; }

Class spool() {
    Class c;
    c.name = "spool";
    c.class_id = 3;
    c.permissions = {{"submit", 0}, {"cancel", 1}};
    // Sender type 1 (shell) has one list of ranges per rule slot: slot 0 holds the single
    // inclusive range 2..2, which is type spool, and slot 1 holds none. Cases that replace types
    // keep both lists, since the class has two slots.
    c.types = {{1, {{{2, 2}}, {}}}};
    return c;
}

// The pieces of the small file, each open to a patch before it is laid out.
struct Pieces {
    // The cases patch these encoded bytes at fixed offsets. In this blob the name offsets start at
    // 24 and the sorted ids at 36, four bytes per type, and the strings at 48. The strings "init",
    // "shell" and "spool" with their NULs take 5 + 6 + 6 = 17 bytes, so the blob is 65 bytes long.
    Bytes type_map = encode_type_map(types());
    // Records of 12 bytes start at 32, with the source type first and the mapping count at +8.
    // Mappings of 8 bytes follow, name offset then derived type, and then the strings. One record,
    // one mapping and "run" give 32 + 12 + 8 + 4 = 56 bytes.
    Bytes derive = encode_derive(kPolicyId, derived());
    // With two permissions and one sender type, the permission records lie at 44 and 52, the
    // sender record at 60, its ranges from 76 and the strings from 80 when there is one range. A
    // sender record takes 8 bytes plus 4 per slot, 16 here, so a second one starts at 76.
    std::vector<Bytes> classes = {encode_class(spool(), kPolicyId)};
    // Runs parallel to classes: build() reads listed[i] for each classes[i], so a case that adds a
    // class must add a name here too.
    std::vector<std::string> listed = {"spool"};
    // Called after the three standard blobs are added, so the first descriptor it adds is blob 3,
    // at offset 12 + 3 * 12 = 48. The default does nothing but must be there, because calling an
    // empty std::function throws.
    std::function<void(FileBuilder &)> extra = [](FileBuilder &) {};

    // The order of the calls fixes the blob numbers in the expected lines: TMAP is 0, DRVT 1 and
    // CIDX 2. Class blobs go in as chunks without a descriptor and are reached through the index,
    // hence their labels "(class N)". The unpatched file is 314 bytes long; one more descriptor
    // makes it 326.
    Bytes build() const {
        FileBuilder f;
        f.add_blob(TAVRIL_BLOB_TMAP, type_map);
        f.add_blob(TAVRIL_BLOB_DRVT, derive);
        std::vector<std::pair<std::string, FileBuilder::Target>> entries;
        for (size_t i = 0; i < classes.size(); ++i)
            entries.emplace_back(listed[i], f.add_chunk(classes[i]));
        // The index needs the place of every class blob, so the chunks have to be added before it.
        f.add_custom_index(kPolicyId, std::move(entries));
        extra(f);
        return f.build();
    }
};

// Only the class blob is replaced; the index still lists it as "spool". The class given here must
// keep that name, or verify reports a name mismatch as well.
Bytes with_class(const Class &c) {
    Pieces p;
    p.classes = {encode_class(c, kPolicyId)};
    return p.build();
}

// Expected lines with <LABEL+N> turned into file offsets.
std::vector<std::string> resolve(const std::vector<std::string> &lines, const Bytes &file) {
    // The layout comes from the faulty file itself, so a placeholder works only for a blob the
    // reader still places there. With DRVT (blob 1) at offset 116, <DRVT (blob 1)+32> becomes 148.
    const FileLayout layout = read_policy(file).layout;
    const std::regex place(R"(<([^<>+]+)\+(\d+)>)");
    std::vector<std::string> out;
    for (const std::string &line : lines) {
        std::smatch m;
        std::string s = line;
        while (std::regex_search(s, m, place)) {
            // The largest 64-bit value stands for "label not found". A mistyped label then fails
            // the expectation below, and the placeholder is still replaced by a number, so the
            // loop ends.
            uint64_t at = ~uint64_t{0};
            for (const BlobPlace &b : layout.blobs)
                if (b.label == m[1].str()) at = b.offset + std::stoull(m[2].str());
            EXPECT_NE(at, ~uint64_t{0}) << "no blob " << m[1].str();
            // The match points into s, so the new string is built in full from prefix and suffix
            // before it is assigned. The next search starts again on the new text and finds any
            // further placeholder in the line.
            s = m.prefix().str() + std::to_string(at) + m.suffix().str();
        }
        out.push_back(s);
    }
    return out;
}

// Keeps the order in which verify reports, and warnings as well as errors, so comparing the result
// checks the whole report.
std::vector<std::string> lines_of(const std::vector<Diagnostic> &problems) {
    std::vector<std::string> out;
    for (const Diagnostic &p : problems) out.push_back(format_problem(p));
    return out;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The expected lines are the whole report in order, with side effects of the fault
// listed too.
struct BadFile {
    const char *name;
    std::function<Bytes()> make;
    std::vector<std::string> expected;
};

const std::vector<BadFile> &bad_files() {
    static const std::vector<BadFile> cases = {
        // --- Container
        {"EmptyFile", [] { return Bytes{}; }, {"0: error: file: the file is empty"}},
        {"ShortHeader",
         [] {
             // The four magic bytes are right and a fifth byte follows, so only the length is at
             // fault.
             return Bytes{'T', 'A', 'V', 'R', 1};
         },
         {"0: error: file: the file holds 5 bytes, fewer than the 12-byte header"}},
        {"MagicInTheOtherByteOrder",
         [] {
             Bytes f = Pieces().build();
             // Values are stored with the low byte first, so this one puts the bytes R, V, A, T at
             // the start of the file.
             put_u32(f, 0, 0x54415652u);
             return f;
         },
         {"0: error: header: the magic is 0x54415652 (RVAT), not \"TAVR\""}},
        {"MagicOfAnotherKindOfFile",
         [] {
             Bytes f = Pieces().build();
             put_u32(f, 0, 0x464C457Fu);  // "\x7f" "ELF": no letters to spell out
             return f;
         },
         {"0: error: header: the magic is 0x464c457f, not \"TAVR\""}},
        {"VersionZero",
         [] {
             Bytes f = Pieces().build();
             put_u32(f, 4, 0);
             return f;
         },
         {"4: error: header: the version is 0; only version 1 is read"}},
        {"MoreDescriptorsThanTheFileHolds",
         [] {
             FileBuilder f;
             // Only the count in the header is false; one blob is added. A table of 1000
             // descriptors would end at 12 + 1000 * 12 = 12012, while the file has 12 + 12 + 65 =
             // 89 bytes.
             f.announced_count = 1000;
             f.add_blob(TAVRIL_BLOB_TMAP, encode_type_map(types()));
             return f.build();
         },
         {"8: error: header: the header announces 1000 descriptors, whose table would end at "
          "offset 12012 of a 89-byte file"}},
        {"BlobPastTheEnd",
         [] {
             Pieces p;
             // The descriptor comes without any blob bytes. Its tag is unknown as well, so the
             // same descriptor offset gives both an error and a warning.
             p.extra = [](FileBuilder &f) { f.add_raw_descriptor(kTagUnknown, 1000, 10); };
             return p.build();
         },
         {"48: error: ABCD (blob 3): the blob lies at 1000 + 10, past the end of the 326-byte "
          "file",
          "48: warning: ABCD (blob 3): the tag ABCD is unknown; the library ignores the blob"}},
        {"SecondTypeMap",
         [] {
             Pieces p;
             p.extra = [](FileBuilder &f) { f.add_blob(TAVRIL_BLOB_TMAP, encode_type_map({})); };
             return p.build();
         },
         {"48: error: TMAP (blob 3): a second TMAP blob: only the first, TMAP (blob 0), is ever "
          "read"}},
        {"BytesBetweenBlobs",
         [] {
             Pieces p;
             p.extra = [](FileBuilder &f) {
                 // A chunk that no descriptor or index entry names. The blobs before it end at
                 // 326, two bytes of padding align it to 328, and its 8 bytes end at 336, so 10
                 // bytes are reported. Padding alone, as after the 65-byte type map, gives no
                 // warning.
                 f.add_chunk(Bytes(8, 0));
                 f.add_blob(kTagUnknown, Bytes{1, 2, 3, 4});
             };
             return p.build();
         },
         {"48: warning: ABCD (blob 3): the tag ABCD is unknown; the library ignores the blob",
          "326: warning: file: 10 bytes up to offset 336 belong to no blob"}},
        {"TrailingBytes",
         [] {
             Pieces p;
             p.extra = [](FileBuilder &f) { f.append_trailer(Bytes(5, 0)); };
             return p.build();
         },
         {"314: warning: file: 5 bytes after the last blob belong to none"}},

        // --- Type map
        {"TypeNameOutsideTheBlob",
         [] {
             Pieces p;
             // Offset 28 holds the name offset of type 1. The strings start at 48, so string
             // offset 100 lies beyond the 65-byte blob.
             put_u32(p.type_map, 24 + 4, 100);
             return p.build();
         },
         {"<TMAP (blob 0)+28>: error: TMAP (blob 0), type 1: the name at string offset 100 does "
          "not end inside the blob"}},
        {"SortedIdOutOfRange",
         [] {
             Pieces p;
             // Offset 44 is the last of the three sorted ids; valid ids are 0 to 2, so 3 is the
             // first value out of range.
             put_u32(p.type_map, 36 + 8, 3);
             return p.build();
         },
         {"<TMAP (blob 0)+44>: error: TMAP (blob 0), sorted position 2: type id 3 is not below "
          "the type count 3"}},
        {"TypeNamesOutOfOrder",
         [] {
             Pieces p;
             // Makes the sorted ids 0, 2, 1, that is init, spool, shell. Each id still appears
             // once, so only the order is wrong.
             put_u32(p.type_map, 36 + 4, 2);
             put_u32(p.type_map, 36 + 8, 1);
             return p.build();
         },
         {"<TMAP (blob 0)+44>: error: TMAP (blob 0), sorted position 2: type 1 \"shell\" sorts "
          "before \"spool\" above it; a lookup by name may miss it"}},
        {"TypeNameTwice",
         [] {
             Pieces p;
             p.type_map = encode_type_map({"init", "shell", "shell"});
             return p.build();
         },
         {"<TMAP (blob 0)+32>: error: TMAP (blob 0), type 2: the name \"shell\" is also type 1's; "
          "a lookup by name finds only one of them"}},
        {"SortedIdTwice",
         [] {
             Pieces p;
             // The sorted ids become 0, 1, 1. One changed value gives two problems: type 2 is
             // missing from the array, and type 1 is in it twice.
             put_u32(p.type_map, 36 + 8, 1);
             return p.build();
         },
         {"<TMAP (blob 0)+36>: error: TMAP (blob 0), type 2: the sorted id array lacks type 2, so "
          "its name is never found",
          "<TMAP (blob 0)+44>: error: TMAP (blob 0), sorted position 2: type id 1 is listed "
          "again"}},
        {"TypeNameBeyondTheStringTable",
         [] {
             Pieces p;
             // The bytes of "spool" are still inside the blob, but they now lie outside the string
             // table, whose end is checked separately from the end of the blob.
             put_u32(p.type_map, 20, 11);  // string_size: "init", "shell", not "spool"
             return p.build();
         },
         {"<TMAP (blob 0)+32>: error: TMAP (blob 0), type 2: the type name at string offset 11 "
          "does not end inside the string table of 11 bytes"}},
        {"UnusedTypeMapStrings",
         [] {
             Pieces p;
             p.type_map.push_back('x');
             p.type_map.push_back(0);
             // Raises the string size from 17 to 19 to take in the two bytes appended above;
             // otherwise they would lie outside the table instead of being unused strings in it.
             put_u32(p.type_map, 20, 19);
             return p.build();
         },
         {"<TMAP (blob 0)+48>: warning: TMAP (blob 0): 2 bytes of the string table belong to no "
          "name"}},
        {"TypeNameNotUtf8",
         [] {
             Pieces p;
             p.type_map = encode_type_map({"init", "shell", "sp\xFFol"});
             return p.build();
         },
         {"<TMAP (blob 0)+59>: warning: TMAP (blob 0), type 2: the type name \"sp\\xffol\" is not "
          "valid UTF-8; the source language cannot hold it"}},

        // --- Derive blob
        {"MappingsPastTheBlob",
         [] {
             Pieces p;
             // Two mappings from 44 would end at 44 + 2 * 8 = 60, past the 56-byte blob.
             put_u32(p.derive, 32 + 8, 2);
             return p.build();
         },
         {"<DRVT (blob 1)+32>: error: DRVT (blob 1), source type 0: mappings 0 to 1 run past the "
          "blob's 56 bytes"}},
        {"MappingsBeyondTheMappingCount",
         [] {
             Pieces p;
             p.derive = encode_derive(kPolicyId, {{0, {{"run", 1}, {"child", 2}}}});
             // Both mappings are present and inside the blob; only the header's count, lowered
             // from 2 to 1, disagrees with the record that uses two.
             put_u32(p.derive, 20, 1);
             return p.build();
         },
         {"<DRVT (blob 1)+32>: error: DRVT (blob 1), source type 0: mappings 0 to 1 lie beyond "
          "the header's mapping count 1"}},
        {"SourceTypesOutOfOrder",
         [] {
             Pieces p;
             p.derive = encode_derive(kPolicyId, {{0, {{"run", 1}}}, {1, {{"run", 2}}}});
             // Swaps the source types of the records at 32 and 44 in the encoded bytes, giving the
             // order 1, 0.
             put_u32(p.derive, 32, 1);
             put_u32(p.derive, 44, 0);
             return p.build();
         },
         {"<DRVT (blob 1)+44>: error: DRVT (blob 1), source type 0: source type 0 follows 1; a "
          "lookup may miss it"}},
        {"SourceTypeTwice",
         [] {
             Pieces p;
             p.derive = encode_derive(kPolicyId, {{0, {{"run", 1}}}, {1, {{"run", 2}}}});
             put_u32(p.derive, 44, 0);
             return p.build();
         },
         {"<DRVT (blob 1)+44>: error: DRVT (blob 1), source type 0: a second record for source "
          "type 0; a lookup finds only one"}},
        {"DerivedNameTwice",
         [] {
             Pieces p;
             p.derive = encode_derive(kPolicyId, {{0, {{"run", 1}, {"run", 2}}}});
             return p.build();
         },
         {"<DRVT (blob 1)+52>: error: DRVT (blob 1), source type 0: the derived name \"run\" is "
          "given again; only its first mapping is ever found"}},
        {"DerivedNameOutsideTheBlob",
         [] {
             Pieces p;
             put_u32(p.derive, 44, 60);
             return p.build();
         },
         {"<DRVT (blob 1)+44>: error: DRVT (blob 1), mapping 0: the name at string offset 60 does "
          "not end inside the blob"}},
        {"DerivedTypeNotInTheTypeMap",
         [] {
             Pieces p;
             p.derive = encode_derive(kPolicyId, {{0, {{"run", 7}}}});
             return p.build();
         },
         {"<DRVT (blob 1)+48>: warning: DRVT (blob 1), mapping 0: \"run\" leads to type 7, which "
          "the type map does not hold"}},
        {"UnusedMappings",
         [] {
             Pieces p;
             p.derive = encode_derive(kPolicyId, {{0, {{"run", 1}, {"child", 2}}}});
             // The record now covers mapping 0 alone. Mapping 1, at 44 + 8 = 52, is left unused,
             // and so is its name "child", whose 6 bytes with the NUL give the second warning.
             put_u32(p.derive, 32 + 8, 1);
             return p.build();
         },
         {"<DRVT (blob 1)+52>: warning: DRVT (blob 1): mappings 1 to 1 are used by no record",
          "<DRVT (blob 1)+60>: warning: DRVT (blob 1): 6 bytes of the string table belong to no "
          "name"}},

        // --- Custom index
        {"ClassListedTwice",
         [] {
             Pieces p;
             // Both index entries get the name "spool". Entries take 12 bytes and start at 24, so
             // the second one is reported at 36.
             p.classes.push_back(p.classes[0]);
             p.listed.push_back("spool");
             return p.build();
         },
         {"<CIDX (blob 2)+36>: error: CIDX (blob 2), entry 1: the class \"spool\" is listed "
          "again; entry 0 hides this one"}},
        {"ClassNamesItselfOtherwise",
         [] {
             Pieces p;
             Class c = spool();
             // The index goes on listing the class as "spool", so the two names differ. "print"
             // has the same length, which keeps the blob's layout unchanged.
             c.name = "print";
             p.classes = {encode_class(c, kPolicyId)};
             return p.build();
         },
         {"<CUST (class 0)+80>: error: CUST (class 0): the class names itself \"print\", but the "
          "custom index lists it as \"spool\""}},
        {"ClassBlobPastTheEnd",
         [] {
             FileBuilder f;
             f.add_blob(TAVRIL_BLOB_TMAP, encode_type_map(types()));
             f.add_custom_index(kPolicyId, {{"spool", FileBuilder::Extent{5000, 100}}});
             return f.build();
         },
         {"<CIDX (blob 1)+24>: error: CUST (class 0): the blob lies at 5000 + 100, past the end "
          "of the 146-byte file"}},

        // --- Class blobs
        {"RuleSlotOutOfRange",
         [] {
             Pieces p;
             // The second permission record starts at 44 + 8 and its slot is 4 bytes in, at 56.
             put_u32(p.classes[0], 44 + 8 + 4, 5);
             return p.build();
         },
         {"<CUST (class 0)+56>: error: CUST (class 0), permission 1: rule slot 5 is not below "
          "the permission count 2"}},
        {"RangesPastTheBlob",
         [] {
             Pieces p;
             // Sets the 16-bit range count of slot 0. Ten ranges of 4 bytes from 76 would end at
             // 116, past the 100-byte blob.
             put_u16(p.classes[0], 60 + 8 + 2, 10);
             return p.build();
         },
         {"<CUST (class 0)+68>: error: CUST (class 0), sender type 1, rule slot 0: ranges 0 to 9 "
          "run past the blob's 100 bytes"}},
        {"RangesOutOfOrder",
         [] {
             Class c = spool();
             c.types = {{1, {{{5, 6}, {2, 3}}, {}}}};
             return with_class(c);
         },
         {"<CUST (class 0)+80>: error: CUST (class 0), sender type 1, rule slot 0: the range "
          "2..3 follows 5..6; the check stops before it"}},
        {"RangeHoldsNothing",
         [] {
             Class c = spool();
             c.types = {{1, {{{5, 3}}, {}}}};
             return with_class(c);
         },
         {"<CUST (class 0)+76>: warning: CUST (class 0), sender type 1, rule slot 0: the range "
          "5..3 holds nothing"}},
        {"OverlappingRanges",
         [] {
             Class c = spool();
             // The ranges are in order by their first type, so sharing types 4 to 6 is only a
             // warning, unlike the reversed pair above, which is an error.
             c.types = {{1, {{{2, 6}, {4, 9}}, {}}}};
             return with_class(c);
         },
         {"<CUST (class 0)+80>: warning: CUST (class 0), sender type 1, rule slot 0: the range "
          "4..9 overlaps 2..6"}},
        {"PermissionTwice",
         [] {
             Class c = spool();
             c.permissions = {{"submit", 0}, {"submit", 1}};
             return with_class(c);
         },
         {"<CUST (class 0)+52>: error: CUST (class 0), permission \"submit\": the permission is "
          "listed again (record 1); record 0 hides it"}},
        {"SenderTypesOutOfOrder",
         [] {
             Class c = spool();
             c.types = {{1, {{{2, 2}}, {}}}, {2, {{}, {}}}};
             Pieces p;
             p.classes = {encode_class(c, kPolicyId)};
             // The class is encoded with senders 1 and 2 in order, and the two ids are then
             // swapped in the bytes at 60 and 76.
             put_u32(p.classes[0], 60, 2);
             put_u32(p.classes[0], 76, 1);
             return p.build();
         },
         {"<CUST (class 0)+76>: error: CUST (class 0), sender type 1: sender type 1 follows 2; a "
          "check may miss it"}},
        {"SenderTypeNotInTheTypeMap",
         [] {
             Class c = spool();
             c.types = {{9, {{{2, 2}}, {}}}};
             return with_class(c);
         },
         {"<CUST (class 0)+60>: warning: CUST (class 0), sender type 9: sender type 9 is not in "
          "the type map"}},
        {"RulesNoPermissionSelects",
         [] {
             Class c = spool();
             // "cancel" selects no slot here, yet the sender below still has a range in slot 1,
             // which nothing can reach.
             c.permissions = {{"submit", 0}, {"cancel", kNoSlot}};
             c.types = {{1, {{}, {{2, 2}}}}};
             return with_class(c);
         },
         {"<CUST (class 0)+12>: warning: CUST (class 0), rule slot 1: no permission selects rule "
          "slot 1, so its rules are never read"}},
        {"NamesTooLongForTheLookupEvent",
         [] {
             Class c = spool();
             // "spool" has 5 bytes, so a permission name of 126 gives 131, one more than the limit
             // of 130.
             c.permissions = {{"submit", 0}, {std::string(126, 'c'), 1}};
             return with_class(c);
         },
         {"<CUST (class 0)+52>: warning: CUST (class 0), permission \"" + std::string(126, 'c') +
          "\": class and permission names hold 131 bytes together, more than the 130 a lookup "
          "event records; their lookups leave no trace"}},

        // --- Group blob
        {"GroupNamedAsAType",
         [] {
             Pieces p;
             const Bytes groups = encode_groups({{"shell", {1, 2}}});
             p.extra = [groups](FileBuilder &f) { f.add_blob(kGroupsTag, groups); };
             return p.build();
         },
         {"<GRPS (blob 3)+24>: error: GRPS (blob 3), group \"shell\": the group has the name of a "
          "type"}},
        {"GroupMembersPastTheBlob",
         [] {
             Pieces p;
             Bytes groups = encode_groups({{"staff", {1, 2}}});
             // The only group record starts at 24 and its member count is at +8. Nine members of 4
             // bytes from 36 would end at 72, past the 50-byte blob.
             put_u32(groups, 24 + 8, 9);
             p.extra = [groups](FileBuilder &f) { f.add_blob(kGroupsTag, groups); };
             return p.build();
         },
         {"<GRPS (blob 3)+28>: error: GRPS (blob 3), group 0: members 0 + 9 run past the blob's "
          "50 bytes"}},
    };
    return cases;
}

class VerifyBadFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(VerifyBadFile, ReportsExactlyItsProblem) {
    const Bytes file = GetParam().make();
    // Compares whole lists, so an additional, missing or reordered line fails the case just as a
    // wrong text does.
    EXPECT_EQ(lines_of(verify_policy(file)), resolve(GetParam().expected, file));
}

INSTANTIATE_TEST_SUITE_P(Table, VerifyBadFile, ::testing::ValuesIn(bad_files()),
                         [](const auto &c) { return std::string(c.param.name); });

// The baseline for the table above: since the unpatched file gives neither errors nor warnings,
// whatever a case reports comes from its own change.
TEST(Verify, TheSmallFileIsClean) {
    EXPECT_EQ(lines_of(verify_policy(Pieces().build())), std::vector<std::string>{});
}

constexpr uint32_t kSeeds[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,    10,
                               11, 12, 13, 14, 15, 16, 42, 99, 1000, 0xBEEF};

// Drops warnings, so the random models may cause some without failing the test; the small file has
// to be free of both.
std::vector<std::string> errors_of(const std::vector<Diagnostic> &problems) {
    std::vector<std::string> out;
    for (const Diagnostic &p : problems)
        if (p.severity == Severity::error) out.push_back(format_problem(p));
    return out;
}

class VerifyRandom : public ::testing::TestWithParam<uint32_t> {};

// Models the source language can say have no error as the writer lays them
// out, nor as the compiler does.
TEST_P(VerifyRandom, ExpressibleModelsLayOutWithoutError) {
    // The seed is the test parameter, so a failing instance tells which seed to run again.
    const Policy model =
        random_policy(GetParam(), {.policy_id = 9, .class_prefix = "", .expressible = true});
    Policy plain = model;
    // The groups are removed only from the copy for write_policy; lay_out below gets the full
    // model with its groups.
    plain.groups.clear();
    EXPECT_EQ(errors_of(verify_policy(write_policy(plain))), std::vector<std::string>{});
    EXPECT_EQ(errors_of(verify_policy(lay_out(model))), std::vector<std::string>{});
}

// No name function is given, so instances are numbered by position in kSeeds: number 16 is seed
// 42.
INSTANTIATE_TEST_SUITE_P(Seeds, VerifyRandom, ::testing::ValuesIn(kSeeds));

}  // namespace
