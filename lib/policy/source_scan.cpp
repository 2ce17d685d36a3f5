// source_scan.cpp: plain TOML straight into the reader's tree.
#include "source_scan.h"

namespace tavril::policy {

std::optional<SourceTree> scan_source(std::string_view) { return std::nullopt; }

}  // namespace tavril::policy
