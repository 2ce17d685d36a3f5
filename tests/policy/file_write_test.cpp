// The compiler's file laid out in one pass and written as it is laid out
// (emit_canonical in lib/policy/writer.h, write_whole with a FileMaker in
// lib/policy/file_io.h): the one pass gives the bytes that laying out every
// chunk first and placing them after gives, over the examples and random
// models, with toolchain blobs that leave the file unaligned or padded at its
// end; it gives each chunk once, in the file's order, then the header; a file
// written piece by piece equals the bytes made in memory; and a layout that
// fails part way leaves no file and no temporary file, and a target as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "policy/canonical.h"
#include "policy/file_io.h"
#include "policy/parallel.h"
#include "policy/source.h"
#include "policy/source_map.h"
#include "policy/testing/random.h"
#include "policy/writer.h"
#include "support/support.h"

namespace {

using namespace tavril::policy;

constexpr size_t kTableStart = sizeof(tavril_file_header_t);
constexpr size_t kDescriptorSize = sizeof(tavril_blob_t);

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// The file as the container describes it, built the long way: every chunk
// laid out alone first, then all placed by place_chunks, the custom index
// written again once the class blobs' places are known.
Bytes placed_after(const Policy &c, const std::vector<ToolchainBlob> &extra) {
    struct Chunk {
        std::optional<uint32_t> tag;
        Bytes bytes;
    };
    std::vector<Chunk> chunks = {{TAVRIL_BLOB_TMAP, encode_type_map(c.types)},
                                 {TAVRIL_BLOB_DRVT, encode_derive(c.policy_id, c.derived, true)}};
    std::vector<IndexEntry> entries;
    for (const Class &cls : c.classes) {
        chunks.push_back({std::nullopt, encode_class(cls, c.policy_id, true)});
        entries.push_back({cls.name, 0, 0});
    }
    const size_t index = chunks.size();
    if (!entries.empty()) chunks.push_back({TAVRIL_BLOB_CIDX, {}});
    if (!c.groups.empty()) chunks.push_back({kGroupsTag, encode_groups(c.groups)});
    if (!c.assertions.empty()) chunks.push_back({kAssertionsTag, encode_assertions(c.assertions)});
    for (const ToolchainBlob &b : extra) chunks.push_back({b.tag, b.data});
    if (!entries.empty())  // its size depends on the names alone
        chunks[index].bytes = encode_custom_index(c.policy_id, entries);

    std::vector<size_t> sizes;
    size_t descriptors = 0;
    for (const Chunk &chunk : chunks) {
        sizes.push_back(chunk.bytes.size());
        descriptors += chunk.tag ? 1 : 0;
    }
    const ChunkPlaces places = place_chunks(descriptors, sizes);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].blob_offset = places.offsets[2 + i];
        entries[i].blob_size = static_cast<uint32_t>(sizes[2 + i]);
    }
    if (!entries.empty()) chunks[index].bytes = encode_custom_index(c.policy_id, entries);

    Bytes file(places.end, 0);
    put_file_header(file, TAVRIL_FILE_MAGIC, TAVRIL_FILE_VERSION,
                    static_cast<uint32_t>(descriptors));
    size_t described = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].tag)
            put_descriptor(file, described++, *chunks[i].tag, places.offsets[i],
                           static_cast<uint32_t>(sizes[i]));
        std::copy(chunks[i].bytes.begin(), chunks[i].bytes.end(),
                  file.begin() + places.offsets[i]);
    }
    return file;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The canonical model and source map of examples compiled together.
struct Compiled {
    Policy canonical;
    Bytes source_map;
};

Compiled compiled_example(const std::vector<std::string> &names) {
    std::vector<SourceFile> sources;
    for (const std::string &name : names)
        sources.push_back({name, read_text(TAVRIL_EXAMPLES "/" + name)});
    CompileResult r = compile_sources(std::move(sources));
    EXPECT_TRUE(r.canonical) << names.front();
    if (!r.canonical) return {};
    return {std::move(*r.canonical), encode_source_map(r.places)};
}

