/*
 * Checks the static RPMProxy helpers that take an RPM file name apart as plain text; the tests
 * create no package files. One table splits names into name, version and dist, and the other
 * covers the file ending and the filter for debug packages.
 */
#include "tool/pkgquery.hpp"

#include <gtest/gtest.h>

#include "support/expect_error.hpp"
#include "tool/exception.hpp"

using tool::RPMProxy;

TEST(RPMProxy, NevraSplitting) {
    struct Row {
        const char* file;
        const char* name;
        const char* version;
        const char* dist;
    };
    // The dist is the last dotted part of the release once the architecture is gone: "52.22.ov10"
    // gives "ov10", while the release "1" has no dot and gives "". An epoch such as "2:" is
    // dropped from the version.
    const Row rows[] = {
        {"bash-5.1.8-6.ov10.src.rpm", "bash", "5.1.8", "ov10"},
        {"bash-5.1.8-6.ov10.x86_64", "bash", "5.1.8", "ov10"},  // nothing to remove
        {"bash-5.1.8-6.ov10.x86_64.rpm", "bash", "5.1.8", "ov10"},
        {"pkg-1.0-1.noarch.rpm", "pkg", "1.0", ""},
        {"foo-1.0-52.22.ov10.x86_64.rpm", "foo", "1.0", "ov10"},
        {"python3-foo-bar-2:1.0-3.ov10.noarch.rpm", "python3-foo-bar", "1.0", "ov10"},
        {"gcc-debuginfo-10.3.1-1.ov10.aarch64.rpm", "gcc-debuginfo", "10.3.1", "ov10"},
        // Only the lower-case ending is removed: ".RPM" becomes the architecture.
        {"tree-2.0-1.x86_64.RPM", "tree", "2.0", "x86_64"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        EXPECT_EQ(RPMProxy::rpm_name(r.file), r.name);
        EXPECT_EQ(RPMProxy::rpm_name_version(r.file), std::make_pair(std::string(r.name), std::string(r.version)));
        EXPECT_EQ(RPMProxy::rpm_standard_dist(r.file), r.dist);
    }
    // The last text has a version, release and architecture but nothing before the first hyphen,
    // so an empty name is refused as well.
    for (const char* bad : {"bash", "bash.rpm", "", "-1.0-1.x86_64.rpm"}) {
        SCOPED_TRACE(bad);
        testsupport::expect_error<tool::ValueError>([&] { RPMProxy::rpm_name(bad); }, "Failed parsing NEVRA.",
                                                    "parsed");
    }
}

TEST(RPMProxy, NameTests) {
    struct Row {
        const char* name;
        bool rpm_file, focus_on, debuginfo;
    };
    // focus_on and debuginfo are not opposites: the debugsource row is false in both columns.
    const Row rows[] = {
        {"gcc-8.3.0-1.ov10.x86_64.rpm", true, true, false},
        {"gcc-debuginfo-8.3.0-1.ov10.x86_64.rpm", true, false, true},
        {"gcc-debugsource-8.3.0-1.ov10.x86_64.rpm", true, false, false},
        {"debuginfo-install-1.0-1.noarch.rpm", true, true, false},  // needs a hyphen on both sides
        {"gcc-DEBUGINFO-1-1.x86_64.rpm", true, true, false},        // case-sensitive
        {"gcc-1-1.x86_64.RPM", true, true, false},
        {"gcc-1-1.x86_64.Rpm", true, true, false},
        {"gcc-1-1.src.srpm", false, true, false},
        {"gcc-1-1.x86_64.rpm.sig", false, true, false},
        {"rpm", false, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(RPMProxy::is_rpm_file(r.name), r.rpm_file);
        EXPECT_EQ(RPMProxy::is_rpm_focus_on(r.name), r.focus_on);
        EXPECT_EQ(RPMProxy::is_debuginfo_rpm(r.name), r.debuginfo);
    }
    // Vector equality also compares order, so moving a pattern fails here too.
    EXPECT_EQ(RPMProxy::ignore_patterns, (std::vector<std::string>{"-debuginfo-", "-debugsource-"}));
}
