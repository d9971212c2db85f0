// Whole repository comparisons over the fixture pair served on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>

#include "logcapture.hpp"
#include "mirrorcompare/mirrorduel.hpp"
#include "result/report/outcomewriter.hpp"
#include "support/envvar.hpp"
#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

namespace fs = std::filesystem;
using mirrorcompare::PkgMap;
using mirrorcompare::PkgRecordArgs;
using mirrorcompare::Repo;
using mirrorcompare::RepoCompare;
using testsupport::TempDir;

namespace {

// The kABI check runs the ksymcheck of the build tree.
const bool ksymcheck_set = [] { return ::setenv("TARNIXER_KSYMCHECK", KSYMCHECK_PROGRAM, 1) == 0; }();

using testsupport::EnvVar;

// Repository results that keep the rows they are given and write a plain "repo.json".
struct Recorded {
    // The four strings are what the comparison passed to the sink factory. The tests read them
    // back to check the report folder, the repository URLs and the architecture.
    std::string output_path, origin, target, arch;
    std::vector<PkgRecordArgs> rows;
    // Runs parallel to rows: parse_result pushes to both, so apidiffs[i] is the API record state
    // that came with rows[i].
    std::vector<tool::Json> apidiffs;
    // Stays empty unless the run calls set_run_error, so a test can tell a summary that names a
    // failure from a run that ended without one.
    std::optional<tool::Json> run_error;
};
// The sinks hold raw pointers into this vector, so it must not reallocate while a run is alive.
// Whoever installs a factory clears it and reserves room first. The contents outlive the sink,
// which lets a test read the rows after run_compare has returned or thrown.
std::vector<Recorded> g_runs;

class RecordingResults : public mirrorcompare::RepoResultSink {
public:
    explicit RecordingResults(Recorded* run) : run_(run) {}
    // Keeps a copy of the row and a JSON snapshot of the API records as they are at this call, so
    // later changes to the shared records do not alter what was captured.
    void parse_result(const PkgRecordArgs& record, result::ApiRecords& apidiffs) override {
        run_->rows.push_back(record);
        run_->apidiffs.push_back(apidiffs.to_json());
    }
    // Both arguments are ignored. The file is built from the rows collected so far, so it reflects
    // the order of the parse_result calls, and a package missing on one side is written as null.
    void parse_mirrorset(bool, const std::optional<std::string>&) override {
        // Starts as an explicit array so that a run without rows writes [] and not null;
        // NoPairsAndNoKernelHeaders compares against exactly that.
        tool::Json rows = tool::Json::array();
        for (const auto& r : run_->rows)
            rows.push_back(tool::Json{{"name", r.name},
                                      {"category_level", r.category_level},
                                      {"origin", r.origin_rpm ? tool::Json(*r.origin_rpm) : tool::Json()},
                                      {"target", r.target_rpm ? tool::Json(*r.target_rpm) : tool::Json()}});
        testsupport::write_file(run_->output_path + "/repo.json", tool::json_dumps(rows, 2));
    }
    // Uses the real archiver on the report folder, so the checks for the zip file cover production
    // code and not a stub.
    void zip_repo_result() override { result::report::ReportGenerator::zip_repo_report(run_->output_path); }
    void set_run_error(const tool::Json& error) override { run_->run_error = error; }

private:
    Recorded* run_;
};

// Installs the recording sink for as long as the object lives. A test has to create it before the
// comparison runs. The constructor empties g_runs, the destructor leaves it alone.
struct RecordingFactory {
    RecordingFactory() {
        g_runs.clear();
        // Each sink gets the address of the element just pushed. With room for 16, the pushes of
        // these tests never move earlier elements; a seventeenth run under one factory would
        // reallocate and leave the older sinks with dangling pointers.
        g_runs.reserve(16);
        mirrorcompare::set_repo_result_factory([](const std::string& out, const std::string& o, const std::string& t,
                                                  const std::string& a) {
            g_runs.push_back({out, o, t, a, {}, {}, std::nullopt});
            return std::make_unique<RecordingResults>(&g_runs.back());
        });
    }
    // Passing nullptr takes the recording lambda out again, so a test without a factory of its
    // own, such as RepositoryReportThroughRepoData, gets the ordinary report files.
    ~RecordingFactory() { mirrorcompare::set_repo_result_factory(nullptr); }
};

// The fixture pair copied into a private tree (tests may remove packages) and served.
struct ServedPair {
    ServedPair() {
        fs::copy(testsupport::served_repo("duelorigin"), dir / "o", fs::copy_options::recursive);
        fs::copy(testsupport::served_repo("dueltarget"), dir / "t", fs::copy_options::recursive);
        server.on_folder("/o/", dir / "o");
        server.on_folder("/t/", dir / "t");
    }
    // Builds a new Repo on each call, with its work folder below the given path. Origin and target
    // need the separate subfolders, since tests hand the same work path to both.
    std::shared_ptr<Repo> origin(const std::string& work) {
        return std::make_shared<Repo>(work + "/origin", server.url("/o"), 2, "origin_repo", "");
    }
    std::shared_ptr<Repo> target(const std::string& work) {
        return std::make_shared<Repo>(work + "/target", server.url("/t"), 2, "target_repo", "");
    }
    // Declared before the server on purpose: members are destroyed in reverse order, so the server
    // goes first and the folder it serves is removed after it.
    TempDir dir;
    testsupport::HttpServer server;
};

// Returns the keys in the map's own iteration order, without sorting. The expectations therefore
// also pin that order: the group list core, web, legacy is not alphabetical and passes only if its
// container keeps that sequence.
template <class Map>
std::vector<std::string> keys(const Map& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

// The order of directory_iterator is unspecified, so callers rely on there being one entry or
// none. It throws when the folder does not exist, which is why a test that expects an empty result
// creates the folder beforehand.
std::vector<std::string> report_dirs(const std::string& out) {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(out)) v.push_back(e.path().string());
    return v;
}

// Lists regular files only, so an empty folder does not show up. The paths are relative and
// sorted, which makes two trees in different temporary folders comparable with a plain ==.
std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> v;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) v.push_back(fs::relative(e.path(), dir).string());
    std::sort(v.begin(), v.end());
    return v;
}

