// file_io.cpp: whole-file reads and writes.
#include "file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace tavril::policy {

namespace {

constexpr uint8_t kMagic[4] = {'T', 'A', 'V', 'R'};
// A policy file's offsets and sizes are 32 bits.
constexpr uint64_t kPolicyFileLimit = uint64_t{1} << 32;

[[noreturn]] void fail_errno(const std::string &path, int error) {
    throw std::runtime_error(path + ": " + std::strerror(error));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Closes now, so that the caller sees the error close reports.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// One read into buffer, retried on EINTR; 0 at the end.
size_t read_some(int fd, const std::string &path, uint8_t *buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) fail_errno(path, errno);
    }
}

// Read straight into place for the size fstat gave; a file that has grown
// since is read on through a buffer, one that has shrunk is cut. Text is a
// std::string or Bytes: a source is read as the string the compiler keeps.
template <class Text>
Text read_regular(int fd, const std::string &path, const struct stat &st) {
    Text bytes;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const size_t n = read_some(fd, path, reinterpret_cast<uint8_t *>(bytes.data()) + done,
                                   bytes.size() - done);
        if (n == 0) break;
        done += n;
    }
    bytes.resize(done);
    if (done < static_cast<size_t>(st.st_size)) return bytes;
    std::array<uint8_t, 65536> buffer;
    while (const size_t n = read_some(fd, path, buffer.data(), buffer.size()))
        bytes.insert(bytes.end(), buffer.data(), buffer.data() + n);
    return bytes;
}

// A stream has no size to trust: stop at the first byte that makes it
// neither a policy file nor a source.
void rule_out(const Bytes &bytes, size_t fresh_from, const std::string &path) {
    if (bytes.size() < sizeof kMagic) return;
    if (std::equal(kMagic, kMagic + sizeof kMagic, bytes.begin())) {
        if (bytes.size() > kPolicyFileLimit)
            throw std::runtime_error(path + ": larger than a policy file can be (4 GiB)");
        return;
    }
    const size_t from = fresh_from < sizeof kMagic ? 0 : fresh_from;
    const auto nul = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), 0);
    if (nul != bytes.end())
        throw std::runtime_error(path +
                                 ": neither a policy file (no magic \"TAVR\") nor a "
                                 "policy source (a NUL byte at offset " +
                                 std::to_string(nul - bytes.begin()) + ")");
}

Bytes read_stream(int fd, const std::string &path) {
    Bytes bytes;
    std::array<uint8_t, 65536> buffer;
    while (const size_t n = read_some(fd, path, buffer.data(), buffer.size())) {
        const size_t before = bytes.size();
        bytes.insert(bytes.end(), buffer.data(), buffer.data() + n);
        rule_out(bytes, before, path);
    }
    return bytes;
}

// --- Writing

[[noreturn]] void cannot_write(const std::string &path, int error) {
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
}

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file a chain of symlinks at path ends in (which need not exist).
std::string follow_links(const std::string &path) {
    std::string at = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::array<char, PATH_MAX> target;
        const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        if (n < 0) cannot_write(path, errno);
        if (static_cast<size_t>(n) == target.size()) cannot_write(path, ENAMETOOLONG);
        const std::string link(target.data(), static_cast<size_t>(n));
        at = link.front() == '/' ? link : directory_of(at) + "/" + link;
    }
    cannot_write(path, ELOOP);
}

// All of bytes at offset of fd, retrying short writes.
void write_all_at(int fd, size_t offset, std::span<const uint8_t> bytes, const std::string &path) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - bytes.size())
        cannot_write(path, EFBIG);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cannot_write(path, errno);
        if (n == 0) cannot_write(path, EIO);
        done += static_cast<size_t>(n);
    }
}

// The file that make makes, written into fd piece by piece, then given its
// length: an empty last chunk leaves padding that no piece wrote.
void write_made(int fd, const FileMaker &make, const std::string &path) {
    const size_t length = make([&](size_t offset, std::span<const uint8_t> bytes) {
        write_all_at(fd, offset, bytes, path);
    });
    if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        cannot_write(path, EFBIG);
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) cannot_write(path, errno);
}

// The file that make makes, in memory.
Bytes made_in_memory(const FileMaker &make) {
    Bytes file;
    const size_t length = make([&](size_t offset, std::span<const uint8_t> bytes) {
        if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size());
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    });
    file.resize(length);
    return file;
}

void write_in_place(const std::string &path, std::span<const uint8_t> bytes) {
    // No O_CREAT or O_TRUNC: the device, FIFO or socket is written, not made.
    Fd fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) cannot_write(path, errno);
    write_all(fd.get(), bytes, path);
    if (fd.close() != 0) cannot_write(path, errno);
}

// The temporary file's name, where the signal handler can read it. Armed
// only while the file exists under that name.
std::array<char, PATH_MAX + 16> g_temp_name;
volatile std::sig_atomic_t g_temp_armed = 0;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_temp_and_reraise(int sig) {
    if (g_temp_armed) ::unlink(g_temp_name.data());
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// While alive, the signals above remove the temporary file first. A signal
// the process ignores stays ignored.
class TempCleanup {
public:
    TempCleanup() {
        struct sigaction sa {};
        sa.sa_handler = remove_temp_and_reraise;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
            sigaction(kCleanupSignals[i], nullptr, &old_[i]);
            if (old_[i].sa_handler != SIG_IGN) sigaction(kCleanupSignals[i], &sa, nullptr);
        }
    }
    ~TempCleanup() {
        for (size_t i = 0; i < std::size(kCleanupSignals); ++i)
            sigaction(kCleanupSignals[i], &old_[i], nullptr);
    }
    TempCleanup(const TempCleanup &) = delete;
    TempCleanup &operator=(const TempCleanup &) = delete;

private:
    struct sigaction old_[std::size(kCleanupSignals)]{};
};

