/*
 * Runs the package base class on small fixture packages. A local path makes the constructor read
 * the header into the fields, while an "http" URI leaves them unset until something reads them and
 * throws. Unpacking goes to a directory named after the package below the work directory, where an
 * existing directory counts as done; the static unpack call can also download first. The expected
 * values are literals or come from the rpm program, so that program must be installed. All tests
 * share one category table, set up before the first of them runs.
 */
#include "collector/pkgcore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/archive/extract.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/config/settings.hpp"

using namespace collector;
using testsupport::fixture_rpm;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// The category table of this test binary: its own data directory, set before the first lookup.
class CategoryData : public ::testing::Environment {
public:
    // googletest calls this before the first test. The table maps a package name to the binary
    // packages under it and their levels; pm-empty is left out on purpose of the lookup test,
    // which needs a name without an entry.
    void SetUp() override {
        std::string dir = testsupport::test_root() + "/pkgcore-data";
        testsupport::write_file(dir + "/compatibility_level.json",
                                R"({"pm-plain": {"pm-plain": "levelNA", "pm-plain-debuginfo": "level2"},)"
                                R"( "pm-epoch": {"pm-epoch": "level1"}})");
        tool::settings::set_data_dir(dir);
    }
};
// Runs during static initialisation, before the tests start, which is when an environment has to
// be registered. googletest takes ownership of the object, so it is not deleted here; the variable
// exists to give the call a place at namespace scope.
const auto* const category_env = ::testing::AddGlobalTestEnvironment(new CategoryData);

// Inherits the constructors and opens protected state to the tests. Its name matters: the message
// of the unset-field error contains it.
class TestRpm : public RpmBase {
public:
    using RpmBase::RpmBase;
    void walk_files() override {}
    const std::string& uncompress_path() const { return _uncompress_path.get(); }
    // Replaces both paths without reading a header. An object built from an "http" URI can so be
    // aimed at a broken local file, which the constructor itself would refuse.
    void point_at(const std::string& file, const std::string& unpack_dir) {
        _uri = file;
        _uncompress_path = unpack_dir;
    }
};

// The two fixtures differ in the epoch: the first has none, the second has 2, although its file
// name does not show it.
const std::string kPlain = "pm-plain-5.1.8-6.ov10.x86_64.rpm";
const std::string kEpoch = "pm-epoch-1.0-1.noarch.rpm";
std::string rpm(const std::string& name) { return fixture_rpm(name, "pkgmeta"); }

// What the rpm program says about a header tag, one value a line.
std::vector<std::string> rpm_query(const std::string& file, const std::string& tag) {
    // The square brackets make rpm repeat the format for each value of an array tag, and the
    // doubled backslash leaves the "\n" for rpm to interpret. Signatures are not checked, so no
    // keys are needed. The exit status is tested with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    auto r = tool::run_process({"rpm", "-qp", "--nosignature", "--qf", "[%{" + tag + "}\\n]", file});
    EXPECT_EQ(r.status, 0) << r.err;
    return tool::py_splitlines(r.out);
}

}  // namespace

