// engine_host.h: the in-process host of the tavril command's private engine.
//
// The command answers its questions (check, derive, type) through the
// library's own code, linked into it from a static archive together with this
// second implementation of <tavril/host.h>. The host's answers are plain
// values the command sets for the question, before its first library call;
// nothing else in the process asks the host anything. Neither the library's
// nor this host's functions leave the executable (see lib/tavril/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <optional>

namespace tavril::engine {

// What the host reports for one question.
struct HostSetup {
    uint32_t policy_id = 0;  // the policy in force; 0: none is in force
    uint32_t own_type = 0;   // the calling process's type (derived names resolve from it)
    // The sender on sender_connection, whose credentials the check asks for
    // when no policy is in force; no euid: the host cannot report them.
    int32_t sender_connection = 1;
    std::optional<int32_t> sender_euid;
};

// Sets what the host answers from now on. The library fetches the policy id
// once per process, on its first permission lookup: set it before that.
void set_host(const HostSetup &setup);

}  // namespace tavril::engine
