// example_policy: writes the example policy used by the README's main job.
//
//   example_policy OUT.bin
//
// A small system: a login shell that starts servers, a print server whose
// clients are users and administrators, and a custom class "spool" with the
// permissions the server checks for each request. Object types are the ids
// of the queues' types.
#include <cstdio>
#include <exception>

#include "policy/model.h"
#include "policy/writer.h"

namespace {

using tavril::policy::Class;
using tavril::policy::Policy;

enum Type : uint32_t {
    kInit,
    kShell,
    kSpoold,
    kUser,
    kAdmin,
    kQueuePublic,
    kQueuePrivate,
    kPrinterDev
};

Policy example_policy() {
    Policy p;
    p.policy_id = 42;
    p.types = {"init",  "shell",        "spoold",        "user",
               "admin", "queue_public", "queue_private", "printer_dev"};
    // What a process of each type becomes when it moves itself ("run") or
    // starts a child ("child").
    p.derived[kInit] = {{"run", kInit}, {"child", kShell}};
    p.derived[kShell] = {{"run", kShell}, {"child", kUser}, {"spooler", kSpoold}};
    p.derived[kSpoold] = {{"run", kSpoold}, {"child", kPrinterDev}};

    Class spool;
    spool.name = "spool";
    spool.class_id = 3;
    spool.permissions = {
        {"submit", 0}, {"cancel", 1}, {"purge", 2}, {"inspect", tavril::policy::kNoSlot}};
    // rules[slot]: the ranges of object types a sender type may act on.
    spool.types = {
        {kUser, {{{kQueuePublic, kQueuePublic}}, {{kQueuePublic, kQueuePublic}}, {}, {}}},
        {kAdmin,
         {{{kQueuePublic, kQueuePrivate}},
          {{kQueuePublic, kQueuePrivate}},
          {{kQueuePublic, kQueuePrivate}},
          {}}},
        {kSpoold, {{}, {}, {{kQueuePublic, kPrinterDev}}, {}}},
    };
    p.classes = {spool};
    return p;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.bin\n", argv[0]);
        return 2;
    }
    try {
        tavril::policy::write_file(argv[1], tavril::policy::write_policy(example_policy()));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "example_policy: %s\n", e.what());
        return 1;
    }
    std::printf("wrote %s\n", argv[1]);
    return 0;
}