TEST(RpmBase, HeaderFieldsWithoutEpoch) {
    TestRpm p(rpm(kPlain), "/w");
    EXPECT_EQ(p.uri(), rpm(kPlain));
    EXPECT_NE(p.header(), nullptr);
    EXPECT_EQ(p.name(), "pm-plain");
    EXPECT_EQ(p.version(), "5.1.8");
    EXPECT_EQ(p.release(), "6.ov10");
    EXPECT_EQ(p.arch(), "x86_64");
    EXPECT_EQ(p.nvr(), "pm-plain-5.1.8-6.ov10");
    EXPECT_EQ(p.evr(), "5.1.8-6.ov10");
    EXPECT_EQ(p.nevr(), "pm-plain-5.1.8-6.ov10");
    EXPECT_EQ(p.epoch(), std::nullopt);
    EXPECT_EQ(p.vrd(), "5.1.8-6.ov10");
    // Taken from the release: "6.ov10" gives "ov10". A release without a dot is returned whole, as
    // the epoch fixture shows with "1".
    EXPECT_EQ(p.dist(), "ov10");
    EXPECT_EQ(p.source_rpm(), "pm-plain-5.1.8-6.ov10.src.rpm");
    EXPECT_FALSE(p.is_source());
    EXPECT_FALSE(p.is_debug_info_rpm());
    EXPECT_FALSE(p.is_empty());
    // Built as work directory, "/", name-version-release, "_" and architecture. With an empty work
    // directory the "/" is left out too, which gives a relative path and not one at the file
    // system root.
    EXPECT_EQ(p.uncompress_path(), "/w/pm-plain-5.1.8-6.ov10_x86_64");
    // The lists as the rpm program forms them, in header order.
    EXPECT_EQ(p.requires_(), rpm_query(p.uri(), "REQUIRENEVRS"));
    EXPECT_EQ(p.provides(), rpm_query(p.uri(), "PROVIDENEVRS"));
    EXPECT_EQ(p.file_lists(), rpm_query(p.uri(), "FILENAMES"));
    EXPECT_EQ(p.conflicts(), std::vector<std::string>{"pm-old < 3.0"});
    EXPECT_EQ(p.obsoletes(), std::vector<std::string>{"pm-ancient"});
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    EXPECT_TRUE(has(p.requires_(), "pm-epoch >= 2:1.0"));
    EXPECT_TRUE(has(p.provides(), "pm-feature(alpha) = 1.2"));
    EXPECT_TRUE(has(p.file_lists(), "/usr/share/pm-plain/with space.txt"));
}

TEST(RpmBase, EpochSourceAndDebugPackages) {
    TestRpm e(rpm(kEpoch), "");
    EXPECT_EQ(e.epoch(), 2);
    // The epoch goes before the version in evr and nevr, but nvr leaves it out, so two packages
    // that differ only in epoch share an nvr and an unpack directory name.
    EXPECT_EQ(e.evr(), "2:1.0-1");
    EXPECT_EQ(e.nevr(), "pm-epoch-2:1.0-1");
    EXPECT_EQ(e.nvr(), "pm-epoch-1.0-1");
    EXPECT_EQ(e.dist(), "1");
    EXPECT_EQ(e.uncompress_path(), "pm-epoch-1.0-1_noarch");
    EXPECT_TRUE(e.requires_().size() > 0);

    TestRpm src(testsupport::fixture_srpm("pm-plain-5.1.8-6.ov10.src.rpm", "pkgmeta"), "/w");
    EXPECT_TRUE(src.is_source());
    // A source package names no source package of its own, so the field is set but holds no value.
    // That differs from the unset field of a remote package, which throws.
    EXPECT_EQ(src.source_rpm(), std::nullopt);
    EXPECT_EQ(src.name(), "pm-plain");

    TestRpm dbg(rpm("pm-plain-debuginfo-5.1.8-6.ov10.x86_64.rpm"), "/w");
    EXPECT_TRUE(dbg.is_debug_info_rpm());
    EXPECT_EQ(dbg.file_lists(), std::vector<std::string>{"/usr/lib/debug/usr/bin/pm-plain.debug"});
    TestRpm hello(fixture_rpm("fixture-hello-debuginfo-0.9-1.ov1.x86_64.rpm"), "/w");
    EXPECT_TRUE(hello.is_debug_info_rpm());
    EXPECT_EQ(hello.nevr(), "fixture-hello-debuginfo-2:0.9-1.ov1");
}

