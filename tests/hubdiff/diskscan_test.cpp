// LocalRpmScaner over copies of the fixture builds of tnlib.
#include "hubdiff/diskscan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/exception.hpp"

namespace {

namespace fs = std::filesystem;
using hubdiff::LocalRpmScaner;
using testsupport::TempDir;
using Strings = std::vector<std::string>;

using namespace testsupport::localbuild;

// A directory "in" below `dir` holding copies of the named fixture packages.
std::string stage(const TempDir& dir, const Strings& files) {
    // The packages are copied because the scanner moves what it finds, which would otherwise empty
    // the shared fixture directory.
    std::string in = dir / "in";
    fs::create_directories(in);
    for (auto& f : files) fs::copy_file(testsupport::fixture_rpm(f, "localbuild"), in + "/" + f);
    return in;
}

// The constructor does the scanning and the validation, so building the object is enough to raise
// the error. These errors have an empty code, which leaves the gap after "error_code:" in the full
// text.
void expect_invalid(const std::string& path, const std::string& message) {
    testsupport::expect_error<tool::BaseCustomException>(
        [&] { LocalRpmScaner scanner(path); },
        [&](const tool::BaseCustomException& e) {
            EXPECT_EQ(e.code, tool::ErrorCode(""));
            EXPECT_EQ(e.message, message);
            EXPECT_EQ(std::string(e.what()), "Abnormal exit, error_code: , error_msg: " + message);
        },
        "accepted");
}

}  // namespace

TEST(LocalRpmScaner, SortsTwoBuildsIntoTheirDirectoriesNewerAsTarget) {
    TempDir dir("scan");
    std::string in = stage(dir, kTarget + kOrigin);
    fs::copy_file(testsupport::fixture_srpm("tnlib-2.0-1.src.rpm", "localbuild"), in + "/tnlib-2.0-1.src.rpm");
    testsupport::write_file(in + "/notes.txt", "n");

    // From here on the packages no longer lie where they were staged: the constructor has moved
    // them into one directory per version-release.
    LocalRpmScaner scanner(in);
    EXPECT_EQ(scanner.input_path, in);
    EXPECT_EQ(scanner.rpm_name, "tnlib");
    EXPECT_EQ(scanner.target_version, "2.0-1");
    EXPECT_EQ(scanner.origin_version, "1.0-1");
    EXPECT_EQ(scanner.parse_arch_from_rpms(), Strings{"x86_64"});
    // Asked a second time to show that the call gives the same list and does not add to an earlier
    // result. The build also holds a noarch package, but noarch is left out when a real
    // architecture is present.
    EXPECT_EQ(scanner.parse_arch_from_rpms(), Strings{"x86_64"});

    // The paths returned are those after the move, in name order, although directory iteration
    // itself promises no order.
    hubdiff::RpmPair target = scanner.parse_target_rpms();
    EXPECT_EQ(target.binaries, (Strings{in + "/2.0-1/tnlib-2.0-1.x86_64.rpm", in + "/2.0-1/tnlib-data-2.0-1.noarch.rpm",
                                        in + "/2.0-1/tnlib-devel-2.0-1.x86_64.rpm"}));
    // Debuginfo packages sit one level deeper, in a debuginfo directory inside their build's
    // directory, and are never listed among the binaries.
    EXPECT_EQ(target.debuginfos, Strings{in + "/2.0-1/debuginfo/tnlib-debuginfo-2.0-1.x86_64.rpm"});
    hubdiff::RpmPair origin = scanner.parse_origin_rpms();
    EXPECT_EQ(origin.binaries.size(), 3u);
    EXPECT_EQ(origin.debuginfos, Strings{in + "/1.0-1/debuginfo/tnlib-debuginfo-1.0-1.x86_64.rpm"});
    for (auto& p : target.binaries + origin.binaries) EXPECT_TRUE(fs::is_regular_file(p)) << p;

    // Source packages and other entries stay at the top level.
    Strings top;
    for (auto& e : fs::directory_iterator(in)) top.push_back(e.path().filename().string());
    // directory_iterator yields entries in unspecified order, so the names are sorted before they
    // are compared.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (Strings{"1.0-1", "2.0-1", "notes.txt", "tnlib-2.0-1.src.rpm"}));

    // A second scan finds only the source package, then nothing.
    expect_invalid(in, "data validation failed: Two different versions are required for comparison");
    // The scan does not descend into 1.0-1 and 2.0-1. The source package alone counts as a package
    // but supplies no version to compare; once it is gone no package is left at all, and the
    // message changes accordingly.
    fs::remove(in + "/tnlib-2.0-1.src.rpm");
    expect_invalid(in, "path validation failed: No rpm package found in the path");
}

