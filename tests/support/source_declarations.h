// source_declarations.h: what reading a source file gives (source_read.h),
// as text, so that two reads of one file compare whole and a difference
// shows where it is.
#pragma once

#include <string>
#include <vector>

#include "policy/diagnostics.h"
#include "policy/source_read.h"

namespace tavril::test {

// Every declaration with every value, key and place, one declaration a line.
std::string declarations_text(const policy::Declarations &declarations);

// Each diagnostic's identifier and its rendering (no colour), in order.
std::string diagnostics_text(const std::vector<policy::Diagnostic> &diagnostics,
                             const policy::SourceSet &sources);

}  // namespace tavril::test
