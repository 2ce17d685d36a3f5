// large_policy.h: the large policy the query tests answer at scale.
#pragma once

#include "policy/model.h"

namespace tavril::test {

// 100,000 types "type_0".."type_99999", policy id 9. Derived names: "run"
// from each type to the next (one chain through all of them) and "child" to
// (i * 7919) % 100000. 200 classes "class_0".."class_199" of five
// permissions "perm_0".."perm_4" (slots 0..4); class k has the senders
// 400k .. 400k + 999, and sender 400k + s holds perm_n on the one range
// (13s + n) % 60000 .. +100: a million rules in all.
policy::Policy large_policy();

}  // namespace tavril::test
