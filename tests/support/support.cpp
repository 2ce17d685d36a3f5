/*
 * Gives tests a working directory of their own, reads back the simulated host's trace, and builds
 * the exact bytes expected in it. Trace reading is layered: all records are fetched first, then
 * narrowed to one event of the library's class, then reduced to their payloads. The expected side
 * starts from little-endian words, to which lookup events add padded names. The working directory
 * belongs to the whole process, so creating a scratch directory affects every relative path used
 * afterwards.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "policy/file_io.h"

namespace tavril::test {

ScratchDir::ScratchDir() {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, which is
    // why the pattern is a modifiable string that holds the final path afterwards.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavril-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    path_ = pattern;
    previous_cwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
}

// Steps back to the earlier directory before removing this one. Nested objects must be destroyed
// in reverse order of creation for that to restore the right directory. The error_code overloads
// report failures without throwing filesystem errors out of the destructor.
ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_cwd_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> temp_files_left(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = ::opendir(dir.c_str());
    // A directory that cannot be opened gives an empty list, the same as one with no such files.
    while (const dirent *e = d ? ::readdir(d) : nullptr)
        if (std::string(e->d_name).rfind(".tv", 0) == 0) out.push_back(e->d_name);
    if (d) ::closedir(d);
    return out;
}

std::string ScratchDir::copy(const std::string &source_path, const std::string &name) const {
    const std::filesystem::path target = file(name);
    // The name may contain folders, as in "a/b.txt"; copy_file does not make them itself.
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(source_path, target,
                               std::filesystem::copy_options::overwrite_existing);
    return name;
}

std::string ScratchDir::write(const std::string &name, const policy::Bytes &bytes) const {
    // In place, the same inode: tests change files under open handles.
    const std::string target = file(name);
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open " + target + ": " + strerror(errno));
    try {
        policy::write_all(fd, bytes, target);
    } catch (...) {
        close(fd);
        throw;
    }
    // Closing can report a write error that was held back until then, so its result counts as part
    // of the write.
    if (close(fd) != 0) throw std::runtime_error("close " + target + ": " + strerror(errno));
    return target;
}

std::vector<TraceRecord> trace_records() {
    std::vector<TraceRecord> records;
    const size_t count = host_sim_trace_count();
    for (size_t i = 0; i < count; ++i) {
        TraceRecord r;
        // The buffer starts at the largest record size and is cut to the size actually read. A
        // size of zero marks a record that gave no data, and it is skipped.
        r.bytes.resize(HOST_TRACE_MAX_RECORD);
        const size_t size =
            host_sim_trace_read(i, &r.trace_class, &r.event, r.bytes.data(), r.bytes.size());
        if (size == 0) continue;
        r.bytes.resize(size);
        records.push_back(std::move(r));
    }
    return records;
}

std::vector<TraceRecord> trace_events(uint32_t event) {
    std::vector<TraceRecord> out;
    for (TraceRecord &r : trace_records())
        if (r.trace_class == TAVRIL_TRACE_CLASS && r.event == event) out.push_back(std::move(r));
    return out;
}

tavril_permission_t *keep(tavril_permission_t *p) {
    // Both objects are allocated and never deleted, so no destructor at exit drops the pointers
    // while other code may still run. The mutex guards the vector when several threads call this.
    static auto *const guard = new std::mutex;
    static auto *const kept = new std::vector<tavril_permission_t *>;
    const std::lock_guard<std::mutex> lock(*guard);
    if (p) kept->push_back(p);
    return p;
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> bytes;
    // Lowest byte first whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
    for (uint32_t v : values)
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(v >> shift));
    return bytes;
}

uint32_t own_pid() { return static_cast<uint32_t>(getpid()); }

namespace {

void append_name(std::vector<uint8_t> &bytes, std::string_view name) {
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
}

}  // namespace

std::vector<uint8_t> lookup_event(int error, uint32_t class_id, uint32_t slot, std::string_view cls,
                                  std::string_view perm) {
    // Four words, then both names with their NULs, then zeros up to a multiple of four. For "file"
    // and "read" that is 16 + 5 + 5 = 26 bytes, padded to 28.
    std::vector<uint8_t> bytes = words({own_pid(), static_cast<uint32_t>(error), class_id, slot});
    append_name(bytes, cls);
    append_name(bytes, perm);
    while (bytes.size() % 4 != 0) bytes.push_back(0);
    return bytes;
}

std::vector<uint8_t> check_event(const sender_info &sender, uint32_t otype, uint32_t class_id,
                                 uint32_t slot, bool granted) {
    return words({static_cast<uint32_t>(sender.pid), sender.type_id, otype, class_id, slot,
                  granted ? 0u : static_cast<uint32_t>(EPERM)});
}

std::vector<std::vector<uint8_t>> event_bytes(uint32_t event) {
    std::vector<std::vector<uint8_t>> out;
    for (TraceRecord &record : trace_events(event)) out.push_back(std::move(record.bytes));
    return out;
}

Handle open_handle(const std::string &path, uint32_t flags) {
    // A null result makes an empty Handle, for which unique_ptr never calls the closer; tests can
    // check it like a pointer.
    return Handle(tavril_open(path.c_str(), flags));
}

size_t open_fd_count() {
    size_t count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

policy::Policy sample_policy() {
    policy::Policy p;
    p.policy_id = 5;
    p.types = {"init", "shell", "server", "client", "file_t", "log_t"};
    // Type 0 has an entry with no names, while types 3 to 5 have no entry at all.
    p.derived[0] = {};
    p.derived[1] = {{"run", 2}, {"child", 3}};
    p.derived[2] = {{"child", 3}, {"run", 2}};

    policy::Class file;
    file.name = "file";
    file.class_id = 7;
    file.permissions = {{"read", 0}, {"write", 1}, {"exec", policy::kNoSlot}};
    // The inner lists go by slot: read, then write. The third is empty and belongs to neither, and
    // exec has no slot to look up.
    file.types = {
        {2, {{{4, 5}}, {{4, 4}}, {}}},
        {3, {{{4, 4}}, {}, {}}},
    };
    policy::Class net;
    net.name = "net";
    net.class_id = 9;
    net.permissions = {{"connect", 0}};
    net.types = {{2, {{{10, 20}, {30, 40}}}}};
    p.classes = {file, net};
    return p;
}

}  // namespace tavril::test