TEST(LocalRpmScaner, NoarchBuildsAndANameHoldingItsVersion) {
    {
        TempDir dir("scan-noarch");
        // The two files have different package names and are still comparable, because the check
        // goes by the source package they were built from, which is tnlib for both.
        std::string in = stage(dir, {"tnlib-3.0-1.noarch.rpm", "tnlib-data-2.0-1.noarch.rpm"});
        LocalRpmScaner scanner(in);
        // With nothing but noarch packages, noarch itself is the answer.
        EXPECT_EQ(scanner.parse_arch_from_rpms(), Strings{"noarch"});
        EXPECT_EQ(scanner.parse_target_rpms().binaries, Strings{in + "/3.0-1/tnlib-3.0-1.noarch.rpm"});
        // A build without debuginfo packages gives an empty list here, whereas one without binary
        // packages raises an error, as a later test shows.
        EXPECT_TRUE(scanner.parse_target_rpms().debuginfos.empty());
        EXPECT_EQ(scanner.parse_origin_rpms().binaries, Strings{in + "/2.0-1/tnlib-data-2.0-1.noarch.rpm"});
    }
    {
        // Source RPMs tn2-2-1 and tn2-3-1: cut at "-<version>-" from the right, both are tn2.
        TempDir dir("scan-tn2");
        std::string in = stage(dir, {"tn2-2-1.noarch.rpm", "tn2-3-1.noarch.rpm"});
        LocalRpmScaner scanner(in);
        EXPECT_EQ(scanner.rpm_name, "tn2");
        // Version 3, release 1. The directories are named by the same version-release string,
        // hence 2-1 for the origin.
        EXPECT_EQ(scanner.target_version, "3-1");
        EXPECT_EQ(scanner.parse_origin_rpms().binaries, Strings{in + "/2-1/tn2-2-1.noarch.rpm"});
    }
}