// Folds a row into one comparable string. The level goes through JSON, so a number prints bare and
// a string keeps its quotes: curl gives 'curl 1 8.0-1.ov1 None', kernel-devel has "NA" in second
// place.
std::string row_text(const PkgRecordArgs& r) {
    return r.name + " " + tool::json_dumps(r.category_level) + " " + r.origin_rpm.value_or("None") + " " +
           r.target_rpm.value_or("None");
}

// Sets check_api and nothing else. The tests keep the namespace in a local declared before the
// RepoCompare that receives its address, so it outlives the comparison.
tool::argparse::Namespace api_options(bool check_api) {
    tool::argparse::Namespace ns;
    ns.fields["check_api"] = check_api;
    return ns;
}

}  // namespace

TEST(RepoSide, PreparesMapsKernelAndRelease) {
    ServedPair pair;
    TempDir work;
    auto origin = pair.origin(work.path());
    auto target = pair.target(work.path());
    // The maps, kernel data and release checked below are read only after pre has run on each
    // side.
    EXPECT_EQ(origin->pre("x86_64"), "x86_64");
    EXPECT_EQ(target->pre("x86_64"), "x86_64");
    // The kernel packages have a map of their own and appear in none of the level maps checked
    // below.
    EXPECT_EQ(keys(origin->kernel_bin_rpms), (std::vector<std::string>{"kernel", "kernel-devel", "kernel-headers"}));
    EXPECT_EQ(keys(origin->level0_bin_rpms), (std::vector<std::string>{"zlib", "zlib-devel"}));
    EXPECT_EQ(keys(origin->level1_bin_rpms), (std::vector<std::string>{"curl"}));
    EXPECT_EQ(keys(origin->level2_bin_rpms), (std::vector<std::string>{"httpd", "libpq"}));
    EXPECT_EQ(keys(origin->level3_bin_rpms),
              (std::vector<std::string>{"cowsay", "libpq-devel", "minizip-devel", "orvane-release"}));
    // Development packages are gathered across levels: zlib-devel sits in level 0, the other two
    // in level 3. The kernel's kernel-devel and kernel-headers are not among them.
    EXPECT_EQ(keys(origin->get_devel_rpms()), (std::vector<std::string>{"libpq-devel", "minizip-devel", "zlib-devel"}));
    EXPECT_EQ(keys(target->level3_bin_rpms),
              (std::vector<std::string>{"cowsay", "duel-extra", "libpq-devel", "minizip-devel", "orvane-release"}));
    // Split debug information comes from the debug repository, by source package.
    ASSERT_TRUE(origin->level2_bin_rpms.at("libpq")->associate_symbolpkg());
    EXPECT_EQ(fs::path(origin->level2_bin_rpms.at("libpq")->associate_symbolpkg()->uri()).filename(),
              "libpq-debuginfo-15.4-1.ov1.x86_64.rpm");
    EXPECT_FALSE(origin->level2_bin_rpms.at("httpd")->associate_symbolpkg());
    ASSERT_TRUE(origin->kernel_src);
    EXPECT_EQ(origin->kernel_src->name(), "kernel-headers");
    EXPECT_EQ(origin->kernel_ver, "5.10.0-1.ov1");
    // Flattened to KEY=value strings so that a mismatch prints readably and the order of the
    // options is compared as well.
    std::vector<std::string> config;
    for (const auto& [k, v] : origin->kernel_configuration) config.push_back(k + "=" + v);
    EXPECT_EQ(config, (std::vector<std::string>{"CONFIG_A=y", "CONFIG_B=m", "CONFIG_C=y"}));
    EXPECT_EQ(origin->ov_release, "q20sp3");
    EXPECT_EQ(target->ov_release, "q21-2409") << "release package 21.2409";
    EXPECT_EQ(keys(origin->comps_groups), (std::vector<std::string>{"core", "web", "legacy"}));
    ASSERT_NE(origin->comps_repo, nullptr);
    EXPECT_TRUE(tool::starts_with(origin->level1_bin_rpms.at("curl")->uri(), pair.server.url("/o/x86_64/")));

    // Known from the file lists before any package is fetched: the development packages only.
    const auto headers = origin->listed_header_counts();
    EXPECT_EQ((std::map<std::string, std::uint64_t>(headers.begin(), headers.end())),
              (std::map<std::string, std::uint64_t>{{"libpq-devel", 1}, {"minizip-devel", 1}, {"zlib-devel", 1}}));

    // The tree the configuration was read from is gone once read, with its lock file.
    for (auto& e : fs::recursive_directory_iterator(work / "origin"))
        EXPECT_EQ(e.path().string().find("__rpm__"), std::string::npos) << e.path();
    origin->repo_post();
    target->repo_post();
    // Calls the mapping directly: 21.2409 becomes q21-2409, the same key the target repository got
    // from its release package, while the unknown version 99 yields no key and no error.
    EXPECT_EQ(mirrorcompare::release_key("orvane-release", "21.2409"), "q21-2409");
    EXPECT_EQ(mirrorcompare::release_key("orvane-release", "99"), std::nullopt);
}

