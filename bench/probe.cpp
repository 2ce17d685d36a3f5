// probe.cpp: fresh-process probes and the means to run them.
#include "probe.h"

#include <tavril/host_sim.h>
#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "workload.h"

// Starts the running executable again as a child and turns the numbers it prints back into
// doubles. run_probe launches /proc/self/exe with --probe and a pipe as its stdout; in the child,
// benchmark_main sees that flag and offers the mode first to the program's own handler, then to
// run_library_probe. The chosen probe prints its figures on stdout, and the parent reads to end of
// file, reaps the child and parses them. Since stdout carries the result, a probe must print
// nothing else there. The probes ending in -syscalls go through RawFile and read_class_raw instead
// of the library.
extern char **environ;

namespace tavril::bench {

namespace {

// The field must include its colon and start the line: "VmRSS:" matches "VmRSS:    1234 kB",
// strtoull skips the blanks and stops before the unit, giving 1234. A field that is not found
// gives 0.
uint64_t status_kb(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n, nullptr, 10);
    return 0;
}

// Returns once read gives 0, which on a pipe needs every write end closed, or an error.
std::string read_all(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Whole numbers separated by spaces, the form run_probe parses with a stream.
void print_figures(std::initializer_list<double> figures) {
    for (double f : figures) std::printf("%.0f ", f);
    std::printf("\n");
}

// The buffers come from malloc, so they must go back through free, not delete.
struct Free {
    void operator()(void *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, Free>;

// Reads size bytes at offset into a new buffer with lseek and read, the calls
// the library makes for a blob.
Buffer read_at(int fd, uint32_t offset, uint32_t size) {
    // An empty blob still gets one byte, so that null means failure only: with size 0 the read
    // returns 0, which equals size, and the buffer is returned.
    Buffer b(static_cast<uint8_t *>(std::malloc(size ? size : 1)));
    if (!b || lseek(fd, offset, SEEK_SET) < 0 ||
        read(fd, b.get(), size) != static_cast<ssize_t>(size))
        return nullptr;
    return b;
}

// Copies the bytes, so p + offset needs no alignment.
uint32_t word(const uint8_t *p, size_t offset) {
    uint32_t v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

// An open policy file read with bare system calls: the header and table.
struct RawFile {
    int fd = -1;
    std::vector<tavril_blob_t> table;
    ~RawFile() {
        if (fd >= 0) close(fd);
    }
};

// Leaves the descriptor in f even on failure, where ~RawFile closes it. The table is read from
// right behind the header, so nothing may move the file position between the two reads.
bool open_raw(const char *path, RawFile *f) {
    f->fd = open(path, O_RDONLY | O_CLOEXEC);
    tavril_file_header_t header;
    if (f->fd < 0 || read(f->fd, &header, sizeof header) != static_cast<ssize_t>(sizeof header))
        return false;
    f->table.resize(header.blob_count);
    const auto bytes = static_cast<ssize_t>(header.blob_count * sizeof(tavril_blob_t));
    return read(f->fd, f->table.data(), static_cast<size_t>(bytes)) == bytes;
}

// The custom index, and the class blob it lists under name.
Buffer read_class_raw(const RawFile &f, const char *name) {
    for (const tavril_blob_t &d : f.table) {
        if (d.type != TAVRIL_BLOB_CIDX) continue;
        const Buffer index = read_at(f.fd, d.offset, d.size);
        if (!index) return nullptr;
        using I = tavril_custom_index_blob_t;
        // Offsets inside the index count from the start of its blob, not of the file; the class
        // blob's own offset, used below, counts from the start of the file.
        const uint8_t *i = index.get();
        const uint32_t entries = word(i, offsetof(I, custom_index_offset));
        const uint32_t strings = word(i, offsetof(I, string_offset));
        for (uint32_t e = 0; e < word(i, offsetof(I, custom_index_count)); ++e) {
            const uint8_t *entry = i + entries + e * sizeof(tavril_custom_index_entry_t);
            // The first word of an entry is the offset of its name within the strings; a nonzero
            // strcmp is a different class.
            if (std::strcmp(reinterpret_cast<const char *>(i + strings + word(entry, 0)), name))
                continue;
            return read_at(f.fd, word(entry, offsetof(tavril_custom_index_entry_t, blob_offset)),
                           word(entry, offsetof(tavril_custom_index_entry_t, blob_size)));
        }
    }
    return nullptr;
}

// Reports on stderr to keep stdout for figures; the exit status 1 makes run_probe throw.
int fail(const char *what) {
    std::fprintf(stderr, "probe: %s failed\n", what);
    return 1;
}

int probe_open_lookup(const char *path, const char *cls) {
    const uint64_t t0 = monotonic_ns();
    tavril_file_t *h = tavril_open(path, 0);
    tavril_permission_t *p = tavril_get_permission(h, cls, kPermissionNames[0], TAVRIL_PERM_STRICT);
    // The clock stops before the results are tested and printed, so neither is part of the figure.
    const uint64_t t1 = monotonic_ns();
    if (!h || !p) return fail("open and lookup");
    print_figures({static_cast<double>(t1 - t0)});
    return 0;
}

int probe_open_lookup_syscalls(const char *path, const char *cls) {
    const uint64_t t0 = monotonic_ns();
    RawFile f;
    const bool opened = open_raw(path, &f);
    const Buffer blob = opened ? read_class_raw(f, cls) : nullptr;
    // The descriptor and the blob are released when the function returns, so the time covers no
    // close.
    const uint64_t t1 = monotonic_ns();
    if (!blob) return fail("raw open and read");
    print_figures({static_cast<double>(t1 - t0)});
    return 0;
}

int probe_load(const char *path, const char *cls) {
    tavril_file_t *h = tavril_open(path, 0);
    if (!h) return fail("open");
    // Opening is done by now, so only the lookup is timed.
    const uint64_t t0 = monotonic_ns();
    tavril_permission_t *p = tavril_get_permission(h, cls, kPermissionNames[0], TAVRIL_PERM_STRICT);
    const uint64_t t1 = monotonic_ns();
    if (!p) return fail("lookup");
    print_figures({static_cast<double>(t1 - t0)});
    return 0;
}

int probe_load_syscalls(const char *path, const char *cls) {
    RawFile f;
    if (!open_raw(path, &f)) return fail("raw open");
    const uint64_t t0 = monotonic_ns();
    const Buffer blob = read_class_raw(f, cls);
    const uint64_t t1 = monotonic_ns();
    if (!blob) return fail("raw read");
    print_figures({static_cast<double>(t1 - t0)});
    return 0;
}

int probe_memory(const char *path, const char *cls) {
    // The simulated host's trace ring is not the library's memory (on the
    // real host the trace lives outside the process).
    host_sim_trace_enable(0);
    // Taken before the open, so that the handle, type map and permissions all count as growth.
    const uint64_t before = resident_kb();
    tavril_file_t *h = tavril_open(path, 0);
    // Asking for a name makes the library load the type map; the answer also shows that the policy
    // is one whose "ty1" has id 1.
    if (!h || tavril_get_type_id(h, "ty1") != 1) return fail("open and type map");
    const tavril_permission_t *perms[kPermissionCount];
    for (uint32_t slot = 0; slot < kPermissionCount; ++slot) {
        perms[slot] = tavril_get_permission(h, cls, kPermissionNames[slot], TAVRIL_PERM_STRICT);
        if (!perms[slot]) return fail("lookup");
    }
    // Every sender record and its ranges are read once, as a busy server
    // would in time.
    for (uint32_t t = 0; t < 65536; ++t) {
        // Each type t from 0 to 65535 is checked against itself as object type, once per
        // permission; the decisions are not used.
        const sender_info sender{1000, 3, t};
        for (const tavril_permission_t *p : perms) tavril_check_permission(&sender, t, p);
    }
    const uint64_t after = resident_kb();
    print_figures({static_cast<double>(before), static_cast<double>(after),
                   static_cast<double>(peak_resident_kb())});
    return 0;
}

}  // namespace

uint64_t resident_kb() { return status_kb("VmRSS:"); }
uint64_t peak_resident_kb() { return status_kb("VmHWM:"); }

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so the product is 64 bits: 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// args must hold at least the mode, which the child sees as argv[2] and the error messages quote.
std::vector<double> run_probe(const std::vector<std::string> &args) {
    std::vector<std::string> argv_strings{"/proc/self/exe", "--probe"};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy that dup2 makes as
    // its stdout.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("probe: pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid;
    const int error = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or read_all would never see end of
    // file.
    close(out[1]);
    if (error != 0) {
        close(out[0]);
        throw std::runtime_error("probe: cannot start " + args.front());
    }
    // Drained before waiting: a child blocked on a full pipe would never exit.
    const std::string text = read_all(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::istringstream in(text);
    std::vector<double> figures;
    for (double f; in >> f;) figures.push_back(f);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || figures.empty())
        throw std::runtime_error("probe " + args.front() + " failed");
    return figures;
}

int run_library_probe(const std::string &mode, const std::vector<std::string> &args) {
    if (args.size() < 2) return -1;
    // Must come before any probe opens the policy, as the library fetches the id once.
    host_sim_set_policy_id(kPolicyId);
    const char *path = args[0].c_str();
    const char *cls = args[1].c_str();
    if (mode == "open-lookup") return probe_open_lookup(path, cls);
    if (mode == "open-lookup-syscalls") return probe_open_lookup_syscalls(path, cls);
    if (mode == "load") return probe_load(path, cls);
    if (mode == "load-syscalls") return probe_load_syscalls(path, cls);
    if (mode == "memory") return probe_memory(path, cls);
    return -1;
}

}  // namespace tavril::bench

namespace tavril::bench {

void measure_memory(benchmark::State &state, const std::vector<std::string> &probe_args) {
    std::vector<double> kb;
    for (auto _ : state) kb = run_probe(probe_args);
    // Each run replaces kb, so the counters show the last one. Figures 3000, 4200 and 4500 give
    // rss_kb 1200 and peak_kb 1500.
    state.counters["rss_kb"] = kb[1] - kb[0];
    state.counters["peak_kb"] = kb[2] - kb[0];
}

int benchmark_main(int argc, char **argv, void (*register_benchmarks)(), ProbeHandler probes) {
    // For "exe --probe load P C" the mode is "load" and args are P and C. This branch returns
    // before any benchmark is registered or run.
    if (argc >= 3 && std::strcmp(argv[1], "--probe") == 0) {
        const std::vector<std::string> args(argv + 3, argv + argc);
        int status = probes ? probes(argv[2], args) : -1;
        if (status < 0) status = run_library_probe(argv[2], args);
        // A mode that neither handler knows, or one with too few arguments, exits with 64, which
        // run_probe treats as a failure.
        return status < 0 ? 64 : status;
    }
    host_sim_set_policy_id(kPolicyId);
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace tavril::bench
