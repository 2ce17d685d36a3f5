// support.h: what the test programs share: a working directory of their own,
// policy files written there, the simulated host's trace read back and the
// events expected in it, handles and attribute objects that clean up after
// themselves, and a small policy that many tests start from.
#pragma once

// 1 under ThreadSanitizer (gcc or clang), so tests it cannot instrument can leave themselves out.
#if defined(__SANITIZE_THREAD__)
#define TAVRIL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRIL_UNDER_TSAN 1
#endif
#endif
#ifndef TAVRIL_UNDER_TSAN
#define TAVRIL_UNDER_TSAN 0
#endif

#include <tavril/host_sim.h>
#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <gtest/gtest.h>
#include <spawn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "policy/model.h"
#include "policy/testing/file_builder.h"
#include "policy/writer.h"

namespace tavril::test {

// The default policy path of the library the tests link (a relative name, so
// each test process's working directory decides which file it is).
inline constexpr char kDefaultPolicy[] = "tavril-default.bin";

// A fresh directory that becomes the working directory for the object's life,
// and is removed with everything in it afterwards.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    // Absolute path of name inside the directory.
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes bytes to name inside the directory and returns its absolute path.
    std::string write(const std::string &name, const policy::Bytes &bytes) const;
    // Copies source_path to name inside the directory (making its folders)
    // and returns name: a compiled file keeps its sources' paths as given, so
    // tests whose bytes must not depend on the checkout compile by relative
    // names from here.
    std::string copy(const std::string &source_path, const std::string &name) const;

private:
    std::string path_;
    std::string previous_cwd_;
};

// The temporary files (".tv...") a write left behind in dir.
std::vector<std::string> temp_files_left(const std::string &dir);

// One record of the simulated host's event trace.
struct TraceRecord {
    uint32_t trace_class = 0;
    uint32_t event = 0;
    std::vector<uint8_t> bytes;
};

// Every record since the last clear, oldest first (records the ring no longer
// keeps are skipped).
std::vector<TraceRecord> trace_records();

// The records of one event number of the library's trace class.
std::vector<TraceRecord> trace_events(uint32_t event);

// Permission handles are never freed, by design. Passing each one through
// keep() leaves it reachable from a global that is never destroyed, so that
// the leak check at exit does not report it. Thread-safe; returns p.
tavril_permission_t *keep(tavril_permission_t *p);

// Little-endian words as a byte string, for building expected trace records.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values);

// Trace records carry the caller's pid as an unsigned word; expected records need the same.
uint32_t own_pid();

// Expected lookup events are compared byte for byte, so their layout is written down once.
std::vector<uint8_t> lookup_event(int error, uint32_t class_id, uint32_t slot, std::string_view cls,
                                  std::string_view perm);

// Expected check events are compared byte for byte, so their layout is written down once.
std::vector<uint8_t> check_event(const sender_info &sender, uint32_t otype, uint32_t class_id,
                                 uint32_t slot, bool granted);

// Lets a test compare one event number's payloads with its expected events as a whole list.
std::vector<std::vector<uint8_t>> event_bytes(uint32_t event);

// Closes a policy handle on every way out of a test, an assertion that ends it early included.
struct HandleCloser {
    void operator()(tavril_file_t *h) const { tavril_close(h); }
};
using Handle = std::unique_ptr<tavril_file_t, HandleCloser>;

// Opens straight into a Handle, so that no path out of a test can leave the handle open.
Handle open_handle(const std::string &path, uint32_t flags = 0);

// Tests compare it before and after to see that no descriptor was left open (the listing's own
// is in every count alike). Plain opendir, not std::filesystem: in alloc_failure_test, which
// interposes malloc, it must neither throw nor allocate through operator new.
size_t open_fd_count();

// A real spawn attribute object that is destroyed however the test ends.
class SpawnAttr {
public:
    SpawnAttr() { posix_spawnattr_init(&attr_); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr &) = delete;
    SpawnAttr &operator=(const SpawnAttr &) = delete;
    posix_spawnattr_t *get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Names a parameterised test's instances after their labels, so CTest names stay stable.
struct ByLabel {
    template <typename Info>
    std::string operator()(const Info &param_info) const {
        return param_info.param.label;
    }
};

template <typename T>
concept LabelledCase = requires(const T &c) {
    c.label;
};

// Keeps the parameter GoogleTest prints beside each test name readable. It is found by
// argument-dependent lookup only, so a file's anonymous namespace needs `using test::PrintTo;`.
template <LabelledCase Case>
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.label;
}

// A small policy used across the tests:
//   types   0 "init", 1 "shell", 2 "server", 3 "client", 4 "file_t", 5 "log_t"
//   derived shell:  run -> server, child -> client
//           server: child -> client, run -> server
//           init:   (no names)
//   class "file" (class id 7), permissions read (slot 0), write (slot 1),
//           exec (no slot); sender types
//           server: read 4..5, write 4..4
//           client: read 4..4, write none
//   class "net" (class id 9), permission connect (slot 0); sender server: 10..20, 30..40
// policy id 5 for everything.
policy::Policy sample_policy();

// A test fixture: the simulated host back to its defaults and a scratch
// working directory for the test's files.
class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override { host_sim_reset(); }
    ScratchDir dir_;
};

}  // namespace tavril::test