TEST(RepoRun, WholeComparisonWithApiTables) {
    RecordingFactory factory;
    ServedPair pair;
    TempDir work;
    auto options = api_options(true);
    // The constructor already runs pre on both repositories, so the metadata is read here and the
    // packages are compared in run_compare. Tests that delete packages between the two steps
    // depend on this split.
    RepoCompare cmp(work / "out", pair.origin(work.path()), pair.target(work.path()), "x86_64", 2, 2, &options);
    ASSERT_EQ(cmp.run_compare(), 0);

    auto dirs = report_dirs(work / "out");
    ASSERT_EQ(dirs.size(), 1u);
    const std::string report = dirs[0];
    EXPECT_TRUE(tool::starts_with(fs::path(report).filename().string(), "repo-compare-report-"));
    ASSERT_EQ(g_runs.size(), 1u);
    EXPECT_EQ(g_runs[0].output_path, report);
    EXPECT_EQ(g_runs[0].origin, pair.server.url("/o"));
    EXPECT_EQ(g_runs[0].arch, "x86_64");

    std::vector<std::string> rows;
    for (const auto& r : g_runs[0].rows) rows.push_back(row_text(r));
    // Rows come as kernel packages first, then levels 0, 1 and 2 by name; the level 3 packages,
    // such as cowsay or the target's duel-extra, get none. A package on one side only has None on
    // the other: curl exists in the origin, nginx in the target. Other tests use these positions
    // as indexes: zlib is 3, httpd 6, libpq 7, nine rows in all.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "kernel 0 5.10.0-1.ov1 5.10.0-2.ov1",
                        "kernel-devel \"NA\" 5.10.0-1.ov1 5.10.0-2.ov1",
                        "kernel-headers 0 5.10.0-1.ov1 5.10.0-2.ov1",
                        "zlib 0 1.2.13-1.ov1 1.2.13-2.ov1",
                        "zlib-devel 0 1.2.13-1.ov1 1.2.13-2.ov1",
                        "curl 1 8.0-1.ov1 None",
                        "httpd 2 2.4.57-1.ov1 2.4.58-1.ov1",
                        "libpq 2 15.4-1.ov1 15.6-1.ov1",
                        "nginx 2 None 1.24-1.ov1",
                    }));
    for (const auto& r : g_runs[0].rows) EXPECT_TRUE(r.raw_data.contains("source_rpm")) << r.name;
    // The library pair gets the shared-object ABI comparison with its split debug information.
    const auto& libpq = g_runs[0].rows[7];
    // Guards the fixed index 7: if the row order changes, the test stops here and does not check
    // the ABI data of some other package.
    ASSERT_EQ(libpq.name, "libpq");
    EXPECT_TRUE(libpq.raw_data.contains("ifacediff")) << libpq.raw_data.dump();
    EXPECT_FALSE(libpq.raw_data["ifacediff"].empty()) << libpq.raw_data.dump();
    // -api: the records see the merged API changes of the devel pairs.
    const std::string zlib_src = "zlib-1.2.13-1.ov1.src.rpm";
    // Looks at the very first row, which is the kernel's. The zlib changes are already in it, so
    // the header comparisons must have been merged before any row is handed to the sink.
    ASSERT_TRUE(g_runs[0].apidiffs[0].contains(zlib_src)) << g_runs[0].apidiffs[0].dump();

    tool::Json env = tool::json_load_file(report + "/repo_env.json");
    // Collected in iteration order, and the expected sequence is not alphabetical, so this also
    // requires the JSON type to keep keys in the order they were written.
    std::vector<std::string> env_keys;
    for (auto it = env.begin(); it != env.end(); ++it) env_keys.push_back(it.key());
    EXPECT_EQ(env_keys, (std::vector<std::string>{"group_comp_data", "sysctl_comp_data", "kabi_comp_data"}));
    // Each entry holds the option name followed by two values. CONFIG_A is y on both sides and is
    // listed all the same; CONFIG_B goes from m to y; CONFIG_C is set in the origin only, so its
    // second value is an empty string. Comparing the dumped text pins the nesting too.
    EXPECT_EQ(
        tool::json_dumps(env["sysctl_comp_data"]),
        R"([[["CONFIG_A", "y", "y"]], [["CONFIG_B", "m", "y"]], [["CONFIG_C", "y", ""]], [["CONFIG_D", "m", ""]]])");
    // The kernel-devel pair's kABI result, checked against the target's release list.
    EXPECT_EQ(env["kabi_comp_data"], g_runs[0].rows[1].raw_data["ksymdiff"]);
    EXPECT_FALSE(env["kabi_comp_data"].empty()) << env["kabi_comp_data"].dump();
    EXPECT_EQ(env["group_comp_data"].size(), 4u);
    EXPECT_TRUE(fs::exists(report + "/repo_env.html"));

    auto files = tree(report);
    for (const char* f :
         {"api_result/kernel-5.10.0-1.ov1.src.rpm.json", "api_result/kernel-5.10.0-1.ov1.src.rpm.csv",
          "api_result/zlib-1.2.13-1.ov1.src.rpm.json", "api_result/zlib-1.2.13-1.ov1.src.rpm.csv", "repo.json"})
        EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << f;
    // The archive lies inside the report folder and carries that folder's name.
    const std::string zip = fs::path(report).filename().string() + ".zip";
    EXPECT_NE(std::find(files.begin(), files.end(), zip), files.end());
    // Devel pairs in name order: the table of the source package holds the later pair's records.
    tool::Json table = tool::json_load_file(report + "/api_result/" + zlib_src + ".json");
    // Without this an empty table would pass the loop below unchecked. In that loop, rfind with
    // position 0 returns 0 only if the symbol starts with the prefix.
    ASSERT_FALSE(table.empty());
    for (const auto& rec : table) EXPECT_EQ(rec["symbol"].get<std::string>().rfind("zduel_", 0), 0u) << rec.dump();
    // Two devel pairs share this source package. The table on disk holds the records of one, the
    // merged view those of both, so the merged view must be strictly larger.
    EXPECT_GT(g_runs[0].apidiffs[0][zlib_src].size(), table.size()) << "both devel pairs merged";
}

