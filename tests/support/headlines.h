// headlines.h: a compile's diagnostics as the tests of the source language
// compare them.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "policy/diagnostics.h"
#include "policy/source.h"

namespace tavril::test {

// Each diagnostic and its notes as "FILE:LINE:COL: severity: message" lines
// (without the source texts the renderer shows no source lines); every
// message must have a listed kind.
inline std::vector<std::string> headlines(const policy::CompileResult &r) {
    policy::SourceSet paths;
    for (uint32_t f = 0; f < r.sources.size(); ++f) paths.add(r.sources.path(f), "");
    std::vector<std::string> out;
    for (const policy::Diagnostic &d : r.diagnostics) {
        EXPECT_NE(policy::find_kind(d.id), nullptr) << d.id;
        std::istringstream lines(policy::render(d, paths, false));
        for (std::string line; std::getline(lines, line);) out.push_back(line);
    }
    return out;
}

}  // namespace tavril::test
