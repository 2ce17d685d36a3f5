// output.h: standard output and standard error that know whether they were
// written. A command's data is lost without a word if a write to a full disk
// or a closed terminal fails and nobody looks; every command's output goes
// through these, and main turns a failed write into exit code 2.
#pragma once

namespace tavril::tool {

// Points std::cout and std::cerr at buffers that write to file descriptors 1
// and 2 and remember the first error. Called once, before any output.
void install_checked_output();

// Ends the running command (exit code 2, reported by finish_output) once a
// write to standard output has failed: a long output need not be produced in
// full to be lost.
void stop_if_output_failed();

// Flushes both streams and returns code, or 2 when a write to either failed;
// a failed standard output is reported on standard error with its reason.
int finish_output(int code);

}  // namespace tavril::tool
