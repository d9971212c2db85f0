#pragma once
// Files of the application-check fixture package, unpacked once per test binary.
#include <string>

#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/archive/extract.hpp"
#include "tool/base/fileio.hpp"

namespace ovtest {

inline const std::string kAppRpm = "ovc-app-1.0-1.x86_64.rpm";

inline std::string app_rpm() { return testsupport::fixture_rpm(kAppRpm, "ovcheck"); }

/// The unpacked payload of the fixture package (usr/lib64/libovdemo.so.1, usr/bin/ovdemo,
/// usr/share/ovc/ovdemo.jar made by `jar`, usr/lib64/libovdemo.so an absolute link).
inline const std::string& app_tree() {
    static std::string dir = [] {
        std::string d = testsupport::test_root() + "/ovc-app-tree";
        tool::extract_rpm_payload(app_rpm(), d);
        return d;
    }();
    return dir;
}

}  // namespace ovtest
