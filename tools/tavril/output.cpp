// output.cpp: checked standard streams.
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <vector>

#include "commands.h"

namespace tavril::tool {

namespace {

// A stream buffer on a file descriptor that keeps the first write error;
// after it, output is dropped (the stream goes bad) rather than retried.
class CheckedBuffer : public std::streambuf {
public:
    // The vector is never resized, so the pointers given to setp stay valid. The size must be at
    // least 1, since overflow stores a character right after draining.
    CheckedBuffer(int fd, size_t size) : fd_(fd), buffer_(size) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    int error() const { return error_; }

protected:
    // Called when the buffer is full. An eof argument means there is no character to store, and
    // success must then be reported as something other than eof.
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }

    std::streamsize xsputn(const char *s, std::streamsize n) override {
        const auto size = static_cast<size_t>(n);
        if (size <= static_cast<size_t>(epptr() - pptr())) {
            std::memcpy(pptr(), s, size);
            pbump(static_cast<int>(n));
            return n;
        }
        // Held bytes go out first to keep the order. With 65000 of 65536 bytes used, 1000 more do
        // not fit: the buffer is drained and they are then stored, while a block of 65536 or more
        // is written directly.
        if (!drain()) return 0;
        if (size >= buffer_.size()) return write_out(s, size) ? n : 0;
        std::memcpy(pptr(), s, size);
        pbump(static_cast<int>(n));
        return n;
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    bool write_out(const char *data, size_t size) {
        // After the first error the descriptor is not touched again, so error_ keeps the original
        // reason.
        if (error_ != 0) return false;
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            // A signal may interrupt the call before anything is written; that is no failure. A
            // short write is continued from where it stopped.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    bool drain() {
        const bool ok = write_out(pbase(), static_cast<size_t>(pptr() - pbase()));
        // Reset even after a failure, which discards the held bytes and leaves room for later
        // calls.
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return ok;
    }

    int fd_;
    std::vector<char> buffer_;
    int error_ = 0;
};

// Never destroyed: the standard streams are flushed at exit, after every
// static object of this file could be gone.
CheckedBuffer *g_out = nullptr;
CheckedBuffer *g_err = nullptr;

}  // namespace

void install_checked_output() {
    g_out = new CheckedBuffer(STDOUT_FILENO, 1 << 16);
    g_err = new CheckedBuffer(STDERR_FILENO, 1 << 12);
    std::cout.rdbuf(g_out);
    std::cerr.rdbuf(g_err);
    std::cerr.setf(std::ios::unitbuf);
}

// Sees only errors of writes already made; text still in the buffer has not been tried.
void stop_if_output_failed() {
    if (g_out && g_out->error() != 0) exit_with(kExitError);
}

int finish_output(int code) {
    if (!g_out) return code;
    // The flush must come before the check, as a short output reaches the descriptor only here.
    // Standard error is checked last so that a failure to print the message above it counts too.
    std::cout.flush();
    if (g_out->error() != 0) {
        std::cerr << "tavril: cannot write standard output: " << std::strerror(g_out->error())
                  << "\n";
        code = kExitError;
    }
    std::cerr.flush();
    if (g_err->error() != 0) code = kExitError;
    return code;
}

}  // namespace tavril::tool
