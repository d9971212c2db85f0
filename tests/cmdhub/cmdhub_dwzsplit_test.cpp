// One build compared by each road of the built tarnixer (local files, a repository pair, a Koji
// task): its two library packages have a debug package each, and the dwz file both debug files
// refer to sits in the build's main debug package. Each road must give every library its own
// debug package and the dwz file, so the three find the same changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cmdhub/program.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/kojihub.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/command.hpp"

namespace {

using namespace cmdhubtest::preamble;
using Strings = std::vector<std::string>;
/// Shared object name -> its changed_func_num.
using Counts = std::map<std::string, int>;

const Counts kExpected = {{"libdwzsplita.so.1", 2}, {"libdwzsplitb.so.1", 2}};

std::string srpm(const std::string& version, const std::string& repo) {
    return testsupport::fixture_srpm("h10dwzsplit-" + version + "-1.ov1.src.rpm", repo);
}

// The ABI records of a package check's report (the one JSON file of `output`).
Counts package_check_counts(const std::string& output) {
    Counts counts;
    for (const auto& e : fs::directory_iterator(output)) {
        if (e.path().extension() != ".json") continue;
        const Json doc = tool::json_load_file(e.path().string());
        for (const Json& rec : doc.at("rpm_analyser_info_list"))
            for (const Json& o : rec.at("ifacediff").at("elf abi"))
                counts[o.at("old_so_name").get<std::string>()] = o.at("changed_func_num").get<int>();
    }
    return counts;
}

// The messages of the log that say a comparison went without (some) debug information.
Strings without_debug(const Program& p) {
    Strings out;
    for (const std::string& m : p.messages())
        if (contains(m, "could not find")) out.push_back(m);
    return out;
}

}  // namespace

TEST(DwzSplitBuild, LocalFilesGiveTheCountsOfTheRepositoryComparison) {
    Program p;
    const std::string in = p.root / "in";
    fs::create_directories(in);
    for (const char* repo : {"dwzsplitorigin", "dwzsplittarget"})
        for (const std::string& f : testsupport::fixture_rpms(repo))
            fs::copy_file(f, in + "/" + tool::ospath::basename(f));
    auto r = p.run({"rpm", "-p", in});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(package_check_counts(p.output()), kExpected);
    EXPECT_EQ(without_debug(p), Strings{});

    // Every debug package of a build is kept beside its build.
    for (const char* vr : {"1.0-1.ov1", "2.0-1.ov1"}) {
        Strings debug;
        for (const auto& e : fs::directory_iterator(in + "/" + vr + "/debuginfo"))
            debug.push_back(e.path().filename().string());
        EXPECT_EQ(debug.size(), 3u) << vr;
    }

    Program repo;
    testsupport::HttpServer mirror;
    mirror.on_folder("/o/", testsupport::served_repo("dwzsplitorigin"));
    mirror.on_folder("/t/", testsupport::served_repo("dwzsplittarget"));
    const std::string out = repo.root / "out";
    auto rr = repo.run({"-w", repo.root / "work", "-output", out, "repo", "-o", mirror.url("/o"), "-t",
                        mirror.url("/t"), "-l", "3", "-abi-l", "3"});
    ASSERT_EQ(rr.status, 0) << rr.out << rr.err;
    Counts repo_counts;
    for (const auto& report : fs::directory_iterator(out))
        for (const char* package : {"h10dwzsplit-liba", "h10dwzsplit-libb"}) {
            const std::string file = report.path().string() + "/detail/" + package + "/" + package + ".json";
            ASSERT_TRUE(fs::exists(file)) << file;
            const Json detail = tool::json_load_file(file);
            for (const Json& o : detail.at("ifacediff").at("elf abi"))
                repo_counts[o.at("old_so_name").get<std::string>()] = o.at("changed_func_num").get<int>();
        }
    EXPECT_EQ(repo_counts, kExpected);
}

// The Koji road collects its packages as the local one does: the task's build against the latest
// build of its tag, both downloaded by our client from the test hub.
TEST(DwzSplitBuild, KojiTaskGivesTheSameCounts) {
    Program p;
    testsupport::KojiHub hub;
    Strings origin = testsupport::fixture_rpms("dwzsplitorigin");
    Strings target = testsupport::fixture_rpms("dwzsplittarget");
    origin.push_back(srpm("1.0", "dwzsplitorigin"));
    target.insert(target.begin(), srpm("2.0", "dwzsplittarget"));
    const int origin_build = hub.add_build("h10dwzsplit-1.0-1.ov1", testsupport::hub_files(origin));
    hub.add_build("h10dwzsplit-2.0-1.ov1", testsupport::hub_files(target));
    hub.tag_build("ov10", origin_build);
    hub.add_build_task(42, "ov10", testsupport::hub_files(target));
    Strings repo_files;
    for (const std::string& f : testsupport::fixture_rpms("dwzsplitorigin"))
        if (!contains(f, "-debuginfo-")) repo_files.push_back(f);
    hub.add_repo("ov10-build", "x86_64", testsupport::hub_files(repo_files));

    auto r = tool::run_process({TARNIXER_PROGRAM, "koji", "-p", hub.task_url(42)},
                               {.env = tool::EnvList{{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", p.root.path()}}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(package_check_counts(p.output()), kExpected);
    EXPECT_EQ(without_debug(p), Strings{});
}
