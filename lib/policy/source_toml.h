// source_toml.h: toml++'s tree of a source file as the reader's tree.
#pragma once

#include <toml++/toml.h>

#include <cstdint>

#include "diagnostics.h"
#include "source_tree.h"

namespace tavril::policy {

// The tree of root, parsed by toml++ from file in sources: every string and
// key copied, every place in byte columns.
SourceTree tree_of_toml(const toml::table &root, const SourceSet &sources, uint32_t file);

}  // namespace tavril::policy