// Blocks the cleanup signals, so that the name and the armed flag change
// together with the file.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : kCleanupSignals) sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t old_;
};

int make_temp(const std::string &path, const std::string &target) {
    const std::string name = directory_of(target) + "/.tvXXXXXX";
    if (name.size() >= g_temp_name.size()) cannot_write(path, ENAMETOOLONG);
    const SignalsHeld held;
    std::copy(name.begin(), name.end(), g_temp_name.begin());
    g_temp_name[name.size()] = '\0';
    const int fd = ::mkostemp(g_temp_name.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(
            "cannot write " + path +
            ": cannot create a temporary file beside it: " + std::strerror(errno));
    g_temp_armed = 1;
    return fd;
}

void drop_temp() {
    const SignalsHeld held;
    if (g_temp_armed) ::unlink(g_temp_name.data());
    g_temp_armed = 0;
}

// The mode a new file gets, or the old file's mode and owner.
void match_target(int fd, const std::string &path, const struct stat *old) {
    if (!old) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd, 0666 & ~mask) != 0) cannot_write(path, errno);
        return;
    }
    // The owner first: chown may clear set-id bits that fchmod then restores.
    // Where the user may not give the file away, the group alone is kept if
    // it may be; otherwise the new file keeps the writer's own, as any file
    // the user makes would, and is written all the same.
    const bool owner_kept = ::fchown(fd, old->st_uid, old->st_gid) == 0;
    const bool group_kept = owner_kept || ::fchown(fd, -1, old->st_gid) == 0;
    static_cast<void>(group_kept);
    if (::fchmod(fd, old->st_mode & 07777) != 0) cannot_write(path, errno);
}

// One temporary file at a time: the signal handler knows one name.
std::mutex g_temp_lock;

void write_by_rename(const std::string &path, const std::string &target,
                     const FileMaker &make, const struct stat *old) {
    const std::lock_guard<std::mutex> one_at_a_time(g_temp_lock);
    const TempCleanup cleanup;
    Fd fd(make_temp(path, target));
    try {
        match_target(fd.get(), path, old);
        write_made(fd.get(), make, path);
        if (::fsync(fd.get()) != 0) cannot_write(path, errno);
        if (fd.close() != 0) cannot_write(path, errno);
        const SignalsHeld held;
        if (::rename(g_temp_name.data(), target.c_str()) != 0) cannot_write(path, errno);
        g_temp_armed = 0;
    } catch (...) {
        drop_temp();
        throw;
    }
}

}  // namespace

namespace {

template <class Text>
Text read_whole(const std::string &path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail_errno(path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail_errno(path, errno);
    if (S_ISDIR(st.st_mode)) fail_errno(path, EISDIR);
    if (S_ISREG(st.st_mode)) return read_regular<Text>(fd.get(), path, st);
    Bytes bytes = read_stream(fd.get(), path);
    if constexpr (std::is_same_v<Text, Bytes>)
        return bytes;
    else
        return Text(bytes.begin(), bytes.end());
}

}  // namespace

Bytes read_file(const std::string &path) { return read_whole<Bytes>(path); }

std::string read_text_file(const std::string &path) { return read_whole<std::string>(path); }

void write_all(int fd, std::span<const uint8_t> bytes, const std::string &what) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cannot_write(what, errno);
        if (n == 0) cannot_write(what, EIO);
        done += static_cast<size_t>(n);
    }
}

namespace {

// What a write to path replaces or writes in place.
struct WriteTarget {
    bool in_place = false;        // a device, FIFO or socket, written as it is
    std::string file;             // else the file renamed over, links followed
    std::optional<struct stat> old;  // and what it was, when it exists
};

WriteTarget target_of(const std::string &path) {
    if (path.empty()) cannot_write("''", ENOENT);
    if (path.back() == '/') cannot_write(path, EISDIR);
    // The kernel follows the links to see what is there: /dev/stdout and
    // /proc/self/fd/N lead to pipes and terminals that no readlink names.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) cannot_write(path, errno);
        return {false, follow_links(path), std::nullopt};
    }
    if (S_ISDIR(st.st_mode)) cannot_write(path, EISDIR);
    if (S_ISREG(st.st_mode)) return {false, follow_links(path), st};
    return {true, {}, std::nullopt};
}

}  // namespace

void write_whole(const std::string &path, std::span<const uint8_t> bytes) {
    const WriteTarget target = target_of(path);
    if (target.in_place) return write_in_place(path, bytes);
    write_by_rename(path, target.file,
                    [bytes](const FileSink &sink) {
                        sink(0, bytes);
                        return bytes.size();
                    },
                    target.old ? &*target.old : nullptr);
}

void write_whole(const std::string &path, const FileMaker &make) {
    const WriteTarget target = target_of(path);
    // A device, FIFO or socket is written from its start, not at offsets:
    // its bytes are made first, so that a layout that fails writes nothing
    // to it.
    if (target.in_place) return write_in_place(path, made_in_memory(make));
    write_by_rename(path, target.file, make, target.old ? &*target.old : nullptr);
}

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace tavril::policy