const std::vector<std::vector<std::string>> kExamples = {
    {"spool.toml"},
    {"modules/base.toml", "modules/print.toml"},
    {"templates/services.toml"},
    {"templates/services-written.toml"},
};

constexpr uint32_t kToolTag = 0x4C4F4F54u;  // "TOOL"

ToolchainBlob blob_of(size_t size) { return {kToolTag, Bytes(size, 0xA5)}; }

// Toolchain blobs after the model's chunks: none, one that ends the file on
// each remainder of 4, and empty ones last, which leave padding at the end.
const std::vector<std::vector<ToolchainBlob>> kExtras = {
    {},
    {blob_of(1)},
    {blob_of(2)},
    {blob_of(3)},
    {blob_of(4)},
    {blob_of(5), blob_of(0)},
    {blob_of(1), blob_of(0), blob_of(0)},
    {blob_of(0)},
};

// The models the cases run over: the examples and random models of every
// shape and of the shapes a source can say (groups included).
std::vector<Policy> models() {
    std::vector<Policy> out;
    for (const auto &names : kExamples) out.push_back(compiled_example(names).canonical);
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        RandomOptions options;
        options.policy_id = seed;
        options.expressible = seed % 2 == 0;
        out.push_back(canonical_policy(random_policy(seed, options)));
    }
    return out;
}

// One call of a sink.
struct Piece {
    size_t offset;
    Bytes bytes;
};

std::vector<Piece> pieces_of(const Policy &c, const std::vector<ToolchainBlob> &extra,
                             size_t *length) {
    std::vector<Piece> pieces;
    *length = emit_canonical(c, extra, [&](size_t offset, std::span<const uint8_t> bytes) {
        pieces.push_back({offset, Bytes(bytes.begin(), bytes.end())});
    });
    return pieces;
}

TEST(OnePass, GivesTheBytesOfChunksLaidOutFirstAndPlacedAfter) {
    const std::vector<Policy> all = models();
    for (size_t m = 0; m < all.size(); ++m)
        for (size_t e = 0; e < kExtras.size(); ++e) {
            SCOPED_TRACE("model " + std::to_string(m) + ", extra " + std::to_string(e));
            const Bytes want = placed_after(all[m], kExtras[e]);
            EXPECT_EQ(encode_canonical(all[m], kExtras[e]), want);
        }
}

TEST(OnePass, ExamplesWithTheirSourceMapAsCompileWritesThem) {
    for (const auto &names : kExamples) {
        SCOPED_TRACE(names.front());
        const Compiled c = compiled_example(names);
        const std::vector<ToolchainBlob> extra = {{kSourceMapTag, c.source_map}};
        EXPECT_EQ(encode_canonical(c.canonical, extra), placed_after(c.canonical, extra));
    }
}

// Each chunk once, each at the multiple of 4 that follows the one before it
// (the first right after the descriptor table), then the header and table
// at offset 0; the length is the end of the last chunk.
TEST(OnePass, GivesEachChunkOnceInTheFileOrderThenTheHeader) {
    const std::vector<Policy> all = models();
    for (size_t m = 0; m < all.size(); ++m)
        for (size_t e = 0; e < kExtras.size(); ++e) {
            SCOPED_TRACE("model " + std::to_string(m) + ", extra " + std::to_string(e));
            size_t length = 0;
            const std::vector<Piece> pieces = pieces_of(all[m], kExtras[e], &length);
            ASSERT_GE(pieces.size(), 3u);
            const Piece &header = pieces.back();
            EXPECT_EQ(header.offset, 0u);
            ASSERT_GE(header.bytes.size(), kTableStart);
            const uint32_t descriptors = get_u32(header.bytes, 8);
            EXPECT_EQ(header.bytes.size(), kTableStart + descriptors * kDescriptorSize);
            size_t end = header.bytes.size();
            for (size_t i = 0; i + 1 < pieces.size(); ++i) {
                EXPECT_EQ(pieces[i].offset, align4(end)) << "chunk " << i;
                end = pieces[i].offset + pieces[i].bytes.size();
            }
            EXPECT_EQ(length, end);
            // Every descriptor names a chunk given whole.
            for (uint32_t d = 0; d < descriptors; ++d) {
                const size_t at = kTableStart + d * kDescriptorSize;
                const uint32_t offset = get_u32(header.bytes, at + offsetof(tavril_blob_t, offset));
                const uint32_t size = get_u32(header.bytes, at + offsetof(tavril_blob_t, size));
                bool found = false;
                for (const Piece &p : pieces) found |= p.offset == offset && p.bytes.size() == size;
                EXPECT_TRUE(found) << "descriptor " << d;
            }
        }
}

