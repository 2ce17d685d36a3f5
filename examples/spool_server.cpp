// spool_server_cpp: the print-spool server of spool_server.c, written with
// the C++ interface <tavril/tavril.hpp>.
//
//   spool_server_cpp POLICY.bin [--no-policy]
//
// At start-up it looks up each permission of the "spool" class once, strictly
// first, so that it can say why a permission does not resolve, and then takes
// the fallback handle. For every message it then makes one noexcept check.
//
// On this machine the host is the simulated one: the part marked "simulated
// host" puts a policy in force (or none, with --no-policy), declares the
// senders' user ids, and makes up the messages a real host would deliver.
#include <tavril/host_sim.h>
#include <tavril/tavril.hpp>

#include <array>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace {

constexpr std::array<std::string_view, 4> kOperations = {"submit", "cancel", "purge", "inspect"};

struct Message {
    size_t operation;              // index into kOperations
    std::string_view sender_type;  // type name of the sending process
    int32_t pid;
    int32_t connection;
    std::string_view queue;  // type name of the queue the request is about
};

constexpr Message kStream[] = {
    {0, "user", 201, 11, "queue_public"},   {0, "user", 201, 11, "queue_private"},
    {1, "user", 202, 12, "queue_public"},   {2, "user", 202, 12, "queue_public"},
    {0, "admin", 301, 21, "queue_private"}, {2, "admin", 301, 21, "queue_private"},
    {2, "spoold", 401, 31, "printer_dev"},  {3, "admin", 301, 21, "queue_public"},
    {0, "init", 1, 1, "queue_public"},
};

// --- simulated host ---------------------------------------------------------
void simulate_host(bool policy_in_force) {
    host_sim_set_policy_id(policy_in_force ? 42 : 0);
    // Effective user ids of the senders; pid 1 runs as root.
    constexpr std::array<std::array<int, 2>, 5> kEuids = {
        {{1, 0}, {11, 1000}, {12, 1001}, {21, 500}, {31, 7}}};
    for (const auto &[connection, euid] : kEuids) host_sim_set_sender_euid(connection, euid);
}
// -----------------------------------------------------------------------------

// With no policy in force a server still runs; types are then unknown.
uint32_t type_of(std::string_view name) {
    std::error_code ec;
    return tavril::default_file.type_id(name, ec).value_or(0);
}

// The permission for one operation: the resolved one, or the fallback, with
// the reason it did not resolve.
tavril::permission look_up(std::string_view operation) {
    std::error_code ec;
    if (auto resolved =
            tavril::default_file.get_permission("spool", operation, TAVRIL_PERM_STRICT, ec))
        return *resolved;
    std::printf("  %.*s: %s; using the fallback\n", static_cast<int>(operation.size()),
                operation.data(), ec.message().c_str());
    return tavril::default_file.get_permission("spool", operation);
}

// Kept for the server's life, as the library keeps every permission handle.
std::array<tavril::permission, kOperations.size()> s_permissions;

int serve(bool policy_in_force) {
    auto &permissions = s_permissions;
    for (size_t op = 0; op < kOperations.size(); ++op) permissions[op] = look_up(kOperations[op]);
    std::printf("spool_server_cpp: %s policy in force, %zu permissions looked up\n",
                policy_in_force ? "a" : "no", kOperations.size());

    unsigned granted = 0;
    for (const Message &m : kStream) {
        const sender_info sender = {m.pid, m.connection, type_of(m.sender_type)};
        const bool ok = permissions[m.operation].check(sender, type_of(m.queue));
        granted += ok;
        std::printf("  pid %-4d %-7.*s %-8.*s %-14.*s %s\n", m.pid,
                    static_cast<int>(m.sender_type.size()), m.sender_type.data(),
                    static_cast<int>(kOperations[m.operation].size()),
                    kOperations[m.operation].data(), static_cast<int>(m.queue.size()),
                    m.queue.data(), ok ? "granted" : "refused");
    }
    std::printf("spool_server_cpp: %u of %zu requests granted\n", granted, std::size(kStream));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string_view mode = argc == 3 ? argv[2] : "";
    if (argc < 2 || argc > 3 || (argc == 3 && mode != "--no-policy")) {
        std::fprintf(stderr, "usage: %s POLICY.bin [--no-policy]\n", argv[0]);
        return 2;
    }
    const bool policy_in_force = argc == 2;
    simulate_host(policy_in_force);
    try {
        // The default handle for as long as the server runs.
        const tavril::file policy = tavril::file::open(argv[1], TAVRIL_USE_AS_DEFAULT);
        return serve(policy_in_force);
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "spool_server_cpp: %s: %s\n", argv[1], e.what());
        return 1;
    }
}
