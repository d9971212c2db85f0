// The resolution steps of Tarnixer: work paths, source packages, origin builds, repositories and
// package names; the whole check runs end to end in the cmdhub tests.
#include "hubdiff/buildvet.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "collector/symbolpkg.hpp"
#include "hubdiff/kojistub.hpp"
#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/exception.hpp"

namespace {

namespace fs = std::filesystem;
using hubdiff::Tarnixer;
using testsupport::TempDir;
using Strings = std::vector<std::string>;

// Fixtures come from the localbuild set unless a test names another, as the epoch test does with
// pkgmeta.
std::string rpm(const std::string& file, const std::string& repo = "localbuild") {
    return testsupport::fixture_rpm(file, repo);
}

// Points TARNIXER_KOJI_CLIENT at the stub program for the life of the object. The variable belongs
// to the whole process and is unset at the end, not restored, so two clients alive at once would
// disturb each other: the first one destroyed takes the setting from both.
struct Client : hubdiffstub::KojiStub {
    Client() { ::setenv("TARNIXER_KOJI_CLIENT", program.c_str(), 1); }
    ~Client() { ::unsetenv("TARNIXER_KOJI_CLIENT"); }
};

// A Koji check of task 42 whose tag is given, so nothing runs while it is built.
struct RemoteCheck {
    // Declared before the checker on purpose: members are built in order and destroyed in reverse,
    // so the environment variable is set before the checker exists and outlives it.
    Client client;
    TempDir work{"buildvet"};
    // The task ID 42 in the query string is what later appears as the first directory below the
    // work path.
    Tarnixer checker{work.path(), work / "out", "http://127.0.0.1:9/koji/taskinfo?taskID=42", std::nullopt, "ov10"};
};

// Builds a map keyed by the name each package reports, not by its file name. The packages get a
// work directory that does not exist, so the map suits only tests that read package metadata and
// unpack nothing.
hubdiff::PackageMap packages(const Strings& files, const std::string& repo = "localbuild") {
    hubdiff::PackageMap map;
    for (auto& f : files) {
        // A name starting with a slash is taken as a complete path; anything else is looked up
        // among the fixtures of `repo`.
        auto p = std::make_shared<collector::BinaryRpm>(f.starts_with("/") ? f : rpm(f, repo), "/nonexistent");
        map.set(p->name(), p);
    }
    return map;
}

}  // namespace

TEST(Tarnixer, WorkPathOfAKojiPassIsFreshPerArchitecture) {
    RemoteCheck r;
    EXPECT_TRUE(r.checker.is_remote);
    // The work path stays empty until path_valid is given an architecture.
    EXPECT_EQ(r.checker.work_path, "");
    EXPECT_EQ(r.checker._uuid.size(), 36u);
    // A UUID is written in groups of 8-4-4-4-12 digits, 36 characters with the hyphens. Index 14
    // is 8+1+4+1, the first digit of the third group, which holds the version.
    EXPECT_EQ(r.checker._uuid[14], '1') << "a time-based UUID";
    r.checker.path_valid("x86_64");
    // The layout is task ID, then the checker's UUID, then the architecture, so passes for
    // different architectures of one check share the first two levels.
    const std::string expected = r.work / ("42/" + r.checker._uuid + "/x86_64");
    EXPECT_EQ(r.checker.work_path, expected);
    // Stands for what an earlier pass left behind. The second path_valid for the same architecture
    // must remove it, subdirectory included, and still leave the directory itself in place.
    testsupport::write_file(expected + "/target/old.rpm", "x");
    r.checker.path_valid("x86_64");
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_TRUE(fs::is_empty(expected));
    // The architecture becomes a path component, so a value that would climb out of the UUID
    // directory is refused with an exception instead of being joined.
    EXPECT_THROW(r.checker.path_valid("../x"), tool::BaseCustomException);
    EXPECT_TRUE(r.client.calls().empty());
}