TEST(RpmBase, RemoteUriLeavesFieldsUnset) {
    // Construction succeeds without contacting the host. The URI and is_empty are usable at once;
    // fields that come from the header are not.
    TestRpm r("https://repo.example/os/Packages/p/pm-plain-5.1.8-6.ov10.x86_64.rpm", "/w");
    EXPECT_EQ(r.uri(), "https://repo.example/os/Packages/p/pm-plain-5.1.8-6.ov10.x86_64.rpm");
    EXPECT_FALSE(r.is_empty());
    testsupport::expect_error<UnsetFieldError>([&] { (void)r.name(); },
                                               [&](const UnsetFieldError& e) {
                                                   EXPECT_STREQ(e.what(), "TestRpm._name is not set");
                                                   EXPECT_STREQ(e.kind(), "AttributeError");
                                               },
                                               "name was set");
    EXPECT_THROW((void)r.header(), UnsetFieldError);
    EXPECT_THROW((void)r.epoch(), UnsetFieldError);
    EXPECT_THROW((void)r.file_lists(), UnsetFieldError);
    EXPECT_THROW((void)r.is_debug_info_rpm(), UnsetFieldError);
    EXPECT_THROW((void)r.category_level(), UnsetFieldError);

    // Only a lower-case "http" prefix is remote; the rest is read as a file path and fails.
    for (const char* uri : {"HTTP://repo.example/x.rpm", "ftp://repo.example/x.rpm", ""}) {
        SCOPED_TRACE(uri);
        testsupport::expect_error<tool::OSError>([&] { TestRpm bad(uri, "/w"); },
                                                 [&](const tool::OSError& e) { EXPECT_EQ(e.err, ENOENT); },
                                                 "constructed");
    }
    TempDir dir;
    testsupport::write_file(dir / "junk.rpm", "junk");
    // A file that can be read but is no package gives RpmError, while a path that cannot be opened
    // gives OSError with its errno.
    EXPECT_THROW(TestRpm(dir / "junk.rpm", "/w"), RpmError);
}

// The text after "level" becomes the value: "levelNA" gives the string "NA" and "level2" the
// number 2. pm-empty has no entry in the table and gets 3.
TEST(RpmBase, CategoryLevel) {
    EXPECT_EQ(TestRpm(rpm(kPlain), "").category_level(), tool::Json("NA"));
    EXPECT_EQ(TestRpm(rpm(kEpoch), "").category_level(), tool::Json(1));
    EXPECT_EQ(TestRpm(rpm("pm-plain-debuginfo-5.1.8-6.ov10.x86_64.rpm"), "").category_level(), tool::Json(2));
    EXPECT_EQ(TestRpm(rpm("pm-empty-0.1-1.ov10.noarch.rpm"), "").category_level(), tool::Json(3));
}

TEST(RpmBase, UncompressOnceUntilCleaned) {
    TempDir dir;
    TestRpm p(rpm(kPlain), dir / "work");
    std::string marker = p.uncompress_path() + "/usr/bin/pm-plain";
    p.uncompress();
    EXPECT_EQ(testsupport::read_file(marker), "#!/bin/sh\necho plain\n");
    // Serves as a probe: a second unpack would put the packaged text back, so finding "changed"
    // proves that the call did no work.
    testsupport::write_file(marker, "changed");
    p.uncompress();  // the directory exists: nothing happens
    EXPECT_EQ(testsupport::read_file(marker), "changed");
    p.clean_uncompress();
    EXPECT_FALSE(fs::exists(p.uncompress_path()));
    p.clean_uncompress();  // a missing directory is no error
    p.uncompress();
    EXPECT_EQ(testsupport::read_file(marker), "#!/bin/sh\necho plain\n");
    p.clean_uncompress();

    // The package file itself is never removed by the base's clean.
    p.clean();
    EXPECT_TRUE(fs::exists(p.uri()));
}

TEST(RpmBase, FailedUncompressRaises1031AndLeavesNothing) {
    TempDir dir;
    testsupport::write_file(dir / "junk.rpm", "junk");
    // The "http" prefix keeps the constructor from reading a header; point_at then supplies the
    // junk file.
    TestRpm p("http://unused", "");
    p.point_at(dir / "junk.rpm", dir / "unpack");
    testsupport::expect_error<tool::BaseCustomException>(
        [&] { p.uncompress(); },
        [&](const tool::BaseCustomException& e) {
            ASSERT_TRUE(e.code.is_number());
            EXPECT_EQ(e.code.number(), 1031);
            EXPECT_NE(e.message.find(dir / "junk.rpm"), std::string::npos) << e.message;
        });
    // The directory must not survive a failure, because its existence is what makes a later
    // uncompress do nothing: a half-filled one would pass for a finished unpack.
    EXPECT_FALSE(fs::exists(dir / "unpack"));

    // An empty unpack path does nothing at all.
    p.point_at(dir / "junk.rpm", "");
    // The URI still names the junk file, so the absence of an exception shows that it was not
    // opened for unpacking.
    p.uncompress();
}

