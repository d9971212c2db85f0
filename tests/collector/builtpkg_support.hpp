#pragma once
// Shared by the binary package tests: their names, the fixture packages of the builtpkg
// repository and small reads of the trees a run leaves.
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "collector/builtpkg.hpp"
#include "collector/symbolpkg.hpp"
#include "collector/unpackdir.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"

namespace builtpkgtest {

using collector::BinaryRpm;
using collector::DebugRpm;
using collector::DispatchKind;
using collector::PathList;
using testsupport::TempDir;
using testsupport::write_file;

inline const std::string kMain = "fixture-builtpkg-1.0-1.ov1.x86_64.rpm";
inline const std::string kDebug = "fixture-builtpkg-debuginfo-1.0-1.ov1.x86_64.rpm";
inline const std::string kPlain = "fixture-builtpkg-plain-2.0-3.noarch.rpm";

inline std::string rpm(const std::string& file) { return testsupport::fixture_rpm(file, "builtpkg"); }

inline PathList under(const std::string& root, const PathList& rels) {
    PathList out;
    for (const auto& r : rels) out.push_back(root + "/" + r);
    return out;
}

/// Entries of `dir` (names only), sorted.
inline std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string realpath_of(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

/// A copy of `src` whose payload is cut short; the header stays readable.
inline std::string truncated_copy(const std::string& src, const std::string& dst) {
    std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(dst, std::filesystem::file_size(dst) - 1500);
    return dst;
}

using testsupport::log_text;

inline bool exists(const std::string& p) { return tool::ospath::lexists(p); }

}  // namespace builtpkgtest
