// source_expand.h: template instances to the declarations they stand for.
//
// Between reading (source_read.h) and resolving (source_resolve.h). Each
// [[use.NAME]] of a file becomes the types, groups, derived names and allows
// of template NAME with its arguments put in, appended to that file's
// declarations as if written there, instances of other templates in it
// expanded in turn. Every place so made points at the template's line and
// column and names the instance (SourcePlace::instance, registered in the
// SourceSet), so that resolving reports through the expansion without
// knowing of templates. Afterwards no declarations hold templates or
// instances.
#pragma once

#include <vector>

#include "source.h"
#include "source_read.h"

namespace tavril::policy {

// Expands the instances of all files (templates may be used from any file).
// The types of a file's instances follow the file's own types, in the order
// the instances are written (each instance's own types, then those of the
// instances it holds), from the id after its last type (or its
// first_type_id, or 0). Mistakes go to diagnostics; what an instance would
// produce is counted against options.max_expansion before it is produced.
void expand_templates(std::vector<Declarations> &declarations, SourceSet &sources,
                      std::vector<Diagnostic> &diagnostics, const CompileOptions &options);

// The files read and expanded, for tools that show the expansion.
struct Expansion {
    SourceSet sources;
    std::vector<Declarations> declarations;  // one per file, expanded
    std::vector<Diagnostic> diagnostics;     // reading's and expansion's
    size_t errors = 0;
};
Expansion expand_files(std::vector<SourceFile> files, const CompileOptions &options = {});

// One file's expanded declarations as TOML that compiles as they do: its
// top-level keys, [groups], [derive.*] and [class.*] tables, each name or
// table that an instance made after a comment that names the instance
// chain ("# instance of 'daemon' at print.toml:40:1").
std::string print_expanded(const Declarations &declarations, const SourceSet &sources);

}  // namespace tavril::policy