TEST(OnePass, RefusesWhatTheChunksRefuse) {
    // A NUL byte in a name is refused by the string table of every blob.
    Policy p = compiled_example({"spool.toml"}).canonical;
    p.classes.back().permissions.back().name += std::string(1, '\0') + "x";
    EXPECT_THROW(placed_after(p, {}), WriteError);
    size_t length = 0;
    EXPECT_THROW(pieces_of(p, {}, &length), WriteError);
}

// ---- Written as it is laid out

FileMaker maker_of(const Policy &c, std::vector<ToolchainBlob> extra) {
    return [&c, extra = std::move(extra)](const FileSink &sink) {
        return emit_canonical(c, extra, sink);
    };
}

void put_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(WrittenAsLaidOut, EqualsTheBytesMadeInMemory) {
    const tavril::test::ScratchDir dir;
    const std::vector<Policy> all = models();
    for (size_t m = 0; m < all.size(); ++m)
        for (size_t e = 0; e < kExtras.size(); ++e) {
            SCOPED_TRACE("model " + std::to_string(m) + ", extra " + std::to_string(e));
            const Bytes want = encode_canonical(all[m], kExtras[e]);
            // Now new, now over a longer file and over a shorter one.
            const std::string path = "out" + std::to_string(m % 3) + ".bin";
            if (m % 3 == 1) put_text(path, std::string(want.size() + 4099, 'x'));
            if (m % 3 == 2) put_text(path, "x");
            write_whole(path, maker_of(all[m], kExtras[e]));
            EXPECT_EQ(read_file(path), want);
        }
    EXPECT_TRUE(tavril::test::temp_files_left(dir.path()).empty());
}

// Pieces given in any order, with gaps and padding after the last, read
// back as the bytes they make with zeros where no piece lies.
TEST(WrittenAsLaidOut, PiecesInAnyOrderWithZerosBetween) {
    const tavril::test::ScratchDir dir;
    const Bytes a = {1, 2, 3}, b = {4, 5};
    write_whole("out.bin", [&](const FileSink &sink) {
        sink(10, b);
        sink(1, a);
        return size_t{16};
    });
    EXPECT_EQ(read_file("out.bin"), (Bytes{0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0}));
    write_whole("empty.bin", [](const FileSink &) { return size_t{0}; });
    EXPECT_TRUE(read_file("empty.bin").empty());
}

// The spool example, then a class the layout refuses (a slot beyond its
// permissions) after one of many records: the chunks before it have been
// written when the layout gives up. The class blobs are made up to
// usable_cores() at a time, so as many small classes lie between the two.
Policy refused_after_writing() {
    Policy p = compiled_example({"spool.toml"}).canonical;
    Class big;
    big.name = "aaa_big";
    big.class_id = 90;
    big.permissions.push_back({"p", 0});
    for (uint32_t t = 0; t < 20000; ++t)
        big.types.push_back({t, {std::vector<Range>{{static_cast<uint16_t>(t), 40000}}}});
    Class bad;
    bad.name = "zzz_bad";
    bad.class_id = 91;
    bad.permissions.push_back({"p", 7});
    p.classes.insert(p.classes.begin(), std::move(big));
    for (unsigned k = 0; k < usable_cores(); ++k) {
        Class filler;
        filler.name = "mid" + std::to_string(k);
        filler.class_id = 1000 + k;
        filler.permissions.push_back({"p", 0});
        p.classes.push_back(std::move(filler));
    }
    p.classes.push_back(std::move(bad));
    return p;
}