TEST(Tarnixer, SourcePackageOfTheFirstPackageThatNamesOne) {
    TempDir work("buildvet-src");
    // A source package names no source package of its own, which makes it the entry the search has
    // to step over.
    auto srpm = std::make_shared<collector::BinaryRpm>(testsupport::fixture_srpm("tnlib-2.0-1.src.rpm", "localbuild"),
                                                       work.path());
    hubdiff::PackageMap map;
    EXPECT_EQ(Tarnixer::acquire_source_package(map), hubdiff::SourcePackage());
    map.set("source", srpm);
    // With only the source package in the map the result is the same as for an empty map: an empty
    // SourcePackage, not an error.
    EXPECT_EQ(Tarnixer::acquire_source_package(map), hubdiff::SourcePackage());
    auto data = packages({"tnlib-data-2.0-1.noarch.rpm"});
    // The map now holds the silent entry and a subpackage. The answer comes from the subpackage's
    // metadata, so the name is tnlib, the source's name, and not tnlib-data.
    map.set("tnlib-data", *data.find("tnlib-data"));
    EXPECT_EQ(Tarnixer::acquire_source_package(map),
              hubdiff::SourcePackage(std::string("tnlib"), std::string("tnlib-2.0-1.src.rpm")));
}

TEST(Tarnixer, OriginOfAKojiPass) {
    {
        // The origin named is the task's own build: nothing to fetch, no client run.
        RemoteCheck r;
        // The source tnlib-2.0-1.src.rpm without its suffix is exactly this build name, so target
        // and origin coincide and an empty pair comes back. No path_valid call is needed because
        // nothing is downloaded.
        r.checker.compare_pkg = "tnlib-2.0-1";
        hubdiff::RpmPair pair = r.checker.get_latest_pkg_info("x86_64", "tnlib", "tnlib-2.0-1.src.rpm");
        EXPECT_TRUE(pair.binaries.empty());
        EXPECT_TRUE(pair.debuginfos.empty());
        EXPECT_TRUE(r.client.calls().empty());
    }
    {
        // Found through the tag once; the next architecture downloads it without asking again.
        RemoteCheck r;
        // The listing has one line per package of the build. The source and x86_64 lines both
        // reduce to the build name tnlib-1.0-1, which is what the download then asks for.
        r.client.answer("list-tagged", "tnlib-1.0-1.src\ntnlib-1.0-1.x86_64\n");
        r.client.build_files("tnlib-1.0-1", {rpm("tnlib-1.0-1.x86_64.rpm"), rpm("tnlib-debuginfo-1.0-1.x86_64.rpm")});
        for (const char* arch : {"x86_64", "aarch64"}) {
            // Has to come before the lookup in each round, since the download goes below the
            // current work_path and that path changes with the architecture.
            r.checker.path_valid(arch);
            hubdiff::RpmPair pair = r.checker.get_latest_pkg_info(arch, "tnlib", "tnlib-2.0-1.src.rpm");
            // The stub hands out the same two files for both architectures, so the names keep
            // x86_64 even in the aarch64 round; only the directory differs. Debuginfo packages are
            // separated into a subdirectory of origin.
            EXPECT_EQ(pair.binaries, Strings{r.checker.work_path + "/origin/tnlib-1.0-1.x86_64.rpm"});
            EXPECT_EQ(pair.debuginfos,
                      Strings{r.checker.work_path + "/origin/debuginfo/tnlib-debuginfo-1.0-1.x86_64.rpm"});
        }
        // The build found through the tag is kept on the checker, which is what spares the second
        // round its query.
        EXPECT_EQ(r.checker.compare_pkg, "tnlib-1.0-1");
        auto calls = r.client.calls();
        // One list-tagged and two download-build calls; a query per architecture would make four.
        // The subcommand is the fourth argument, after three leading ones, and the architecture
        // option comes last.
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0][3], "list-tagged");
        EXPECT_EQ(calls[1][3], "download-build");
        EXPECT_EQ(calls[2].back(), "--arch=aarch64");
    }
    {
        // Nothing in the tag: no origin, and none remembered.
        RemoteCheck r;
        // An empty listing is a normal outcome: the caller receives an empty pair, not an
        // exception.
        r.client.answer("list-tagged", "");
        EXPECT_TRUE(r.checker.get_latest_pkg_info("x86_64", "tnlib", "tnlib-2.0-1.src.rpm").binaries.empty());
        EXPECT_FALSE(r.checker.compare_pkg);
    }
    {
        // A named build that yields nothing, and a target without a source package.
        RemoteCheck r;
        // This name differs from the target's own build, so a download is attempted, and the stub
        // has no files for it. Unlike an empty tag, a named build without packages is an error.
        r.checker.compare_pkg = "tnlib-0.1-1";
        r.checker.path_valid("x86_64");
        testsupport::expect_error<tool::BaseCustomException>(
            [&] { r.checker.get_latest_pkg_info("x86_64", "tnlib", "tnlib-2.0-1.src.rpm"); },
            [&](const tool::BaseCustomException& e) {
                EXPECT_EQ(e.code, tool::ErrorCode("1014"));
                EXPECT_EQ(e.message, "软件包下载异常, 依据软件包名 tnlib-0.1-1 下载软件包为空");
            });
        // compare_pkg is still set from the step above, yet the missing source name is refused all
        // the same. Both failures carry code 1014, so only the message tells them apart.
        testsupport::expect_error<tool::BaseCustomException>(
            [&] { r.checker.get_latest_pkg_info("x86_64", std::nullopt, std::nullopt); },
            [&](const tool::BaseCustomException& e) {
                EXPECT_EQ(e.code, tool::ErrorCode("1014"));
                EXPECT_EQ(e.message, "no source rpm found in target packages");
            });
    }
}