TEST(RepoRun, ParallelPairsEqualSequentialOnes) {
    // Lives outside the loop, so both runs are collected in g_runs: index 0 is the run with one
    // job, index 1 the run with four.
    RecordingFactory factory;
    ServedPair pair;
    std::vector<std::vector<std::string>> trees;
    std::vector<std::string> envs;
    for (const char* jobs : {"1", "4"}) {
        EnvVar v("TARNIXER_PAIR_JOBS", jobs);
        // A new folder for each pass that is gone when the pass ends, so everything compared after
        // the loop is read into trees and envs before that.
        TempDir work;
        auto options = api_options(true);
        RepoCompare cmp(work / "out", pair.origin(work.path()), pair.target(work.path()), "x86_64", 2, 2, &options);
        cmp.run_compare();
        std::string report = report_dirs(work / "out").at(0);
        auto t = tree(report);
        // The archive carries the time stamp in its name.
        t.erase(std::remove_if(t.begin(), t.end(), [](const std::string& f) { return f.ends_with(".zip"); }), t.end());
        trees.push_back(t);
        // Three texts are added per pass: the environment file, the zlib table and the kernel
        // table. Entries 0 to 2 belong to one job and 3 to 5 to four, hence the comparisons of i
        // with i + 3 at the end.
        envs.push_back(testsupport::read_file(report + "/repo_env.json"));
        for (const char* f : {"api_result/zlib-1.2.13-1.ov1.src.rpm.csv", "api_result/kernel-5.10.0-1.ov1.src.rpm.csv"})
            envs.push_back(testsupport::read_file(report + "/" + f));
    }
    ASSERT_EQ(g_runs.size(), 2u);
    // Fatal, because the loop below indexes both runs by the size of the first.
    ASSERT_EQ(g_runs[0].rows.size(), g_runs[1].rows.size());
    for (size_t i = 0; i < g_runs[0].rows.size(); ++i) {
        EXPECT_EQ(row_text(g_runs[0].rows[i]), row_text(g_runs[1].rows[i]));
        EXPECT_EQ(tool::json_dumps(g_runs[0].rows[i].raw_data), tool::json_dumps(g_runs[1].rows[i].raw_data))
            << g_runs[0].rows[i].name;
    }
    EXPECT_EQ(trees[0], trees[1]);
    EXPECT_EQ(envs[0], envs[3]);
    EXPECT_EQ(envs[1], envs[4]);
    EXPECT_EQ(envs[2], envs[5]);
}

TEST(RepoRun, FailingPairsRaiseTheFirstAfterAllReported) {
    for (const char* jobs : {"1", "4"}) {
        EnvVar v("TARNIXER_PAIR_JOBS", jobs);
        // Created inside the loop so that g_runs is emptied for each job count and holds one run
        // at the end of each pass.
        RecordingFactory factory;
        ServedPair pair;
        TempDir work;
        auto options = api_options(false);
        RepoCompare cmp(work / "out", pair.origin(work.path()), pair.target(work.path()), "x86_64", 2, 2, &options);
        // Two packages vanish after the metadata was read: the target's zlib (pair 3) and httpd (pair 6).
        for (auto& e : fs::recursive_directory_iterator(pair.dir.path())) {
            std::string name = e.path().filename().string();
            // The prefixes include the version, so only target builds match: the origin has
            // zlib-1.2.13-1 and httpd-2.4.57, and zlib-devel-1.2.13-2 starts differently. The
            // metadata still lists the removed packages, so the failure shows up when they are
            // downloaded.
            if (name.starts_with("zlib-1.2.13-2") || name.starts_with("httpd-2.4.58")) fs::remove(e.path());
        }
        // If the run does not throw, these stay empty and the search for the zlib file name below
        // fails, so a missing exception is noticed.
        std::string what, message;
        tool::ErrorCode code;
        LogCapture log;
        try {
            cmp.run_compare();
        } catch (const tool::BaseCustomException& e) {
            what = e.what();
            code = e.code;
            message = e.message;
        }
        EXPECT_NE(what.find("zlib-1.2.13-2"), std::string::npos) << jobs << ": " << what;
        // The error raised is the first in pair order, not in time: zlib is pair 3 and httpd pair
        // 6. With four jobs httpd may well fail earlier, yet it must not be the one reported.
        EXPECT_EQ(what.find("httpd"), std::string::npos) << jobs << ": " << what;
        // Every pair has its record; the failed ones carry their own failure.
        ASSERT_EQ(g_runs.size(), 1u);
        std::vector<std::string> failed;
        for (const auto& r : g_runs[0].rows)
            if (r.error) failed.push_back(r.name + " " + (*r.error)["error_code"].get<std::string>());
        // A vanished package is a download error that names its URL, not an unpack failure.
        EXPECT_EQ(failed, (std::vector<std::string>{"zlib 1012", "httpd 1012"})) << jobs;
        EXPECT_TRUE(message.starts_with("download file error: http://")) << message;
        EXPECT_TRUE(message.ends_with(".rpm: answered with status 404")) << message;
        EXPECT_EQ(g_runs[0].rows.size(), 9u);
        // Rebuilt from the caught exception. The same object is then expected in row 3 and as the
        // run's error, so the exception, the row and the summary must agree on both code and
        // message.
        const tool::Json first = {{"error_code", code.str()}, {"error_msg", message}};
        EXPECT_EQ(*g_runs[0].rows[3].error, first);
        EXPECT_NE((*g_runs[0].rows[6].error)["error_msg"].get<std::string>().find("httpd"), std::string::npos);
        EXPECT_EQ(g_runs[0].run_error, first) << "the report names the run's first failure";
        EXPECT_TRUE(g_runs[0].rows[7].raw_data.contains("ifacediff")) << "libpq compared as usual";
        std::string report = report_dirs(work / "out").at(0);
        for (const char* f : {"/repo.json", "/repo_env.json", "/repo_env.html"})
            EXPECT_TRUE(fs::exists(report + f)) << f;
        EXPECT_TRUE(fs::exists(report + "/" + fs::path(report).filename().string() + ".zip"));
        EXPECT_TRUE((*g_runs[0].rows[6].error)["error_msg"].get<std::string>().starts_with("download file error: "))
            << "the later failing pair ran too";
        EXPECT_TRUE(log.matching("scan arch").empty()) << "a failed run logs as before";
    }
}