TEST(LocalRpmScaner, InvalidDirectoriesAreRefusedAfterTheMoves) {
    // The cases show the conditions a directory must meet: at least one package, exactly two
    // version-releases, one architecture with or without noarch beside it, and one source name. In
    // "three archs" the origin build already brings x86_64 and noarch, so adding aarch64 is what
    // breaks the rule.
    struct Case {
        const char* name;
        Strings files;
        std::string message;
        Strings moved;  // build directories made before the refusal
    } cases[] = {
        {"no package", {}, "path validation failed: No rpm package found in the path", {}},
        {"one build", kOrigin, "data validation failed: Two different versions are required for comparison", {"1.0-1"}},
        {"three builds",
         kOrigin + kTarget + Strings{"tnlib-3.0-1.noarch.rpm"},
         "data validation failed: Two different versions are required for comparison",
         {"1.0-1", "2.0-1", "3.0-1"}},
        {"two archs without noarch",
         {"tnarm-2.0-1.aarch64.rpm", "tnlib-1.0-1.x86_64.rpm"},
         "data validation failed: Two different archs do not support comparisonn",
         {"1.0-1", "2.0-1"}},
        {"three archs",
         kOrigin + Strings{"tnarm-2.0-1.aarch64.rpm"},
         "data validation failed: Two different archs do not support comparisonn",
         {"1.0-1", "2.0-1"}},
        {"two sources",
         kOrigin + Strings{"tnother-2.0-1.noarch.rpm"},
         "data validation failed: More than two Source Rpm do not support comparison",
         {"1.0-1", "2.0-1"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("scan-bad");
        std::string in = stage(dir, c.files);
        // An entry that is not a package must neither change the message, even in the case without
        // packages, nor be counted as a build.
        testsupport::write_file(in + "/readme.txt", "r");
        expect_invalid(in, c.message);
        Strings dirs;
        for (auto& e : fs::directory_iterator(in))
            if (e.is_directory()) dirs.push_back(e.path().filename().string());
        std::sort(dirs.begin(), dirs.end());
        EXPECT_EQ(dirs, c.moved);
        // The validation runs after all packages have been moved, so a refused directory is left
        // sorted and not as it was. Scanning it again would find no package at the top.
        for (auto& f : c.files) EXPECT_FALSE(fs::exists(in + "/" + f)) << f << " left at the top";
    }
}

TEST(LocalRpmScaner, WhatIsNoDirectoryOrCannotBeRead) {
    TempDir dir("scan-path");
    // The path itself has to be a directory; a file is refused whatever its name, and with the
    // same message as a missing path.
    testsupport::write_file(dir / "file.rpm", "x");
    expect_invalid(dir / "file.rpm", "path validation failed: The path is not a dir");
    expect_invalid(dir / "missing", "path validation failed: The path is not a dir");

    // A damaged package: rpm complains, the scan stops there; what came before stays moved.
    std::string in = stage(dir, {"tnlib-1.0-1.x86_64.rpm", "tnlib-2.0-1.x86_64.rpm"});
    // Version 1.5 places the damaged file between the two good ones in name order. The scan
    // therefore moves 1.0-1, fails on 1.5-1 and never reaches 2.0-1, and the three checks below
    // follow from that order.
    testsupport::write_file(in + "/tnlib-1.5-1.x86_64.rpm", "not a package");
    EXPECT_THROW(LocalRpmScaner{in}, tool::BaseCustomException);
    EXPECT_TRUE(fs::exists(in + "/1.0-1/tnlib-1.0-1.x86_64.rpm"));
    EXPECT_TRUE(fs::exists(in + "/tnlib-1.5-1.x86_64.rpm"));
    EXPECT_TRUE(fs::exists(in + "/tnlib-2.0-1.x86_64.rpm"));
}

TEST(LocalRpmScaner, BuildWithoutBinaryPackagesIsAMissingKey) {
    TempDir dir("scan-debug-only");
    // The lone debuginfo package is enough to make 1.0-1 a second version, so the constructor
    // accepts the directory.
    std::string in = stage(dir, kTarget + Strings{"tnlib-debuginfo-1.0-1.x86_64.rpm"});
    LocalRpmScaner scanner(in);
    EXPECT_EQ(scanner.parse_target_rpms().binaries.size(), 3u);
    // The gap shows only when the origin's binaries are asked for; the target side, read just
    // before, is unaffected.
    EXPECT_THROW(scanner.parse_origin_rpms(), tool::KeyError);
}

TEST(LocalRpmScaner, NewerVersionReleaseIsTheTarget) {
    struct Case {
        // The two lists are parallel: versions[0] belongs with releases[0], and versions[1] with
        // releases[1].
        Strings versions, releases;
        // Target first, origin second, each joined as version-release. The comparison follows
        // RPM's rules and not text order: 10.0 is newer than 9.0, though as plain strings "9.0"
        // would sort higher.
        std::pair<std::string, std::string> expected;
    } cases[] = {
        {{"1.2", "1.3"}, {"1", "1"}, {"1.3-1", "1.2-1"}},
        {{"1.3", "1.2"}, {"1", "1"}, {"1.3-1", "1.2-1"}},
        {{"1.2", "1.2"}, {"2", "1"}, {"1.2-2", "1.2-1"}},
        {{"9.0", "10.0"}, {"1", "1"}, {"10.0-1", "9.0-1"}},
        // Equal by RPM's comparison: the one met second is the target.
        {{"1.2", "1.2"}, {"1", "01"}, {"1.2-01", "1.2-1"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.versions[0] + "-" + c.releases[0] + " / " + c.versions[1] + "-" + c.releases[1]);
        EXPECT_EQ(LocalRpmScaner::compare_rpm_version(c.versions, c.releases), c.expected);
    }
}
