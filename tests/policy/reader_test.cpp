// Tests of the policy file reader: what the writer lays out reads back as the
// model it came from, over random models of every shape (raw bytes in names,
// duplicates, classes for other policies) and over the compiler's layout;
// what the library would reject is left out of the model; the layout facts
// name every blob where it lies.
#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "policy/testing/random.h"
#include "policy/reader.h"
#include "policy/file_io.h"
#include "policy/writer.h"
#include "support/support.h"

namespace {

using namespace tavril::policy;

constexpr uint32_t kSeeds[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,    10,
                               11, 12, 13, 14, 15, 16, 42, 99, 1000, 0xBEEF};

// Everything a model says, one fact a line, so that two models compare
// equal exactly when their descriptions do, and a difference reads as one.
// A class's policy id is spelled out in full (unset means the policy's).
std::string describe(const Policy &p) {
    std::ostringstream out;
    out << "policy " << p.policy_id << "\n";
    for (size_t i = 0; i < p.types.size(); ++i)
        out << "type " << i << " " << quote_name(p.types[i]) << "\n";
    for (const auto &[source, names] : p.derived) {
        out << "derived " << source << ":";
        for (const DerivedName &d : names) out << " " << quote_name(d.name) << "=" << d.type_id;
        out << "\n";
    }
    for (const Class &c : p.classes) {
        out << "class " << quote_name(c.name) << " id " << c.class_id << " policy "
            << c.policy_id.value_or(p.policy_id) << "\n";
        for (const Permission &perm : c.permissions)
            out << "  permission " << quote_name(perm.name) << " slot " << perm.slot << "\n";
        for (const ClassType &t : c.types) {
            out << "  sender " << t.type_id << ":";
            for (const Rule rule : t.rules) {
                out << " [";
                for (const Range &r : rule) out << " " << r.low << ".." << r.high;
                out << " ]";
            }
            out << "\n";
        }
    }
    for (const auto &[name, members] : p.groups) {
        out << "group " << quote_name(name) << ":";
        for (const uint32_t m : members) out << " " << m;
        out << "\n";
    }
    return out.str();
}

// The model as the writer stores it: sender records in ascending type order
// (stable, so a sender's second record stays second).
Policy as_stored(Policy p) {
    for (Class &c : p.classes)
        std::stable_sort(
            c.types.begin(), c.types.end(),
            [](const ClassType &a, const ClassType &b) { return a.type_id < b.type_id; });
    return p;
}

class ReaderRoundTrip : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ReaderRoundTrip, WriterOutputReadsBackAsItsModel) {
    for (const bool expressible : {false, true}) {
        Policy model = random_policy(
            GetParam(), {.policy_id = 9, .class_prefix = "", .expressible = expressible});
        model.groups.clear();  // write_policy stores no groups
        const ReadResult read = read_policy(write_policy(model));
        EXPECT_TRUE(read.problems.empty()) << format_problem(read.problems.front());
        ASSERT_TRUE(read.policy);
        EXPECT_EQ(describe(*read.policy), describe(as_stored(model)))
            << "expressible " << expressible;
    }
}

TEST_P(ReaderRoundTrip, CompilerLayoutReadsBackAsTheCanonicalModel) {
    const Policy model =
        random_policy(GetParam(), {.policy_id = 9, .class_prefix = "", .expressible = true});
    const ReadResult read = read_policy(lay_out(model));
    EXPECT_TRUE(read.problems.empty()) << format_problem(read.problems.front());
    ASSERT_TRUE(read.policy);
    EXPECT_EQ(describe(*read.policy), describe(canonical_policy(model)));
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReaderRoundTrip, ::testing::ValuesIn(kSeeds));

Policy small_policy() {
    Policy p;
    p.policy_id = 4;
    p.types = {"init", "shell", "spool"};
    p.derived = {{0, {{"run", 1}}}};
    Class c;
    c.name = "spool";
    c.class_id = 3;
    c.permissions = {{"submit", 0}, {"cancel", 1}};
    c.types = {{1, {{{2, 2}}, {}}}};
    p.classes = {c};
    return p;
}