// The report files below `dir`, times masked, the archive left out (its name carries the time).
std::map<std::string, std::string> report_files(const fs::path& dir) {
    // Matches a date and a time separated by a blank. The static makes the expression compile once
    // for all calls.
    static const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    std::map<std::string, std::string> out;
    // Keys are paths relative to the folder and values are whole file contents, so two reports can
    // be compared file by file.
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() != ".zip")
            out[fs::relative(e.path(), dir).string()] = std::regex_replace(testsupport::read_file(e.path().string()),
                                                                           time, "TIME");
    return out;
}

// With five jobs the header pairs and the package pairs share one pool; every file of the report
// is that of one job, on the pair of kernel, development (their trees kept from the header
// comparison for their own pair) and library packages, and so is each pair's line in the log.
TEST(RepoRun, OnePoolOfFiveJobsWritesTheReportOfOneJob) {
    // The served pair and the work folder are shared by both passes. URLs and paths end up in the
    // report and the log, so a new port or folder per pass would make equal runs look different.
    ServedPair pair;
    TempDir work;
    EnvVar local("in_local", "1");  // the report is written into the folder itself: one name for both runs
    std::map<std::string, std::map<std::string, std::string>> reports;
    std::map<std::string, std::vector<std::string>> pair_lines;
    for (const char* jobs : {"1", "5"}) {
        SCOPED_TRACE(jobs);
        EnvVar v("TARNIXER_PAIR_JOBS", jobs);
        // Clears the report and both repositories' work folders, so the second pass starts from
        // nothing and cannot reuse downloads or report files of the first.
        for (const char* sub : {"out", "origin", "target"}) fs::remove_all(work / sub);
        auto options = api_options(true);
        LogCapture log;
        RepoCompare cmp(work / "out", pair.origin(work.path()), pair.target(work.path()), "x86_64", 2, 2, &options);
        ASSERT_EQ(cmp.run_compare(), 0);
        reports[jobs] = report_files(work / "out");
        for (const std::string& line : log.lines())
            if (line.find("compare devel package between") != std::string::npos ||
                line.find("compare package between") != std::string::npos)
                pair_lines[jobs].push_back(line);
        // With five jobs the pairs log in whatever order they finish. Sorting drops that order and
        // leaves the set of lines, duplicates included.
        std::sort(pair_lines[jobs].begin(), pair_lines[jobs].end());
    }
    // Names some files that must exist, since two equally incomplete reports would pass the
    // comparisons that follow.
    for (const char* f : {"api_result/zlib-1.2.13-1.ov1.src.rpm.json", "api_result/kernel-5.10.0-1.ov1.src.rpm.csv",
                          "detail/libpq/libpq.json", "detail/zlib-devel/zlib-devel.json", "repo.json",
                          "all-api-result.json", "repo_env.json"})
        EXPECT_TRUE(reports["1"].count(f)) << f;
    EXPECT_EQ(keys(reports["1"]), keys(reports["5"]));
    // Indexing the second map with a missing name would insert an empty text; the key comparison
    // before the loop is what reports a missing or extra file by name.
    for (const auto& [name, text] : reports["1"]) EXPECT_EQ(text, reports["5"][name]) << name;
    EXPECT_EQ(pair_lines["1"].size(), 13u) << "4 header pairs and 9 package pairs";
    EXPECT_EQ(pair_lines["1"], pair_lines["5"]);
}

// With several jobs a library pair is compared while a header pair still is (its development
// package's download held until the library's is asked for); with one every header pair ends
// before the first package pair starts.
TEST(RepoRun, PackagePairsStartWhileHeaderPairsAreCompared) {
    for (const char* jobs : {"5", "1"}) {
        SCOPED_TRACE(jobs);
        const bool parallel = std::string(jobs) != "1";
        EnvVar v("TARNIXER_PAIR_JOBS", jobs);
        ServedPair pair;
        // Returns the first file of the target tree whose name starts with the given text, or an
        // empty path, which the assertions below turn into a clear failure.
        auto served = [&](const std::string& start) {
            for (auto& e : fs::recursive_directory_iterator(pair.dir / "t"))
                if (e.path().filename().string().starts_with(start)) return e.path();
            return fs::path();
        };
        const fs::path devel = served("zlib-devel-1.2.13-2"), library = served("libpq-15.6");
        ASSERT_FALSE(devel.empty());
        ASSERT_FALSE(library.empty());
        std::mutex mu;
        std::condition_variable cv;
        // Written by the download handlers and guarded by the mutex. The values are read without
        // it only after run_compare has returned.
        bool library_asked = false, waited_out = false;
        std::optional<bool> library_before_devel;  // at the development package's first download
        auto reply_with = [](const fs::path& file) {
            testsupport::HttpReply reply;
            reply.body = testsupport::read_file(file.string());
            return reply;
        };
        // A route for this single file, next to the folder route that serves the rest. It records
        // the request and wakes the development package's handler, which may be waiting at that
        // moment.
        pair.server.on("/t/" + fs::relative(library, pair.dir / "t").string(), [&](const testsupport::HttpRequest&) {
            std::lock_guard lk(mu);
            library_asked = true;
            cv.notify_all();
            return reply_with(library);
        });
        pair.server.on("/t/" + fs::relative(devel, pair.dir / "t").string(), [&](const testsupport::HttpRequest&) {
            std::unique_lock lk(mu);
            // Only the first download is held and recorded; a repeated request is answered at once
            // and leaves the recorded value alone.
            if (!library_before_devel) {
                // Only a bound on a broken run, which would never ask for the library meanwhile.
                if (parallel) waited_out = !cv.wait_for(lk, std::chrono::minutes(3), [&] { return library_asked; });
                library_before_devel = library_asked;
            }
            return reply_with(devel);
        });
        TempDir work;
        auto options = api_options(true);
        RepoCompare cmp(work / "out", pair.origin(work.path()), pair.target(work.path()), "x86_64", 2, 2, &options);
        EXPECT_EQ(cmp.run_compare(), 0);
        EXPECT_FALSE(waited_out) << "the library pair started only after the header pairs";
        ASSERT_TRUE(library_before_devel);
        // Expected true with five jobs and false with one, so the same recorded value checks both
        // the overlap and the strict sequence.
        EXPECT_EQ(*library_before_devel, parallel);
        EXPECT_TRUE(fs::exists(report_dirs(work / "out").at(0) + "/api_result/zlib-1.2.13-1.ov1.src.rpm.json"));
    }
}