TEST(Tarnixer, TargetDownloadWithoutBinaryPackagesFails) {
    RemoteCheck r;
    // The download itself is not empty, but a debuginfo package does not count as a binary one, so
    // the check fails as if nothing had arrived.
    r.client.task_files({rpm("tnlib-debuginfo-2.0-1.x86_64.rpm")});
    r.checker.path_valid("x86_64");
    testsupport::expect_error<tool::BaseCustomException>([&] { r.checker.get_info_from_taskinfo_url("x86_64"); },
                                                         [&](const tool::BaseCustomException& e) {
                                                             EXPECT_EQ(e.code, tool::ErrorCode("1014"));
                                                             EXPECT_EQ(e.message,
                                                                       "软件包下载异常, 依据taskID 下载软件包为空");
                                                         });
}

TEST(Tarnixer, RepositoryOfTheTagPerArchitecture) {
    testsupport::HttpServer hub;
    // Only the aarch64 repository of ov10-build answers; the probes below depend on the other
    // paths failing.
    hub.on("/kojifiles/repos/ov10-build/latest/aarch64", testsupport::HttpReply{200, {}, "repo"});
    const std::string base = hub.url("/");
    const std::string repos = base + "kojifiles/repos/ov10-build/latest/";
    using Answer = std::pair<std::optional<std::string>, std::optional<std::string>>;

    // The repository directory for i686 is i386, and the second member of the answer carries that
    // mapped name. The next call passes the base without its trailing slash and must give the same
    // form of URL.
    EXPECT_EQ(Tarnixer::get_repo_url_and_arch(base, "ov10-build", "i686"), Answer(repos + "i386", "i386"));
    EXPECT_EQ(Tarnixer::get_repo_url_and_arch(hub.url(""), "ov10-build", "x86_64"), Answer(repos + "x86_64", "x86_64"));
    EXPECT_TRUE(hub.requests().empty()) << "named architectures are not probed";

    // noarch has no repository of its own, so candidates are requested in a fixed order until one
    // answers. Here x86_64 fails and aarch64 succeeds, hence two requests and no more.
    EXPECT_EQ(Tarnixer::get_repo_url_and_arch(base, "ov10-build", "noarch"), Answer(repos + "aarch64", "aarch64"));
    ASSERT_EQ(hub.requests().size(), 2u);
    EXPECT_EQ(hub.requests()[0].target, "/kojifiles/repos/ov10-build/latest/x86_64");

    EXPECT_EQ(Tarnixer::get_repo_url_and_arch(base, "ov11-build", "noarch"), Answer());
    // Two earlier requests plus five failed probes. When the whole list is exhausted both members
    // of the answer are empty.
    ASSERT_EQ(hub.requests().size(), 7u);
    Strings probed;
    // Skips "/kojifiles/repos/ov11-build/latest/", which is 35 characters long, and leaves the
    // architecture. A tag of another length would need another offset.
    for (size_t i = 2; i < 7; ++i) probed.push_back(hub.requests()[i].target.substr(35));
    EXPECT_EQ(probed, (Strings{"x86_64", "aarch64", "loongarch64", "mips64el", "i386"}));
}