struct RefusedTarget {
    std::string label;
    std::function<std::string()> make;  // in the scratch directory; the path to write
    std::optional<std::string> before;  // what the written file holds, if it exists
};

void PrintTo(const RefusedTarget &t, std::ostream *os) { *os << t.label; }

class RefusedLayout : public ::testing::TestWithParam<RefusedTarget> {
protected:
    tavril::test::ScratchDir dir_;
};

TEST_P(RefusedLayout, LeavesNoFileAndNoTemporaryFile) {
    const RefusedTarget &t = GetParam();
    const std::string path = t.make();
    const Policy p = refused_after_writing();
    size_t given = 0;
    const FileMaker counting = [&](const FileSink &sink) {
        return emit_canonical(p, {}, [&](size_t offset, std::span<const uint8_t> bytes) {
            ++given;
            sink(offset, bytes);
        });
    };
    EXPECT_THROW(write_whole(path, counting), WriteError);
    EXPECT_GE(given, 3u);  // type map, derive blob, the large class
    struct stat st {};
    if (t.before)
        EXPECT_EQ(read_text(dir_.file("real.bin")), *t.before);
    else
        EXPECT_NE(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(tavril::test::temp_files_left(dir_.path()).empty());
    EXPECT_TRUE(tavril::test::temp_files_left(dir_.file("sub")).empty());
}

const RefusedTarget kRefusedTargets[] = {
    {"new_file", [] { return std::string("real.bin"); }, std::nullopt},
    {"existing_file",
     [] {
         put_text("real.bin", "old bytes");
         return std::string("real.bin");
     },
     "old bytes"},
    {"through_a_symlink",
     [] {
         put_text("real.bin", "old bytes");
         ::symlink("real.bin", "link.bin");
         return std::string("link.bin");
     },
     "old bytes"},
    {"in_a_subdirectory",
     [] {
         ::mkdir("sub", 0755);
         return std::string("sub/real.bin");
     },
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Targets, RefusedLayout, ::testing::ValuesIn(kRefusedTargets),
                         [](const auto &row) { return row.param.label; });

// Any exception from the maker, after pieces were written, is passed on
// with the same cleanup.
TEST(WrittenAsLaidOut, AFailingMakerLeavesNothing) {
    const tavril::test::ScratchDir dir;
    EXPECT_THROW(write_whole("out.bin",
                             [](const FileSink &sink) -> size_t {
                                 sink(0, Bytes(100, 7));
                                 throw std::runtime_error("made up");
                             }),
                 std::runtime_error);
    struct stat st {};
    EXPECT_NE(::stat("out.bin", &st), 0);
    EXPECT_TRUE(tavril::test::temp_files_left(dir.path()).empty());
}

// A FIFO is written in place: its bytes are made first, so a layout that
// fails never opens it, and a reader sees nothing arrive.
TEST(WrittenAsLaidOut, AFifoGetsNothingFromARefusedLayout) {
    const tavril::test::ScratchDir dir;
    ASSERT_EQ(::mkfifo("pipe", 0644), 0);
    // Open for reading first, so that a writer's open would not wait.
    const int reader = ::open("pipe", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const Policy p = refused_after_writing();
    EXPECT_THROW(write_whole("pipe", maker_of(p, {})), WriteError);
    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 0);  // no writer ever came
    ::close(reader);
    struct stat st {};
    ASSERT_EQ(::lstat("pipe", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
