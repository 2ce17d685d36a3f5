/*
 * Builds a policy of fixed size by arithmetic on loop counters, so two calls give equal content.
 */
#include "large_policy.h"

#include <string>
#include <utility>

namespace tavril::test {

policy::Policy large_policy() {
    policy::Policy p;
    p.policy_id = 9;
    constexpr uint32_t kTypes = 100000;
    p.types.reserve(kTypes);
    for (uint32_t i = 0; i < kTypes; ++i) p.types.push_back("type_" + std::to_string(i));
    for (uint32_t i = 0; i + 1 < kTypes; ++i)
        p.derived[i] = {{"run", i + 1}, {"child", (i * 7919u) % kTypes}};
    for (uint32_t k = 0; k < 200; ++k) {
        policy::Class c;
        c.name = "class_" + std::to_string(k);
        c.class_id = k;
        for (uint32_t perm = 0; perm < 5; ++perm)
            c.permissions.push_back({"perm_" + std::to_string(perm), perm});
        for (uint32_t s = 0; s < 1000; ++s) {
            policy::ClassType t;
            // Neighbouring classes overlap: type 800 is a sender in classes 0, 1 and 2. The
            // highest id is 199 * 400 + 999 = 80599, still below kTypes.
            t.type_id = k * 400 + s;
            for (uint32_t perm = 0; perm < 5; ++perm) {
                // The largest low is 999 * 13 + 4 = 12991, so low + 100 also fits in 16 bits.
                const auto low = static_cast<uint16_t>((s * 13 + perm) % 60000);
                t.rules.edit().push_back({{low, static_cast<uint16_t>(low + 100)}});
            }
            c.types.push_back(std::move(t));
        }
        p.classes.push_back(std::move(c));
    }
    return p;
}

}  // namespace tavril::test