// A header pair whose table cannot be written and a later package pair that fails: the header
// pair's failure is the run's and no row is written, as when the header pairs ran first; what
// the run wrote is taken back.
TEST(RepoRun, AFailedHeaderPairEndsTheRunBeforeAnyRowWhateverTheJobs) {
    std::map<std::string, std::string> failures;
    for (const char* jobs : {"1", "5"}) {
        SCOPED_TRACE(jobs);
        EnvVar v("TARNIXER_PAIR_JOBS", jobs);
        EnvVar local("in_local", "1");
        RecordingFactory factory;
        ServedPair pair;
        TempDir work;
        // The zlib table's name is taken by a folder; the kernel's, before it, is written.
        fs::create_directories(work / "out/api_result/zlib-1.2.13-1.ov1.src.rpm.json");
        // The file keeps the folder from being empty and makes it visible to tree(), which lists
        // regular files only. It also shows that cleaning up spares what was there before the run.
        testsupport::write_file(work / "out/api_result/zlib-1.2.13-1.ov1.src.rpm.json/taken", "");
        auto options = api_options(true);
        RepoCompare cmp(work / "out", pair.origin(work.path()), pair.target(work.path()), "x86_64", 2, 2, &options);
        for (auto& e : fs::recursive_directory_iterator(pair.dir.path()))
            if (e.path().filename().string().starts_with("httpd-2.4.58")) fs::remove(e.path());
        LogCapture log;
        try {
            cmp.run_compare();
            ADD_FAILURE() << "the run succeeded";
        } catch (const std::exception& e) {
            // Each pass has its own temporary folder and the message contains its path. Replacing
            // the path with a fixed word lets the messages of both job counts be compared after
            // the loop.
            failures[jobs] = tool::py_replace(e.what(), work.path(), "WORK");
        }
        EXPECT_NE(failures[jobs].find("zlib-1.2.13-1.ov1.src.rpm.json"), std::string::npos) << failures[jobs];
        // Summed over all recorded runs, so the check holds whether or not a sink had been created
        // before the failure.
        size_t rows = 0;
        for (const auto& run : g_runs) rows += run.rows.size();
        EXPECT_EQ(rows, 0u);
        // The kernel's table was written before the failure, so its absence here shows that the
        // run removed its own files from api_result and left the existing entry in place.
        EXPECT_EQ(tree(work / "out"), std::vector<std::string>{"api_result/zlib-1.2.13-1.ov1.src.rpm.json/taken"});
        EXPECT_TRUE(log.matching("scan arch").empty());
    }
    EXPECT_EQ(failures["1"], failures["5"]);
}

// A sink that writes rows as RecordingResults does and fails the row `fail_at` with a full disk.
class FailingResults : public RecordingResults {
public:
    FailingResults(Recorded* run, size_t fail_at) : RecordingResults(run), run_(run), fail_at_(fail_at) {}
    void parse_result(const PkgRecordArgs& record, result::ApiRecords& apidiffs) override {
        // Calls are counted from 0, so fail_at 2 fails the third row. The counter moves on even
        // then, and a further call would be recorded as usual. Exactly two recorded rows therefore
        // prove that the run passed no row after the failing one.
        if (calls_++ == fail_at_) throw tool::OSError(ENOSPC, run_->output_path + "/detail");
        RecordingResults::parse_result(record, apidiffs);
    }

private:
    // Kept a second time because the base class holds its pointer as a private member.
    Recorded* run_;
    size_t fail_at_;
    size_t calls_ = 0;
};

TEST(RepoRun, AReportRowThatCannotBeWrittenEndsTheRunAsWhenWrittenAfterAllPairs) {
    struct Case {
        const char* jobs;
        bool vanished_httpd;  // pair 6 fails too
    };
    for (const Case& c : {Case{"1", false}, Case{"4", false}, Case{"1", true}, Case{"4", true}}) {
        SCOPED_TRACE(std::string(c.jobs) + (c.vanished_httpd ? " with a failing pair" : ""));
        EnvVar v("TARNIXER_PAIR_JOBS", c.jobs);
        // Set up by hand because RecordingFactory always installs the plain sink. The same rule
        // applies: reserve before the first push, as the sink points into the vector.
        g_runs.clear();
        g_runs.reserve(4);
        mirrorcompare::set_repo_result_factory([](const std::string& out, const std::string& o, const std::string& t,
                                                  const std::string& a) {
            g_runs.push_back({out, o, t, a, {}, {}, std::nullopt});
            // Position 2 is the kernel-headers row, so kernel and kernel-devel are the rows that
            // get through.
            return std::make_unique<FailingResults>(&g_runs.back(), 2);
        });
        ServedPair pair;
        TempDir work;
        auto options = api_options(false);
        RepoCompare cmp(work / "out", pair.origin(work.path()), pair.target(work.path()), "x86_64", 2, 2, &options);
        // Removed after the constructor has read the metadata, so pair 6 fails on its download in
        // addition to the report row.
        if (c.vanished_httpd)
            for (auto& e : fs::recursive_directory_iterator(pair.dir.path()))
                if (e.path().filename().string().starts_with("httpd-2.4.58")) fs::remove(e.path());
        LogCapture log;
        std::string what;
        try {
            cmp.run_compare();
        } catch (const std::exception& e) {
            what = e.what();
        }
        // Done before the assertions, since a fatal one leaves the function and would otherwise
        // keep the failing sink installed for later tests.
        mirrorcompare::set_repo_result_factory(nullptr);
        ASSERT_EQ(g_runs.size(), 1u);
        // The rows before the one that failed are written, none after it, and no summary.
        std::vector<std::string> names;
        for (const auto& r : g_runs[0].rows) names.push_back(r.name);
        EXPECT_EQ(names, (std::vector<std::string>{"kernel", "kernel-devel"}));
        // Empty in all four cases: once a row could not be written, the run no longer hands its
        // failure to the sink, not even when a pair failed as well.
        EXPECT_FALSE(g_runs[0].run_error);
        if (c.vanished_httpd) {
            // The pair's failure is the run's; the report's is logged.
            EXPECT_NE(what.find("httpd"), std::string::npos) << what;
            EXPECT_EQ(log.matching("repo report of the failed run not written").size(), 1u);
        } else {
            EXPECT_NE(what.find("No space left on device"), std::string::npos) << what;
            EXPECT_TRUE(log.matching("repo report of the failed run not written").empty());
        }
        EXPECT_TRUE(log.matching("scan arch").empty());
    }
}