TEST(Tarnixer, FormattedNamesCarryTheEpochOrZero) {
    auto map = packages({"tnlib-1.0-1.x86_64.rpm", "tnlib-data-1.0-1.noarch.rpm"});
    // The form is name-epoch:version-release.arch, in the order the packages entered the map.
    // These packages have no epoch and show 0; pm-epoch below carries 2.
    EXPECT_EQ(Tarnixer::format_rpm_name(map), (Strings{"tnlib-0:1.0-1.x86_64", "tnlib-data-0:1.0-1.noarch"}));
    EXPECT_EQ(Tarnixer::format_rpm_name(packages({"pm-epoch-1.0-1.noarch.rpm"}, "pkgmeta")),
              Strings{"pm-epoch-2:1.0-1.noarch"});
    EXPECT_TRUE(Tarnixer::format_rpm_name({}).empty());
}

TEST(Tarnixer, FocusPackagesOfAFileList) {
    RemoteCheck r;
    TempDir files("focus");
    // The -devel- test looks at the file name only: a directory so named changes nothing.
    const std::string odd_dir = files / "x-devel-y";
    fs::create_directories(odd_dir);
    fs::copy_file(rpm("tnlib-data-1.0-1.noarch.rpm"), odd_dir + "/tnlib-data-1.0-1.noarch.rpm");
    // The extension is in capitals and must still be accepted; the order of the result below shows
    // that it was.
    fs::copy_file(rpm("tnlib-1.0-1.x86_64.rpm"), files / "tnlib-1.0-1.x86_64.RPM");
    // A directory with a package-like name, a text file and a path that does not exist are skipped
    // without an error.
    fs::create_directories(files / "dir.rpm");
    testsupport::write_file(files / "notes.txt", "n");
    r.checker.path_valid("x86_64");

    hubdiff::FocusRpms focus = r.checker.collect_focus_rpm(
        {odd_dir + "/tnlib-data-1.0-1.noarch.rpm", files / "tnlib-1.0-1.x86_64.RPM", files / "dir.rpm",
         files / "notes.txt", files / "missing.rpm", rpm("tnlib-devel-1.0-1.x86_64.rpm"),
         rpm("tnlib-devel-2.0-1.x86_64.rpm"), rpm("tnlib-2.0-1.x86_64.rpm")},
        {rpm("tnlib-debuginfo-2.0-1.x86_64.rpm")});
    Strings names;
    for (auto& [name, p] : focus.packages) names.push_back(name + " " + p->vrd());
    // The map keeps insertion order and a later file of the same name replaces the value in place.
    // tnlib stands second because the .RPM copy of 1.0-1 put it there before 2.0-1 took over; had
    // that copy been ignored, tnlib would follow tnlib-devel.
    EXPECT_EQ(names, (Strings{"tnlib-data 1.0-1", "tnlib 2.0-1", "tnlib-devel 2.0-1"}));
    for (auto& [name, p] : focus.packages) {
        // The one debuginfo file is attached to each package in the map, including tnlib-data,
        // whose version is 1.0-1.
        ASSERT_TRUE(p->associate_symbolpkg()) << name;
        EXPECT_EQ(p->associate_symbolpkg()->uri(), rpm("tnlib-debuginfo-2.0-1.x86_64.rpm"));
    }
    ASSERT_TRUE(focus.devel);
    EXPECT_EQ(focus.devel->vrd(), "2.0-1") << "the last -devel- file";
    EXPECT_NE(focus.devel, *focus.packages.find("tnlib-devel")) << "an object of its own";
    // Being a separate object, devel does not receive the symbol package that its counterpart in
    // the map has.
    EXPECT_FALSE(focus.devel->associate_symbolpkg());

    // Without a debuginfo list and without a -devel- file name, both the symbol package and devel
    // stay null.
    hubdiff::FocusRpms plain = r.checker.collect_focus_rpm({rpm("tnlib-data-1.0-1.noarch.rpm")});
    EXPECT_FALSE(plain.devel);
    EXPECT_FALSE(plain.packages.find("tnlib-data")->get()->associate_symbolpkg());
}
