// canonical.h: the canonical form of a model, which the compiler lays out.
#pragma once

#include "model.h"

namespace tavril::policy {

// The model lay_out writes, before it is encoded: sorted, merged and with
// its rule slots shared (permissions keep their order, and those whose rules
// are the same for every sender share one rule slot; each rule's ranges are
// the object types it grants, merged and ascending; senders that hold nothing
// get no record; derived names sorted by name, each source type's first one
// kept). Models with the same answers and groups have equal canonical models.
Policy canonical_policy(const Policy &policy);
// The same from a model the caller gives up: a class's records that are its
// canonical ones already are taken rather than copied, and the others go as
// their class is made canonical, so that the two models are never held whole
// together. The model is left empty.
Policy canonical_policy(Policy &&policy);

}  // namespace tavril::policy