// The package sizes that order the pairs come from the primary data: each is its file's size.
TEST(RepoRun, PackagesCarryTheirFileSizesFromTheMetadata) {
    ServedPair pair;
    TempDir work;
    auto origin = pair.origin(work.path());
    origin->pre("x86_64");
    const std::string prefix = pair.server.url("/o/");
    size_t seen = 0;
    for (int level = 0; level <= 3; ++level)
        for (const auto& [name, rpm] : origin->level_bin_rpms(level)) {
            ASSERT_TRUE(rpm->uri().starts_with(prefix)) << rpm->uri();
            // The part of the URL after /o/ is also the path below the served folder, so the
            // listed size can be checked against the very file a download would return.
            const fs::path file = fs::path(pair.dir / "o") / rpm->uri().substr(prefix.size());
            EXPECT_EQ(rpm->package_size, fs::file_size(file)) << name;
            ++seen;
        }
    // Guards against empty maps, with which the loops would check nothing and still pass.
    EXPECT_GT(seen, 3u);
    origin->repo_post();
}

// With several jobs rows are written while later pairs are still compared; with one the run is
// the sequential one, every pair compared before the first row is written.
TEST(RepoRun, RowsAreWrittenWhileLaterPairsAreStillCompared) {
    for (const char* jobs : {"4", "1"}) {
        SCOPED_TRACE(jobs);
        const bool parallel = std::string(jobs) != "1";
        EnvVar v("TARNIXER_PAIR_JOBS", jobs);
        std::mutex mu;
        std::condition_variable cv;
        // Shared between the sink's callback and the download handler, both of which take the
        // mutex.
        size_t rows_written = 0;
        std::optional<size_t> rows_at_download;  // when the libpq pair's target package was asked for
        g_runs.clear();
        g_runs.reserve(4);
        // Runs the callback after the base class has stored the row, so whoever is woken by the
        // count finds that row already recorded.
        struct Counting : RecordingResults {
            Counting(Recorded* run, std::function<void()> on_row) : RecordingResults(run), on_row_(std::move(on_row)) {}
            void parse_result(const PkgRecordArgs& record, result::ApiRecords& apidiffs) override {
                RecordingResults::parse_result(record, apidiffs);
                on_row_();
            }
            std::function<void()> on_row_;
        };
        auto count = [&] {
            std::lock_guard lk(mu);
            ++rows_written;
            cv.notify_all();
        };
        // The lambda captures locals of this loop pass by reference, so it must be uninstalled
        // before the pass ends.
        mirrorcompare::set_repo_result_factory([&](const std::string& out, const std::string& o, const std::string& t,
                                                   const std::string& a) {
            g_runs.push_back({out, o, t, a, {}, {}, std::nullopt});
            return std::make_unique<Counting>(&g_runs.back(), count);
        });
        ServedPair pair;
        std::string libpq;
        for (auto& e : fs::recursive_directory_iterator(pair.dir / "t"))
            if (e.path().filename().string().starts_with("libpq-15.6")) libpq = e.path().string();
        ASSERT_FALSE(libpq.empty());
        bool waited_out = false;
        const std::string route = "/t/" + fs::relative(libpq, pair.dir / "t").string();
        pair.server.on(route, [&](const testsupport::HttpRequest&) {
            std::unique_lock lk(mu);
            // In parallel the first row's record releases the download: written only after every
            // comparison, it would never come. Only a bound on a broken run: the test fails then
            // instead of hanging.
            if (parallel) waited_out = !cv.wait_for(lk, std::chrono::minutes(3), [&] { return rows_written > 0; });
            // Keeps the count of the first request, so a repeated download cannot replace it with
            // a later, higher number.
            if (!rows_at_download) rows_at_download = rows_written;
            testsupport::HttpReply reply;
            reply.body = testsupport::read_file(libpq);
            return reply;
        });
        TempDir work;
        auto options = api_options(false);
        RepoCompare cmp(work / "out", pair.origin(work.path()), pair.target(work.path()), "x86_64", 2, 2, &options);
        EXPECT_EQ(cmp.run_compare(), 0);
        mirrorcompare::set_repo_result_factory(nullptr);
        EXPECT_FALSE(waited_out) << "the first row was written only after the last comparison";
        ASSERT_TRUE(rows_at_download);
        // More than 0 proves that a row was written while the libpq pair was still open. With one
        // job the count must be exactly 0, as rows follow only after all nine pairs.
        if (parallel)
            EXPECT_GT(*rows_at_download, 0u);
        else
            EXPECT_EQ(*rows_at_download, 0u) << "one job wrote a row before the last comparisons";
        ASSERT_EQ(g_runs.size(), 1u);
        ASSERT_EQ(g_runs[0].rows.size(), 9u);
        EXPECT_EQ(g_runs[0].rows[7].name, "libpq");
        EXPECT_TRUE(g_runs[0].rows[7].raw_data.contains("ifacediff")) << "libpq compared as usual";
    }
}

