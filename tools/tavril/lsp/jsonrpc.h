// jsonrpc.h: the framing of the language server's messages on a byte
// stream: header lines ("Content-Length: N", CRLF-terminated, others
// ignored), an empty line, then N bytes of JSON.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace tavril::lsp {

enum class ReadStatus { message, end, malformed };

struct Frame {
    ReadStatus status = ReadStatus::end;
    std::string body;  // the message's bytes (status == message)
};

// Reads one framed message from in. `end`: the stream closed between
// messages or inside one; `malformed`: a header block without a valid
// Content-Length (the stream cannot be resynchronised after it).
Frame read_frame(std::FILE *in);

// Writes body as one framed message and flushes; false when the write fails.
bool write_frame(std::FILE *out, const std::string &body);

}  // namespace tavril::lsp