TEST(RpmBase, PerformCpio) {
    TempDir dir;
    fs::create_directories(dir / "dest");
    CpioResult ok = RpmBase::perform_cpio(rpm(kEpoch), dir / "dest");
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(testsupport::read_file(dir / "dest/etc/pm-epoch/epoch.conf"), "a = 1\n");

    testsupport::write_file(dir / "junk.rpm", "junk");
    for (std::string bad : {dir / "junk.rpm", dir / "missing.rpm"}) {
        SCOPED_TRACE(bad);
        // For local files a failure is returned, with a status other than 0 and the path in err,
        // and not thrown. Callers have to check the status.
        CpioResult r = RpmBase::perform_cpio(bad, dir / "dest");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
    }
    // The earlier unpack is still there: a failure removes only what it made.
    EXPECT_TRUE(fs::exists(dir / "dest/etc/pm-epoch/epoch.conf"));
}

TEST(RpmBase, PerformCpioDownloadsRemotePackages) {
    testsupport::HttpServer server;
    server.on("/os/Packages/" + kEpoch, testsupport::HttpReply{200, {}, testsupport::read_file(rpm(kEpoch))});
    TempDir dir;
    fs::create_directories(dir / "dest");
    CpioResult ok = RpmBase::perform_cpio(server.url("/os/Packages/" + kEpoch), dir / "dest");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(testsupport::read_file(dir / "dest/etc/pm-epoch/epoch.conf"), "a = 1\n");
    EXPECT_TRUE(fs::exists(dir / ("dest/" + kEpoch)));  // the download stays

    // A missing package is the download's error, naming the URL; no file is written.
    fs::create_directories(dir / "d404");
    // A failed download throws, in contrast to a failed local unpack, so callers of remote
    // packages must handle both ways of failing.
    testsupport::expect_error<tool::BaseCustomException>(
        [&] { RpmBase::perform_cpio(server.url("/os/Packages/nope.rpm"), dir / "d404"); },
        [&](const tool::BaseCustomException& e) {
            EXPECT_EQ(e.message,
                      "download file error: " + server.url("/os/Packages/nope.rpm") + ": answered with status 404");
        });
    EXPECT_TRUE(fs::is_empty(dir / "d404"));

    // Bytes that differ from the metadata's checksum are no package to unpack.
    EXPECT_THROW(RpmBase::perform_cpio(server.url("/os/Packages/" + kEpoch), dir / "d404",
                                       tool::http::Checksum{"sha256", std::string(64, '0')}),
                 tool::BaseCustomException);
    EXPECT_TRUE(fs::is_empty(dir / "d404"));

    // Transport failures escape as the download's error.
    std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::HttpServer::unused_port()) + "/x.rpm";
    // Nothing listens on the chosen port, so the connection is refused before there is any HTTP
    // status to report.
    EXPECT_THROW(RpmBase::perform_cpio(refused, dir / "d404"), tool::BaseCustomException);
}

TEST(RpmBase, HeadersReadFromManyThreads) {
    std::vector<std::string> files = testsupport::fixture_rpms("pkgmeta");
    // One slot for each thread and file, allocated before the threads start. Thread t writes only
    // from t * files.size() up to the next block, so the vector needs no lock.
    std::vector<std::string> names(files.size() * 8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < files.size(); ++i) names[t * files.size() + i] = TestRpm(files[i], "").nvr();
        });
    for (auto& th : threads) th.join();
    // Runs after the join and reads each header again on one thread. The remainder leads from a
    // slot back to its file: with 5 files, slot 12 belongs to thread 2 and file 2.
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], TestRpm(files[i % files.size()], "").nvr());
}
