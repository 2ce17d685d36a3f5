// source_resolve.h: the declarations of all files of a policy to its model.
//
// Resolving gives type ids, expands groups, places derived names, builds the
// classes with their rules, checks what the file format's fields can hold,
// and gives the warnings about the policy as a whole. Every mistake becomes
// a diagnostic and resolving goes on, so that one run reports them all.
#pragma once

#include <vector>

#include "source.h"
#include "source_read.h"

namespace tavril::policy {

// Resolves the declarations (one per file, in the order the files were
// given; each read by read_source, then expanded by expand_templates, whose
// instances resolving ignores) and adds read_diagnostics, what reading
// found. Diagnostics at places made by a template instance get notes for
// the instance chain (add_instance_notes). The result takes sources, sorts every diagnostic into source order
// and holds the model when no error was found.
CompileResult resolve(std::vector<Declarations> declarations,
                      std::vector<Diagnostic> read_diagnostics, SourceSet sources,
                      const CompileOptions &options);

}  // namespace tavril::policy
