// jsonrpc.cpp: Content-Length framing over stdio streams.
#include "jsonrpc.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace tavril::lsp {

namespace {

// A header line longer than this is not a header; reading stops there
// rather than buffer an endless line.
constexpr size_t kMaxHeaderLine = 4096;

// `end` covers a stream that closes halfway through a line too; the partial text is then of no use
// to the caller.
enum class LineStatus { ok, end, too_long };

// Takes one line byte by byte, leaving the terminator out of `line`. Both CRLF and a bare LF end a
// line.
LineStatus read_line(std::FILE *in, std::string &line) {
    line.clear();
    for (;;) {
        const int c = std::fgetc(in);
        if (c == EOF) return LineStatus::end;
        if (c == '\n') break;
        // The newline test comes first, so a line of exactly 4096 bytes still passes and the
        // 4097th byte is what fails.
        if (line.size() == kMaxHeaderLine) return LineStatus::too_long;
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return LineStatus::ok;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Gives the number for a line such as "content-length: 42 " and nullopt for other headers. A value
// of "42x", "-1", nothing at all, or more than size_t holds also gives nullopt.
std::optional<size_t> content_length(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(line.substr(0, colon), "content-length"))
        return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    size_t n = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Parsing must stop exactly at the end of the value, or trailing characters would be dropped
    // unnoticed.
    if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return n;
}

}  // namespace

// Header lines are read up to the first blank one, then the body by byte count. A length of 0
// gives a message with an empty body.
Frame read_frame(std::FILE *in) {
    std::optional<size_t> length;
    bool any_header = false;
    std::string line;
    for (;;) {
        const LineStatus status = read_line(in, line);
        if (status == LineStatus::end) return {ReadStatus::end, {}};
        if (status == LineStatus::too_long) return {ReadStatus::malformed, {}};
        if (line.empty()) {
            if (!any_header) continue;  // stray blank lines between messages
            break;
        }
        any_header = true;
        // With several valid lengths the last one counts; an unreadable one leaves the earlier
        // value in place.
        if (const auto n = content_length(line)) length = n;
    }
    if (!length) return {ReadStatus::malformed, {}};
    // Read in pieces: a claimed length is not memory to reserve before the
    // bytes have come.
    Frame frame{ReadStatus::message, {}};
    char buffer[65536];
    size_t left = *length;
    while (left > 0) {
        const size_t got = std::fread(buffer, 1, std::min(left, sizeof buffer), in);
        // The stream ended inside the body, so the part already read is discarded.
        if (got == 0) return {ReadStatus::end, {}};
        frame.body.append(buffer, got);
        left -= got;
    }
    return frame;
}

// The length counts bytes, not characters. The flush matters because the reader waits for the
// whole frame.
bool write_frame(std::FILE *out, const std::string &body) {
    const std::string header = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return std::fwrite(header.data(), 1, header.size(), out) == header.size() &&
           std::fwrite(body.data(), 1, body.size(), out) == body.size() && std::fflush(out) == 0;
}

}  // namespace tavril::lsp
