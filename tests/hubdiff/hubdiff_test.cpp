// Dangling links of a target package over the fixture build tnlib 2.0.
#include "hubdiff/hubdiff.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"

namespace {

namespace fs = std::filesystem;
using tool::Json;
using Strings = std::vector<std::string>;

std::string rpm(const std::string& file) { return testsupport::fixture_rpm(file, "localbuild"); }

// What the build's packages install, as the package check collects it.
Strings build_files() {
    Strings files;
    // The debuginfo package is left out, so its files never count as possible link targets.
    for (const char* f : {"tnlib-2.0-1.x86_64.rpm", "tnlib-devel-2.0-1.x86_64.rpm", "tnlib-data-2.0-1.noarch.rpm"}) {
        collector::BinaryRpm p(rpm(f), "/nonexistent");
        // The lists are read without a usable work directory, so nothing is unpacked. begin() and
        // end() come from two separate calls, which is valid only while file_lists() returns a
        // reference to the same container.
        files.insert(files.end(), p.file_lists().begin(), p.file_lists().end());
    }
    return files;
}

// Reports what is in the directory at the moment of the call, not whether anything was ever
// unpacked. The directory must exist, since fs::is_empty throws for a missing path.
bool unpacked_anything(const std::string& work) { return !fs::is_empty(work); }

}  // namespace

TEST(AnalyseLinks, JudgesEachLinkByItsFirstTargetAgainstTheBuildsFileLists) {
    const Strings build = build_files();
    // Holds every path two times, to show that a repeated entry does not turn a satisfied link
    // into a dangling one.
    Strings twice = build;
    twice.insert(twice.end(), build.begin(), build.end());
    struct Case {
        const char* name;
        std::string file;
        Strings filelists;
        // Maps the path of a dangling link to its resolved absolute target.
        Json links;
    } cases[] = {
        // ../libexec/tnlib/helper resolved against /usr/bin; libtn.so.1 is satisfied within the package.
        {"relative target outside the build", "tnlib-2.0-1.x86_64.rpm", build,
         Json{{"/usr/bin/tn-helper", "/usr/libexec/tnlib/helper"}}},
        // libtn.so -> libtn.so.1, itself a link the main package lists: not dangling.
        {"link to a link of another package", "tnlib-devel-2.0-1.x86_64.rpm", build, Json::object()},
        {"target listed twice", "tnlib-devel-2.0-1.x86_64.rpm", twice, Json::object()},
        // Without the main package's list the same link dangles: nothing on disk is consulted.
        {"target only outside the lists", "tnlib-devel-2.0-1.x86_64.rpm", Strings{"/usr/include/tn.h"},
         Json{{"/usr/lib64/libtn.so", "/usr/lib64/libtn.so.1"}}},
        {"no links at all", "tnlib-data-2.0-1.noarch.rpm", build, Json::object()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir work("links");
        // Unlike the packages in build_files, this one needs a real work directory, because the
        // analysis unpacks into it.
        collector::BinaryRpm target(rpm(c.file), work.path());
        auto [result, flag] = hubdiff::analyse_links(target, c.filelists);
        // The link_file key is present even when no link dangles; its value is then an empty
        // object.
        EXPECT_EQ(result, Json({{"link_file", c.links}}));
        // The flag is 1 as soon as there is one dangling link and does not count them.
        EXPECT_EQ(flag, c.links.empty() ? 0 : 1);
        EXPECT_FALSE(unpacked_anything(work.path())) << "the package is cleaned";
    }
}

TEST(AnalyseLinks, FailedUnpackCleansAndPassesTheErrorOn) {
    testsupport::TempDir dir("links-gone");
    // A copy is used because the test deletes the package file, which must not happen to the
    // fixture.
    const std::string copy = dir / "tnlib-2.0-1.x86_64.rpm";
    fs::copy_file(rpm("tnlib-2.0-1.x86_64.rpm"), copy);
    fs::create_directory(dir / "work");
    // Constructed while the file still exists and deleted only afterwards, so that the failure
    // arises in the unpacking inside analyse_links and not here.
    collector::BinaryRpm target(copy, dir / "work");
    fs::remove(copy);
    testsupport::expect_error<tool::BaseCustomException>([&] { hubdiff::analyse_links(target, {}); },
                                                         [&](const tool::BaseCustomException& e) {
                                                             EXPECT_EQ(e.code, tool::ErrorCode("1013"));
                                                         });
    // Even on the error path the work directory is left empty, although the exception still
    // reaches the caller.
    EXPECT_FALSE(unpacked_anything(dir / "work"));
}
