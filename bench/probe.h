// probe.h: measurements that need a process of their own.
//
// A cold open and the first lookup depend on the process-wide state the
// library keeps (the policy id fetched once, the class cache), and resident
// memory is a property of a process. So a benchmark runs its own executable
// again as a probe (`<exe> --probe MODE ARGS...`), which measures one thing
// from a fresh start and prints the figures on one line.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavril::bench {

// Runs this executable as a probe with args and returns its figures. Throws
// std::runtime_error when it cannot start, fails or prints nothing.
std::vector<double> run_probe(const std::vector<std::string> &args);

// Resident set of the calling process, and its peak, in kB.
uint64_t resident_kb();
uint64_t peak_resident_kb();

uint64_t monotonic_ns();

// The probes of the library side, run in the fresh process:
//   open-lookup POLICY CLASS     ns of tavril_open + the first permission lookup
//   open-lookup-syscalls POLICY CLASS
//                                ns of the system calls that read the same bytes
//   load POLICY CLASS            ns of the first lookup on an open handle
//   load-syscalls POLICY CLASS   ns of reading the custom index and class blob
//   memory POLICY CLASS          kB resident before and after opening the
//                                policy, loading the type map, looking up both
//                                permissions and checking every sender type;
//                                then the peak
// Returns the process's exit status, or -1 when mode is not one of these.
int run_library_probe(const std::string &mode, const std::vector<std::string> &args);

// Runs a memory probe (figures: kB before, after, peak) once per iteration and
// reports the growth as the counters rss_kb and peak_kb.
void measure_memory(benchmark::State &state, const std::vector<std::string> &probe_args);

// A probe of a program's own, tried before the library's; -1: not its mode.
using ProbeHandler = int (*)(const std::string &mode, const std::vector<std::string> &args);

// The main function of a benchmark program: a probe when called as one,
// otherwise the policy id put in force, the benchmarks registered and run.
int benchmark_main(int argc, char **argv, void (*register_benchmarks)(), ProbeHandler probes);

}  // namespace tavril::bench