// A repository whose package maps cannot be read: the run fails before any pair is made.
class BrokenLevels : public Repo {
public:
    BrokenLevels() : Repo("/nonexistent", "http://broken/", 2, "origin_repo") {}
    // Returns the architecture without touching the network, so the RepoCompare constructor
    // succeeds and the failure comes from level_bin_rpms during run_compare.
    std::string pre(const std::string&) override { return "x86_64"; }
    const PkgMap& level_bin_rpms(int) const override { throw tool::OSError(EIO, "levels"); }
};

TEST(RepoRun, FailureBeforeAnyPairLeavesNoReportFolder) {
    RecordingFactory factory;
    TempDir work;
    // Made by the test because report_dirs throws on a missing folder, and the check below has to
    // find it present and empty.
    fs::create_directories(work / "out");
    RepoCompare cmp(work / "out", std::make_shared<BrokenLevels>(), std::make_shared<BrokenLevels>(), "x86_64");
    EXPECT_THROW(cmp.run_compare(), tool::OSError);
    EXPECT_TRUE(report_dirs(work / "out").empty());
    // A folder the run did not make stays, empty or not.
    EnvVar local("in_local", "1");
    // The same object is run a second time, now with the report going into the output folder
    // itself. Cleaning up after the failure must not delete that folder, as it existed before the
    // run.
    EXPECT_THROW(cmp.run_compare(), tool::OSError);
    EXPECT_TRUE(fs::is_directory(work / "out"));
}

namespace {

// Skips the real preparation, so its package maps stay empty and nothing is fetched from the URL.
class EmptyRepo : public Repo {
public:
    EmptyRepo() : Repo("/nonexistent", "http://empty/", 2, "origin_repo") {}
    std::string pre(const std::string&) override { return "x86_64"; }
};

}  // namespace

TEST(RepoRun, NoPairsAndNoKernelHeaders) {
    RecordingFactory factory;
    TempDir work;
    RepoCompare cmp(work / "out", std::make_shared<EmptyRepo>(), std::make_shared<EmptyRepo>(), "x86_64");
    ASSERT_EQ(cmp.run_compare(), 0);
    std::string report = report_dirs(work / "out").at(0);
    EXPECT_EQ(tool::json_load_file(report + "/repo.json"), tool::Json::array());
    // Fixes the values for missing input: an empty list for the groups, false for the kernel
    // options and an empty object for the kABI result. Each has a different type, which a reader
    // of the file has to expect.
    EXPECT_EQ(tool::json_dumps(tool::json_load_file(report + "/repo_env.json")),
              R"({"group_comp_data": [], "sysctl_comp_data": false, "kabi_comp_data": {}})");
    EXPECT_FALSE(fs::exists(report + "/api_result"));
}

// What a repository's pre raises passes out of the constructor unchanged.
TEST(RepoRun, MissingArchitectureMetadataPropagates) {
    ServedPair pair;
    TempDir work;
    // The fixture has no metadata for this architecture. Construction alone has to fail, with
    // 1012, the same code a vanished package gives in FailingPairsRaiseTheFirstAfterAllReported.
    testsupport::expect_error<tool::BaseCustomException>(
        [&] { RepoCompare cmp(work / "out", pair.origin(work.path()), pair.target(work.path()), "aarch64"); },
        [&](const tool::BaseCustomException& e) { EXPECT_EQ(e.code.str(), "1012") << e.what(); },
        "aarch64 metadata does not exist");
}

TEST(RepoRun, RepositoryReportThroughRepoData) {
    // No recording factory is installed here, so the rows pass through the regular result writer
    // and the HTML and detail files are really produced.
    ServedPair pair;
    TempDir work;
    auto options = api_options(true);
    RepoCompare cmp(work / "out", pair.origin(work.path()), pair.target(work.path()), "x86_64", 2, 2, &options);
    ASSERT_EQ(cmp.run_compare(), 0);
    const std::string report = report_dirs(work / "out").at(0);
    // Detail reports of shared and one-sided packages, the repository report and its archive.
    for (const char* name : {"kernel-devel", "zlib", "curl", "nginx", "libpq"})
        for (const char* ext : {".json", ".html"})
            EXPECT_TRUE(fs::exists(report + "/detail/" + name + "/" + name + ext)) << name << ext;
    for (const char* f : {"repo.json", "repo.html", "all-api-result.json", "all-api-result.csv", "repo_env.json"})
        EXPECT_TRUE(fs::exists(report + "/" + f)) << f;
    EXPECT_TRUE(fs::exists(report + "/" + fs::path(report).filename().string() + ".zip"));
}

// The kernel's configuration file is read from the package only: here it is a link out of the
// unpacked tree to a file of the "host".
TEST(RepoSide, KernelConfigurationLinkedOutOfThePackageIsNotRead) {
    testsupport::HttpServer server;
    server.on_folder("/k/", testsupport::served_repo("kernlink"));
    TempDir work;
    // The target of the link holds a valid option. Were the link followed, CONFIG_HOST would
    // appear in the configuration and the last check would fail.
    testsupport::write_file(work / "origin/host-config", "CONFIG_HOST=y\n");
    auto repo = std::make_shared<Repo>(work / "origin", server.url("/k"), 2, "origin_repo", "");
    EXPECT_EQ(repo->pre("x86_64"), "x86_64");
    EXPECT_EQ(keys(repo->kernel_bin_rpms), std::vector<std::string>{"kernel"});
    // The version is still read, so the empty configuration below comes from the refused link and
    // not from a kernel package that was never found.
    EXPECT_EQ(repo->kernel_ver, "5.10.0-1.ov1");
    EXPECT_TRUE(repo->kernel_configuration.empty());
}
