#pragma once
// The abidemo fixture pairs (tests/fixtures/specs/abidiff), unpacked once per test program.
#include <string>

#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/archive/extract.hpp"

namespace vidadizuruvutest {

/// Both abidemo builds and their debug packages, unpacked once.
struct Trees {
    testsupport::TempDir dir{"abidemo"};
    std::string old_lib, new_lib, old_root, new_root;
    Trees() {
        auto unpack = [&](const std::string& rpm, const std::string& sub) {
            tool::extract_rpm_payload(testsupport::fixture_rpm(rpm, "abidiff"), dir / sub);
            return dir / sub;
        };
        old_lib = unpack("abidemo-1.0-1.ov1.x86_64.rpm", "old") + "/usr/lib64/";
        new_lib = unpack("abidemo-2.0-1.ov1.x86_64.rpm", "new") + "/usr/lib64/";
        old_root = unpack("abidemo-debuginfo-1.0-1.ov1.x86_64.rpm", "olddbg") + "/usr/lib/debug";
        new_root = unpack("abidemo-debuginfo-2.0-1.ov1.x86_64.rpm", "newdbg") + "/usr/lib/debug";
    }
};

inline const Trees& trees() {
    static Trees t;
    return t;
}

}  // namespace vidadizuruvutest
