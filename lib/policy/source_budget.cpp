// source_budget.cpp: the default memory budget and the sizes of
// --max-memory (source_budget.h).
#include "source_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace tavril::policy {

uint64_t default_memory_budget() {
    uint64_t budget = uint64_t{4} << 30;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0)
        budget = std::min(budget, uint64_t(pages) * uint64_t(page_size) / 2);
    // Under an address-space limit an allocation past it fails outright:
    // the budget stays well inside, since the source, the declarations and
    // the program take their share too.
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        budget = std::min(budget, uint64_t(limit.rlim_cur) / 2);
    return budget;
}

std::optional<uint64_t> parse_memory_size(std::string_view text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() || value == 0) return std::nullopt;
    const std::string_view unit = text.substr(static_cast<size_t>(end - text.data()));
    const auto upper = [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    };
    static constexpr std::string_view kUnits = "BKMGT";
    size_t power = 0;
    if (!unit.empty()) {
        power = kUnits.find(upper(unit[0]));
        const bool plain = unit.size() == 1;
        const bool binary =
            unit.size() == 3 && power > 0 && upper(unit[1]) == 'I' && upper(unit[2]) == 'B';
        if (power == kUnits.npos || !(plain || binary)) return std::nullopt;
    }
    const unsigned shift = 10 * static_cast<unsigned>(power);
    if (shift > 0 && value > (std::numeric_limits<uint64_t>::max() >> shift)) return std::nullopt;
    return value << shift;
}

}  // namespace tavril::policy
