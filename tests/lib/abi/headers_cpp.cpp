// <tavril/tavril.hpp> must compile as C++17 and later, with exceptions and
// without them (the throwing forms then drop out); the error-code forms are
// used here so that the compiler instantiates them.
#include <tavril/tavril.hpp>

#include <system_error>

int main() {
    std::error_code ec;
    const auto policy = tavril::file::open("/nonexistent", 0, ec);
    const auto id = tavril::default_file.type_id("shell", ec);
    const auto perm = tavril::default_file.get_permission("spool", "submit", 0, ec);
    const sender_info sender = {1, 2, 3};
    const bool granted = perm && perm->check(sender, 4);
    return policy || id || granted || ec.message().empty();
}
