// support.h: what the test programs share: a working directory of their own,
// policy files written there, the simulated host's trace read back, and a
// small policy that many tests start from.
#pragma once

#include <tavril/host_sim.h>
#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "policy/model.h"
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

private:
    std::string path_;
    std::string previous_cwd_;
};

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