TEST(Reader, LayoutNamesEveryBlobWhereItLies) {
    const Bytes file = write_policy(small_policy());
    const ReadResult read = read_policy(file);
    const FileLayout &l = read.layout;
    EXPECT_TRUE(l.header_ok);
    EXPECT_EQ(l.file_size, file.size());
    EXPECT_EQ(l.magic, TAVRIL_FILE_MAGIC);
    EXPECT_EQ(l.version, 1u);
    ASSERT_EQ(l.blob_count, 3u);
    ASSERT_EQ(l.blobs.size(), 4u);  // three descriptors, then the class the index lists
    const char *labels[] = {"TMAP (blob 0)", "DRVT (blob 1)", "CIDX (blob 2)", "CUST (class 0)"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(l.blobs[i].label, labels[i]);
        EXPECT_TRUE(l.blobs[i].inside);
    }
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(l.blobs[i].offset, get_u32(file, 12 + 12 * i + 4));
        EXPECT_EQ(l.blobs[i].size, get_u32(file, 12 + 12 * i + 8));
        EXPECT_EQ(l.blobs[i].descriptor, i);
    }
    EXPECT_EQ(l.blobs[3].entry, 0u);
    EXPECT_EQ(l.blobs[3].name, "spool");
    // The class blob's first bytes are its header: blob_type "CUST".
    EXPECT_EQ(get_u32(file, l.blobs[3].offset), TAVRIL_BLOB_CUST);
}

// A blob the library would reject at load is left out of the model, the
// rest of the file still read.
TEST(Reader, RejectedBlobsStayOutOfTheModel) {
    const Policy p = small_policy();
    Bytes type_map = encode_type_map(p.types);
    put_u32(type_map, 24 + 4, 1000);  // type 1's name far outside the blob
    Bytes cls = encode_class(p.classes[0], p.policy_id);
    put_u32(cls, 44 + 8 + 4, 9);  // cancel's rule slot beyond the permission count
    FileBuilder f;
    f.add_blob(TAVRIL_BLOB_TMAP, type_map);
    f.add_blob(TAVRIL_BLOB_DRVT, encode_derive(p.policy_id, p.derived));
    f.add_custom_index(p.policy_id, {{"spool", f.add_chunk(cls)}});
    const ReadResult read = read_policy(f.build());
    ASSERT_TRUE(read.policy);
    EXPECT_TRUE(read.policy->types.empty());
    EXPECT_TRUE(read.policy->classes.empty());
    Policy expected = p;
    expected.types.clear();
    expected.classes.clear();
    EXPECT_EQ(describe(*read.policy), describe(expected));
    EXPECT_EQ(read.policy->policy_id, 4u);
    ASSERT_EQ(read.problems.size(), 2u);
    EXPECT_EQ(std::get<BinaryPlace>(read.problems[0].where).blob, "TMAP (blob 0)");
    EXPECT_EQ(std::get<BinaryPlace>(read.problems[1].where).blob, "CUST (class 0)");
}

TEST(Reader, NoModelWithoutASoundHeader) {
    Bytes file = write_policy(small_policy());
    put_u32(file, 4, 2);
    const ReadResult read = read_policy(file);
    EXPECT_FALSE(read.policy);
    EXPECT_FALSE(read.layout.header_ok);
    ASSERT_EQ(read.problems.size(), 1u);
    EXPECT_EQ(format_problem(read.problems[0]),
              "4: error: header: the version is 2; only version 1 is read");
    EXPECT_EQ(read.problems[0].id, "file-header");
}

// Every prefix of a file reads without a crash and gives a model exactly
// when the header and its table are there.
TEST(Reader, EveryTruncationIsAProblemNotACrash) {
    const Bytes file = write_policy(small_policy());
    for (size_t n = 0; n < file.size(); ++n) {
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
        const ReadResult read = read_policy(cut);
        EXPECT_EQ(read.policy.has_value(), n >= 12 + 3 * 12) << n;
        EXPECT_TRUE(has_errors(read.problems)) << n;
    }
}

TEST(Reader, ReadFileNamesThePathAndTheReason) {
    const tavril::test::ScratchDir dir;
    const std::string path = dir.write("p.bin", write_policy(small_policy()));
    EXPECT_EQ(read_file(path), write_policy(small_policy()));
    try {
        read_file(dir.file("missing.bin"));
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), dir.file("missing.bin") + ": " + std::strerror(ENOENT));
    }
}

TEST(Reader, QuotedNamesEscapeWhatATerminalWouldHide) {
    EXPECT_EQ(quote_name("a \"b\"\\"), "\"a \\\"b\\\"\\\\\"");
    EXPECT_EQ(quote_name("tab\there"), "\"tab\\x09here\"");
    EXPECT_EQ(quote_name("caf\xC3\xA9"), "\"caf\xC3\xA9\"");  // UTF-8 kept
    EXPECT_EQ(quote_name("caf\xE9"), "\"caf\\xe9\"");         // not UTF-8: escaped
    EXPECT_FALSE(valid_utf8("\xC0\x80"));                     // overlong NUL
    EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));                 // a surrogate
    EXPECT_FALSE(valid_utf8("\xF0\x9F\x98"));                 // cut short
    EXPECT_TRUE(valid_utf8("\xF0\x9F\x98\x80"));
}

}  // namespace
