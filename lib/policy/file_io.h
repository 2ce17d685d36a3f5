// file_io.h: reading and writing whole files, the one place the toolchain
// touches the file system for its inputs and outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "writer.h"

namespace tavril::policy {

// The whole file at path. A regular file is read to its end. Anything else (a
// pipe, a device, a socket) is read only as far as it can still be a policy
// file or a policy source: a policy file is at most 4 GiB (its offsets are 32
// bits), and a source holds no NUL byte, so reading stops at the first byte
// that rules the input out. Throws std::runtime_error naming the path and the
// reason.
Bytes read_file(const std::string &path);
// read_file's bytes as a string, read straight into it: a source, which the
// compiler keeps as text.
std::string read_text_file(const std::string &path);

// Writes all of bytes to fd, retrying short writes. Throws std::runtime_error
// "cannot write WHAT: REASON".
void write_all(int fd, std::span<const uint8_t> bytes, const std::string &what);

// Writes bytes to path so that a regular file appears whole or not at all:
// they go to a temporary file ".tvXXXXXX" in the same directory, which is
// renamed over path once complete. An existing regular file keeps its mode
// and, where the user may set it, its owner and group; being replaced, it
// loses any hard links (the other names keep the old bytes). A symlink is
// followed: its target is written, the link kept. Any other existing target
// (a device, a FIFO, a socket) is written in place, never replaced. A path
// ending in '/' or naming a directory is refused. SIGINT, SIGTERM and SIGHUP
// during the write remove the temporary file before the signal ends the
// process. Throws std::runtime_error "cannot write PATH: REASON".
void write_whole(const std::string &path, std::span<const uint8_t> bytes);

// A file made piece by piece: gives its bytes to the sink (writer.h:
// FileSink) at their offsets, in any order, and returns the file's length;
// no piece lies past that length, and what no piece covers is zero.
using FileMaker = std::function<size_t(const FileSink &sink)>;

// write_whole of the file that make makes, with the same guarantees. A
// regular file (new or replaced) gets each piece as it comes, written at its
// offset into the temporary file, so that the file is never whole in memory;
// the temporary file is cut or extended to the length make returns. Any
// other target is given the bytes in order once make has returned. What make
// throws is passed on, with no temporary file left and the target as it was.
// Throws std::runtime_error "cannot write PATH: REASON".
void write_whole(const std::string &path, const FileMaker &make);

// Whether a and b name the same existing file (same device and inode, after
// following symlinks).
bool same_file(const std::string &a, const std::string &b);

}  // namespace tavril::policy
