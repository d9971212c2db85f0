// The `data` sub-command end to end: the built tarnixer over two releases of one source package
// with their debug repositories, under a system root of its own. Which files each task makes,
// the printed lines, the run's log, option failures, Ctrl+C during the walk and before the pool,
// and failures between a store's ready and its close ending with status 1, never a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ovdata/database.hpp"
#include "ovdata/ovdata.hpp"
#include "ovdata/pkgreader.hpp"
#include "rpmbytes.hpp"
#include "store_support.hpp"
#include "support/fixtures.hpp"
#include "support/openfds.hpp"
#include "support/scripted_worker.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/fs/dirs.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using storetest::rows_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using tool::Json;
using Strings = std::vector<std::string>;

const Strings kPrinted = {"config loading...", "config loaded...", "global option initializing...",
                          "global option initialized", "log initializing..."};

std::string lines_of(const Strings& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

/// Two releases from fixture repositories ("ovabi": the source package "abiwork"), version 1.0
/// the source and 2.0 the target: binary and debug packages of each side in directories of their
/// own, plus a system root, a log, a temporary and an output directory.
struct Releases {
    TempDir dir{"ovdatarun"};
    std::string root = dir / "root";
    std::string log_dir = dir / "log";
    std::string tmp_dir = dir / "tmp";
    std::string out = dir / "out";

    explicit Releases(const Strings& fixtures = {"ovabi"}) {
        for (const char* d : {"/tmp", "/etc"}) fs::create_directories(root + d);
        for (const std::string& fixture : fixtures)
            for (const std::string& rpm : testsupport::fixture_rpms(fixture)) {
                const std::string file = tool::ospath::basename(rpm);
                const std::string side = file.find("-1.0-") != std::string::npos ? "ova" : "ovb";
                const bool debug = file.find("-debuginfo-") != std::string::npos;
                const std::string target = dir / (side + (debug ? "-debug/" : "/") + file);
                fs::create_directories(tool::ospath::dirname(target));
                fs::create_symlink(rpm, target);
            }
    }
    std::string repo(const std::string& side) const { return dir / side; }

    /// A configuration naming everything; `extra` lines are added to (and win over) the section.
    std::string config(const Strings& extra = {}, const std::string& name = "ovdata.conf") const {
        std::string text = "[global]\nsrc-os-name = ova\ndst-os-name = ovb\nsrc-repo = " + repo("ova") +
                           "\ndst-repo = " + repo("ovb") + "\nsrc-debug-repo = " + repo("ova-debug") +
                           "\ndst-debug-repo = " + repo("ovb-debug") + "\narch = x86_64\nlog-dir = " + log_dir +
                           "\nthread-pool-size = 3\ntmp-dir = " + tmp_dir + "\noutput = " + out + "\ntask = all\n";
        for (const auto& line : extra) {
            const std::string key = line.substr(0, line.find(" ="));
            size_t at = text.find("\n" + key + " =");
            if (at != std::string::npos) text.erase(at + 1, text.find('\n', at + 1) - at);
            text += line + "\n";
        }
        const std::string path = dir / name;
        write_file(path, text);
        return path;
    }

    tool::EnvList env(const tool::EnvList& extra = {}) const {
        tool::EnvList e = {{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", root}};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    /// tarnixer under `timeout`: a hang shows as 124.
    tool::ProcessResult run(const Strings& args, const tool::EnvList& extra = {}) const {
        Strings cmd = {"timeout", "-s", "KILL", "300", TARNIXER_PROGRAM, "data"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        return tool::run_process(cmd, {.env = env(extra)});
    }

    Strings log_files() const {
        Strings names;
        if (fs::is_directory(log_dir))
            for (const auto& e : fs::directory_iterator(log_dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    /// The one log file of the runs so far.
    std::string log_file() const {
        const Strings names = log_files();
        EXPECT_EQ(names.size(), 1u) << testing::PrintToString(names);
        return names.empty() ? std::string() : tool::ospath::join(log_dir, names.front());
    }
    /// The messages of the log's records, continuation lines joined to their record.
    Strings messages() const { return messages(log_file()); }
    static Strings messages(const std::string& file) {
        if (file.empty()) return {};
        return testsupport::log_messages(read_file(file));
    }

    /// Regular files below the output directory, relative to it, sorted.
    Strings outputs() const {
        Strings files;
        if (!fs::exists(out)) return files;
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (!e.is_directory()) files.push_back(fs::relative(e.path(), out).string());
        std::sort(files.begin(), files.end());
        return files;
    }
};

const Strings kRepodataFiles = {"ova/x86_64/filelists/filelists.sqlite", "ova/x86_64/primary/primary.sqlite",
                                "ovb/x86_64/filelists/filelists.sqlite", "ovb/x86_64/primary/primary.sqlite"};
const Strings kAbiFiles = {"ova-ovb/x86_64/ova-ovb.sqlite", "ova-ovb/x86_64/ova.sqlite", "ova-ovb/x86_64/ovb.sqlite"};

const Strings kStart = {"initialize thread pool doing...", "initialize thread pool done",
                        "initialize repo manager doing...", "initialize repo manager done"};
const Strings kRepodataPhase = {"initialize repodata database doing...",
                                "initialize repodata database done",
                                "repo manager's work for repodata doing...",
                                "repo manager's work for repodata done",
                                "close repodata database doing...",
                                "close repodata database done",
                                "repodata finished"};
const Strings kAbiPhase = {"initialize ABI database doing...",
                           "initialize ABI database done",
                           "repo manager's work doing...",
                           "repo manager's work done",
                           "close ABI database doing...",
                           "close ABI database done",
                           " ABI finished"};

bool is_driver_message(const std::string& m) {
    for (const Strings* set : {&kStart, &kRepodataPhase, &kAbiPhase, &kPrinted})
        if (std::find(set->begin(), set->end(), m) != set->end()) return true;
    return m.starts_with("log file path: ") || m.starts_with("received Ctrl+C");
}

Strings driver_messages(const Strings& messages) {
    Strings out;
    for (const auto& m : messages)
        if (is_driver_message(m)) out.push_back(m);
    return out;
}

bool has(const Strings& messages, const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
}

int64_t count_of(const std::string& db, const std::string& table) {
    return rows_of(db, "SELECT count(*) FROM " + table)[0][0].get<int64_t>();
}

// ---- Whole runs -------------------------------------------------------------------------------------

TEST(DataRun, EachTaskMakesItsFilesOnlyAndLogsItsSteps) {
    struct Case {
        const char* task;
        Strings files;
        Strings phases;
    };
    Strings all_files = kRepodataFiles;
    all_files.insert(all_files.end(), kAbiFiles.begin(), kAbiFiles.end());
    std::sort(all_files.begin(), all_files.end());
    Strings both = kRepodataPhase;
    both.insert(both.end(), kAbiPhase.begin(), kAbiPhase.end());
    const Case cases[] = {{"repodata", kRepodataFiles, kRepodataPhase},
                          {"abi", kAbiFiles, kAbiPhase},
                          {"all", all_files, both}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task);
        Releases r;
        const time_t before = ::time(nullptr);
        auto run = r.run({"-f", r.config({std::string("task = ") + c.task})});
        const time_t after = ::time(nullptr);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out, lines_of(kPrinted));
        EXPECT_EQ(r.outputs(), c.files);

        // ovdata_<local start time>.log, the time within the run.
        const std::string log_file = r.log_file();
        const std::string name = tool::ospath::basename(log_file);
        struct tm tm {};
        const char* end = ::strptime(name.c_str(), "ovdata_%Y-%m-%d_%H-%M-%S.log", &tm);
        ASSERT_TRUE(end && *end == '\0') << name;
        tm.tm_isdst = -1;
        const time_t started = ::mktime(&tm);
        EXPECT_GE(started, before);
        EXPECT_LE(started, after);
        char again[64];
        std::strftime(again, sizeof again, "ovdata_%Y-%m-%d_%H-%M-%S.log", &tm);
        EXPECT_EQ(name, again);

        Strings expected = kStart;
        expected.insert(expected.end(), c.phases.begin(), c.phases.end());
        expected.push_back("log file path: " + log_file);
        const Strings messages = r.messages();
        EXPECT_EQ(driver_messages(messages), expected);
        EXPECT_EQ(messages.back(), "log file path: " + log_file);

        if (std::string(c.task) != "abi") {
            for (const char* side : {"ova", "ovb"}) {
                const int64_t rpms = static_cast<int64_t>(tool::fs::list_dir(r.repo(side)).size());
                EXPECT_EQ(count_of(r.out + "/" + side + "/x86_64/primary/primary.sqlite", "packages"), rpms) << side;
                EXPECT_EQ(count_of(r.out + "/" + side + "/x86_64/filelists/filelists.sqlite", "packages"), rpms)
                    << side;
            }
        }
        if (std::string(c.task) != "repodata") {
            EXPECT_EQ(count_of(r.out + "/ova-ovb/x86_64/ova.sqlite", "so_id"), 3);
            EXPECT_EQ(count_of(r.out + "/ova-ovb/x86_64/ovb.sqlite", "so_id"), 3);
            EXPECT_EQ(count_of(r.out + "/ova-ovb/x86_64/ova-ovb.sqlite", "so_diff"), 3);
        }
    }
}

TEST(DataRun, ASecondAbiRunAppendsToTheFiles) {
    Releases r;
    const std::string config = r.config({"task = abi"});
    ASSERT_EQ(r.run({"-f", config}).status, 0);
    auto second = r.run({"-f", config});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(r.outputs(), kAbiFiles);
    for (const char* side : {"ova", "ovb"})
        EXPECT_EQ(rows_of(r.out + "/ova-ovb/x86_64/" + side + ".sqlite",
                          "SELECT min(so_id), max(so_id), count(*) FROM so_id"),
                  Json::parse("[[1, 6, 6]]"))
            << side;
    EXPECT_EQ(rows_of(r.out + "/ova-ovb/x86_64/ova-ovb.sqlite", "SELECT count(DISTINCT so_diff_id) FROM so_diff"),
              Json::parse("[[6]]"));
    // Two runs in one second share a log file; each run ends with its path.
    size_t ends = 0;
    for (const std::string& name : r.log_files()) {
        const std::string file = tool::ospath::join(r.log_dir, name);
        const Strings messages = Releases::messages(file);
        for (const auto& m : messages) ends += m.starts_with("log file path: ");
        EXPECT_EQ(messages.back(), "log file path: " + file);
    }
    EXPECT_EQ(ends, 2u);
}

TEST(DataRun, CommandLineAloneAndTheDefaultConfigurationFile) {
    // No -f value (an empty one counts as none): /etc/ovdata.conf below the system root.
    Releases r;
    fs::rename(r.config({"task = repodata", "thread-pool-size = 2"}), r.root + "/etc/ovdata.conf");
    auto run = r.run({"-f", ""});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(r.outputs(), kRepodataFiles);

    // Everything on the command line, no configuration file at all.
    Releases c;
    auto alone = c.run({"--src-os-name", "ova",         "--dst-os-name", "ovb",    "--src-repo",         c.repo("ova"),
                        "--dst-repo",    c.repo("ovb"), "--arch",        "x86_64", "--log-dir",          c.log_dir,
                        "--tmp-dir",     c.tmp_dir,     "--output-dir",  c.out,    "--thread-pool-size", "2",
                        "--task",        "repodata",    "--log-level",   "INFO"});
    ASSERT_EQ(alone.status, 0) << alone.out << alone.err;
    EXPECT_EQ(alone.out, lines_of(kPrinted));
    EXPECT_EQ(c.outputs(), kRepodataFiles);
    EXPECT_EQ(c.messages().back(), "log file path: " + c.log_file());
}

// ---- Option failures --------------------------------------------------------------------------------

TEST(DataRun, OptionFailuresEndWithOneAndMakeNoDatabase) {
    struct Case {
        const char* name;
        Strings config;  // lines over the full configuration
        Strings args;    // after -f
        size_t printed;  // lines of kPrinted before the error
        std::string error;
        bool log;  // whether the log file exists
    };
    const Case cases[] = {
        // clang-format off
        {"file arch sw_64, good one on the command line", {"arch = sw_64"}, {"--arch", "x86_64"}, 3,
         "option: invalid value for option 'arch', it should be one of ['x86_64', 'aarch64', 'loongarch64']", false},
        {"task in another case", {}, {"--task", "ABI"}, 3,
         "option: invalid value for option 'task', it should be one of ['all','abi','repodata']", false},
        // clang-format on
        {"no log directory", {"log-dir ="}, {}, 5, "option: missing value for option 'log-dir'", false},
        // clang-format off
        {"pool of one", {}, {"--thread-pool-size", "1"}, 5,
         "option: invalid value for option 'thread-pool-size', it should be at least 2", true},
        {"equal release names", {}, {"--dst-os-name", "ova"}, 5,
         "option: invalid value for option 'dst-os-name', it should differ from 'src-os-name'", true},
        {"no output directory (abi)", {"output =", "task = abi"}, {}, 5, "option: missing value for option 'output'",
         // clang-format on
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Releases r;
        Strings args = {"-f", r.config(c.config)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = r.run(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, lines_of(Strings(kPrinted.begin(), kPrinted.begin() + c.printed)) + c.error + "\n");
        EXPECT_EQ(r.log_files().size(), c.log ? 1u : 0u);
        if (c.log) {
            const Strings messages = r.messages();
            EXPECT_FALSE(has(messages, "initialize repodata database doing...")) << testing::PrintToString(messages);
            EXPECT_FALSE(has(messages, "initialize ABI database doing..."));
        }
        EXPECT_EQ(r.outputs(), Strings{});
    }
}

// ---- Failures after a store is ready ----------------------------------------------------------------

TEST(DataRun, ReleaseFoldersThatAreMissingOrNoFoldersAreRefusedBeforeAnyDatabase) {
    struct Case {
        const char* key;
        const char* kind;  // "missing", "file" or "empty"
    };
    const Case cases[] = {{"src-repo", "missing"}, {"src-repo", "file"}, {"src-repo", "empty"},
                          {"dst-repo", "missing"}, {"dst-repo", "file"}, {"dst-repo", "empty"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.kind);
        Releases r;
        const std::string folder = r.dir / (std::string(c.kind) + "-release");
        if (std::string(c.kind) == "file") write_file(folder, "plain");
        if (std::string(c.kind) == "empty") fs::create_directories(folder);
        auto run = r.run({"-f", r.config({std::string(c.key) + " = " + folder})});
        if (std::string(c.kind) == "empty") {
            // An empty release: collected as today, its databases without packages.
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            Strings all_files = kRepodataFiles;
            all_files.insert(all_files.end(), kAbiFiles.begin(), kAbiFiles.end());
            std::sort(all_files.begin(), all_files.end());
            EXPECT_EQ(r.outputs(), all_files);
            const std::string side = std::string(c.key) == "src-repo" ? "ova" : "ovb";
            EXPECT_EQ(count_of(r.out + "/" + side + "/x86_64/primary/primary.sqlite", "packages"), 0);
            EXPECT_EQ(count_of(r.out + "/ova-ovb/x86_64/ova-ovb.sqlite", "so_diff"), 0);
            continue;
        }
        const std::string why = std::string(c.kind) == "missing" ? " does not exist" : " is not a folder";
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, lines_of(kPrinted) + "option: invalid value for option '" + c.key + "', '" + folder + "'" +
                               why + "\n");
        const Strings messages = r.messages();
        EXPECT_FALSE(has(messages, "initialize repodata database doing...")) << testing::PrintToString(messages);
        EXPECT_EQ(r.outputs(), Strings{});
    }
    // Debug folders may be absent.
    Releases r;
    auto run = r.run({"-f", r.config({"src-debug-repo = " + r.dir / "nowhere", "task = abi"})});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// ---- Failures after a store is ready ----------------------------------------------------------------

TEST(DataRun, FailuresAfterReadyCloseTheStoreAndEndWithOne) {
    struct Case {
        const char* name;
        const char* task;
        std::string line;   // the failure line's start: loader, package file, step
        std::string error;  // the reader's own text in it
        const char* done;   // the phase's line after the walk, never reached
        std::string bytes = "no package here";
    };
    // Three files, the base names' entry claiming 150,995,182.
    std::string claiming = rpmbytes::files_below_one_directory("broken", "/usr/share/broken/", 3);
    const std::string basenames = rpmbytes::be32(1117) + rpmbytes::be32(ovdata::RPM_STRING_ARRAY_TYPE);
    claiming.replace(claiming.find(basenames, 96) + basenames.size() + 4, 4, rpmbytes::be32(150995182));
    const Case cases[] = {
        {"repodata, no RPM", "repodata", "_make_hdr_list failed for package broken-1.0-1.ov1.x86_64.rpm in get_hdr: ",
         "reached end of file without finding magic char", "repo manager's work for repodata done"},
        {"abi, no RPM", "abi", "_make_repo_dict failed for package broken-1.0-1.ov1.x86_64.rpm in RpmObj: ",
         "error reading package header", "repo manager's work done"},
        {"repodata, a claim of too many files", "repodata",
         "_make_hdr_list failed for package broken-1.0-1.ov1.x86_64.rpm in get_hdr: ",
         "RPMError: bad header: 150995182 files, more than 16777216", "repo manager's work for repodata done",
         claiming},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Releases r;
        write_file(r.repo("ova") + "/broken-1.0-1.ov1.x86_64.rpm", c.bytes);
        auto run = r.run({"-f", r.config({std::string("task = ") + c.task})});
        EXPECT_EQ(run.status, 1) << run.err;
        ASSERT_TRUE(run.out.starts_with(lines_of(kPrinted))) << run.out;
        // One line names the damaged file and the step, on standard output and in the log.
        std::string line = run.out.substr(lines_of(kPrinted).size());
        ASSERT_TRUE(line.ends_with("\n")) << line;
        line.pop_back();
        EXPECT_TRUE(line.starts_with(c.line)) << line;
        EXPECT_NE(line.find(c.error), std::string::npos) << line;
        const Strings messages = r.messages();
        EXPECT_TRUE(has(messages, line)) << testing::PrintToString(messages);
        EXPECT_FALSE(has(messages, c.done));
        // The guard closed the store: its writer ended and reported.
        EXPECT_TRUE(has(messages, "database task is stoped:database task over, saved:0"))
            << testing::PrintToString(messages);
        // The log's last line names it, and so does the terminal's.
        EXPECT_EQ(messages.back(), "log file path: " + r.log_file());
        EXPECT_TRUE(run.err.ends_with("\nlog file path: " + r.log_file() + "\n")) << run.err;
    }
}

TEST(DataRun, UnreadableDebugInformationIsComparedByTheSymbolTables) {
    // altdebug 2.0's debug file refers to an alternate debug file no package ships. abidiff
    // without debug information: 2 removed and 1 added function symbols, 1 removed and 1 added
    // variable symbol.
    Releases r({"abialtdebug"});
    auto run = r.run({"-f", r.config({"task = abi"})});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(rows_of(r.out + "/ova-ovb/x86_64/ova-ovb.sqlite",
                      "SELECT change_type, count(*) FROM so_diff GROUP BY change_type ORDER BY change_type"),
              Json::parse(R"([["added_func", 1], ["added_var", 1], ["removed_func", 2], ["removed_var", 1]])"));
    Strings warnings;
    for (const auto& m : r.messages())
        if (m.starts_with("liovabidiff ")) warnings.push_back(m);
    ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0], "liovabidiff warning: compared without debug information: " + r.tmp_dir +
                               "/altdebug/ovb/usr/lib64/libaltdebug.so.1: could not find alternate debug info");
}

TEST(DataRun, AnUnloadableLibraryEndsTheStartWithOne) {
    Releases r;
    auto run = r.run({"-f", r.config()}, {{"TARNIXER_VIDADIZURUVU", r.dir / "missing/libvidadizuruvu.so.0"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("OSError: "), std::string::npos) << run.err;
    EXPECT_EQ(r.outputs(), Strings{});
}

TEST(DataDriverDeathTest, HandlerLoadFailureWithTheRepodataStoreReady) {
    // In a process that has not bound the library yet: the store is ready when the work item's
    // module fails to load; the store is closed and the load error reaches the caller.
    // Forked as it is: the child writes below this process's directories.
    GTEST_FLAG_SET(death_test_style, "fast");
    Releases r;
    const std::string config = r.config({"task = all"});
    EXPECT_EXIT(
        {
            ::alarm(120);  // a waiting writer would end this child by SIGALRM, not by status 1
            ::setenv("TARNIXER_VIDADIZURUVU", (r.dir / "missing/libvidadizuruvu.so.0").c_str(), 1);
            try {
                ovdata::data(Json{{"config_file", config}});
            } catch (const std::exception& e) {
                fprintf(stderr, "caught: %s\n", e.what());
                _exit(1);
            }
            _exit(0);
        },
        testing::ExitedWithCode(1), "caught: .*missing/libvidadizuruvu.so.0");
    const Strings messages = r.messages();
    EXPECT_TRUE(has(messages, "initialize repodata database done"));
    EXPECT_TRUE(has(messages, "database task is stoped:database task over, saved:0"))
        << testing::PrintToString(messages);
    EXPECT_FALSE(has(messages, "repo manager's work for repodata done"));
    EXPECT_FALSE(has(messages, "initialize ABI database doing..."));
    EXPECT_EQ(r.outputs(), kRepodataFiles);
}

// ---- Ctrl+C -----------------------------------------------------------------------------------------

/// tarnixer started with SIGINT at its default, standard output and error into files.
class Started {
public:
    Started(const Releases& r, const Strings& args, const tool::EnvList& extra = {})
        : out_(r.dir / "stdout"), err_(r.dir / "stderr") {
        Strings argv = {TARNIXER_PROGRAM, "data"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<std::string> envs;
        for (const auto& [k, v] : r.env(extra)) envs.push_back(k + "=" + v);
        std::vector<char*> cenv;
        for (auto& e : envs) cenv.push_back(e.data());
        cenv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int rc = posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) pid_ = -1;
    }
    ~Started() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    std::string out() const { return fs::exists(out_) ? read_file(out_) : std::string(); }
    std::string err() const { return fs::exists(err_) ? read_file(err_) : std::string(); }

    /// Waits until `ready` holds (false after 120 s or when the child has ended).
    template <class Ready>
    bool wait_until(Ready ready) {
        for (int i = 0; i < 1200; ++i) {
            if (ready()) return true;
            if (poll()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void interrupt() const { ::kill(pid_, SIGINT); }
    bool waits_on_fifo() const { return testsupport::waits_in_fifo_open(pid_); }
    /// The exit status, the negative signal number, or 124 when it has not ended within 60 s.
    int finish() {
        for (int i = 0; i < 600 && !poll(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return status_ ? *status_ : 124;
    }

private:
    bool poll() {
        if (status_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return true;
    }
    std::string out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A FIFO named like an RPM in a release folder (another user's, say) once held the walk until a
// writer came; the package reader opens only regular files, so the walk ends at once on it with
// the reader's error naming it, and a Ctrl+C sent meanwhile finds nothing held.
TEST(DataRun, AFifoNamedLikeAPackageEndsTheWalkAtOnce) {
    struct Case {
        const char* task;
        const char* walking;  // logged right before the walk
        const char* side;     // where the FIFO lies
        const char* failed;   // the work that names it
        Strings not_logged;
    };
    const Case cases[] = {
        {"repodata",
         "repo manager's work for repodata doing...",
         "ova",
         "_make_hdr_list failed for package held-1.0-1.ov1.x86_64.rpm in get_hdr: OSError: [Errno 22] Invalid "
         "argument: '",
         {"repo manager's work for repodata done", "repodata finished"}},
        {"abi",
         "repo manager's work doing...",
         "ovb-debug",
         "_make_repo_dict failed for package held-1.0-1.ov1.x86_64.rpm in RpmObj: OSError: [Errno 22] Invalid "
         "argument: '",
         {"repo manager's work done", " ABI finished"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task);
        Releases r;
        const std::string held = r.repo(c.side) + "/held-1.0-1.ov1.x86_64.rpm";
        ASSERT_EQ(::mkfifo(held.c_str(), 0644), 0);
        Started p(r, {"-f", r.config({std::string("task = ") + c.task})});
        ASSERT_TRUE(p.started());
        // A run that waits on the FIFO is ended by Ctrl+C and fails the checks below.
        if (p.wait_until([&] { return p.waits_on_fifo(); })) p.interrupt();
        EXPECT_EQ(p.finish(), 1) << p.err();
        const Strings messages = r.messages();
        EXPECT_TRUE(has(messages, c.walking)) << ::testing::PrintToString(messages);
        EXPECT_TRUE(has(messages, c.failed + held + "'")) << ::testing::PrintToString(messages);
        EXPECT_FALSE(has(messages, "received Ctrl+C, ready to exit...")) << ::testing::PrintToString(messages);
        for (const auto& m : c.not_logged) EXPECT_FALSE(has(messages, m)) << m;
    }
}

TEST(DataRun, CtrlCBeforeThePoolEndsTheProcessTheDefaultWay) {
    // A configuration file that is a FIFO holds the run at step 2, before any reaction exists.
    Releases r;
    const std::string config = r.dir / "config.fifo";
    ASSERT_EQ(::mkfifo(config.c_str(), 0644), 0);
    Started p(r, {"-f", config});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_until([&] { return p.out() == "config loading...\n" && p.waits_on_fifo(); }))
        << p.out() << p.err();
    p.interrupt();
    EXPECT_EQ(p.finish(), -SIGINT);
    EXPECT_EQ(p.out(), "config loading...\n");
    EXPECT_EQ(r.log_files(), Strings{});
}

// ---- Database files after an early end --------------------------------------------------------------

/// A copy of the ABI-difference library beside a scripted worker: the pair of "abiwork" gets one
/// removed function at once; the pair of "altdebug" waits until abiwork's record is stored, then
/// (FAKE_MODE) answers an entry of one value, which fails its work item, or holds the run.
class ScriptedLibrary {
public:
    explicit ScriptedLibrary(const Releases& r) : pid_file_(r.dir / "worker.pid") {
        testsupport::scripted_library(
            dir_.path(), VIDADIZURUVU_LIBRARY, SCRIPTED_WORKER,
            "#!/bin/sh\n"
            "case \"$3\" in\n"
            "  *libaltdebug*) ;;\n"
            "  *) printf '{\"retcode\": 0, \"retmsg\": \"\", \"rettotal\": [1, 0, 0, 0, 0, 0], \"retdata\": "
            "[[\"removed_func\", \"work.c\", \"work_gone\", \"int work_gone(int)\", \"\", \"removed\"]]}'\n"
            "     exit 0 ;;\n"
            "esac\n"
            "i=0\n"
            "until grep -q 'database written \\[1\\]: abiwork' \"$FAKE_LOG_DIR\"/*.log 2>/dev/null; do\n"
            "  i=$((i + 1)); [ $i -gt 1200 ] && exit 5; sleep 0.1\n"
            "done\n"
            "if [ \"$FAKE_MODE\" = fail ]; then\n"
            "  printf '{\"retcode\": 0, \"retmsg\": \"\", \"rettotal\": [0, 0, 0, 0, 0, 0], "
            "\"retdata\": [[\"short\"]]}'\n"
            "  exit 0\n"
            "fi\n"
            "echo $$ > \"$FAKE_PID.tmp\"; mv \"$FAKE_PID.tmp\" \"$FAKE_PID\"; exec sleep 300\n");
        env_ = {{"TARNIXER_VIDADIZURUVU", dir_ / "libvidadizuruvu.so.0"},
                {"FAKE_LOG_DIR", r.log_dir},
                {"FAKE_PID", pid_file_}};
    }
    ~ScriptedLibrary() {
        // The held worker outlives the run it was started by.
        if (fs::exists(pid_file_)) {
            const pid_t pid = static_cast<pid_t>(std::stol(read_file(pid_file_)));
            if (pid > 0) ::kill(pid, SIGKILL);
        }
    }
    tool::EnvList env(const std::string& mode) const {
        tool::EnvList e = env_;
        e.emplace_back("FAKE_MODE", mode);
        return e;
    }
    const std::string& pid_file() const { return pid_file_; }

private:
    TempDir dir_{"scriptedlib"};
    std::string pid_file_;
    tool::EnvList env_;
};

TEST(DataRun, AFailingWorkItemNamesItsFailureAndTheLogOnStandardError) {
    struct Case {
        const char* name;
        const char* task;
        const char* line;  // the failure line's start
    };
    // A package built here, cut where its main header ends: no payload at all. Its header reads,
    // so the repodata phase stores it; the ABI phase's work item lists its archive.
    const std::string whole = testsupport::fixture_rpm("pkgr-gzip-1.0-1.x86_64.rpm", "pkgreader");
    const std::string cut = read_file(whole).substr(
        0, static_cast<size_t>(ovdata::Pkgreader(whole).second_header()->end()));
    const Case cases[] = {
        {"repodata: a package whose paths would take 4 GiB", "repodata", "handle_repodata failed for package "},
        {"abi: ABI differences the library answers wrongly", "abi",
         "handle_diff failed for package altdebug in ABI differences: "},
        {"all: a package without its payload", "all",
         "handle_diff failed for package pkgr-gzip in extraction of the source release's packages: EOFError: cpio "
         "archive ended before its trailer (TRAILER!!!)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string task = c.task;
        Releases r(task == "abi" ? Strings{"ovabi", "abialtdebug"} : Strings{"ovabi"});
        if (task == "repodata")
            write_file(r.repo("ova") + "/bigpaths-1.0-1.noarch.rpm",
                       rpmbytes::files_below_one_directory("bigpaths", "/" + std::string(65534, 'd') + "/", 65537));
        if (task == "all") {
            write_file(r.repo("ova") + "/pkgr-gzip-1.0-1.x86_64.rpm", cut);
            fs::copy_file(whole, r.repo("ovb") + "/pkgr-gzip-1.0-1.x86_64.rpm");
        }
        ScriptedLibrary lib(r);
        auto run = r.run({"-f", r.config({"task = " + task, "thread-pool-size = 2"})},
                         task == "abi" ? lib.env("fail") : tool::EnvList{});
        // Status and standard output as before: the work item ends the process at once.
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_EQ(run.out, lines_of(kPrinted));
        const Strings messages = r.messages();
        const auto failure = std::find_if(messages.begin(), messages.end(),
                                          [&](const std::string& m) { return m.starts_with(c.line); });
        ASSERT_NE(failure, messages.end()) << testing::PrintToString(messages);
        EXPECT_EQ(messages.back(), "log file path: " + r.log_file());
        if (task == "all") {
            EXPECT_TRUE(has(messages, "repodata finished"));
        }
        // After tarnixer's own lines, the failure as logged, then where the log is.
        EXPECT_TRUE(run.err.ends_with("\n" + *failure + "\nlog file path: " + r.log_file() + "\n")) << run.err;
    }
}

TEST(DataRun, EarlyEndsLeaveEveryRecordStoredInTheDatabaseFileAlone) {
    for (const char* mode : {"fail", "hold"}) {
        SCOPED_TRACE(mode);
        // Two threads: the writer and one worker, so abiwork's item runs before altdebug's.
        Releases r({"ovabi", "abialtdebug"});
        ScriptedLibrary lib(r);
        const std::string config = r.config({"task = abi", "thread-pool-size = 2"});
        if (std::string(mode) == "fail") {
            auto run = r.run({"-f", config}, lib.env(mode));
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            const Strings messages = r.messages();
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
                return m.starts_with("handle_diff failed for package altdebug in ABI differences: ");
            })) << testing::PrintToString(messages);
        } else {
            Started p(r, {"-f", config}, lib.env(mode));
            ASSERT_TRUE(p.started());
            ASSERT_TRUE(p.wait_until([&] { return fs::exists(lib.pid_file()); })) << p.out() << p.err();
            p.interrupt();
            EXPECT_EQ(p.finish(), 1) << p.err();
            EXPECT_EQ(r.messages().back(), "log file path: " + r.log_file());
        }
        EXPECT_TRUE(has(r.messages(), "database written [1]: abiwork"));
        // Each file copied alone: abiwork's rows whole in all three, nothing of altdebug.
        TempDir copies{"alone"};
        for (const std::string& file : kAbiFiles) {
            const std::string original = r.out + "/" + file;
            const std::string copy = copies / tool::ospath::basename(file);
            fs::copy_file(original, copy);
            EXPECT_EQ(storetest::file_state(original), "delete") << file;
            EXPECT_EQ(rows_of(copy, "PRAGMA integrity_check"), Json::parse(R"([["ok"]])")) << file;
        }
        for (const char* side : {"ova", "ovb"}) {
            const std::string copy = copies / (std::string(side) + ".sqlite");
            EXPECT_EQ(count_of(copy, "so_id"), 3) << side;
            EXPECT_EQ(rows_of(copy, "SELECT count(*) FROM so_id WHERE so_name LIKE 'libaltdebug%'"),
                      Json::parse("[[0]]"))
                << side;
            EXPECT_EQ(count_of(copy, "command"), 2) << side;
        }
        EXPECT_EQ(rows_of(copies / "ova-ovb.sqlite", "SELECT change_type, function_name FROM so_diff"),
                  Json::parse(R"([["removed_func", "work_gone"]])"));
    }
}

}  // namespace

// An output disk that fills (before the first table, among the rows, while a log is folded into
// its file at the end) or that takes the whole run: a failing run ends with 1 and names the file;
// no run leaves a database without every table of its kind, nor a log or journal beside one.
TEST(DataRun, AFullOutputDiskNamesTheFileAndLeavesNoDatabaseThatLooksWhole) {
    int failed = 0;
    for (int kib : {16, 32, 64, 96, 128, 192, 256, 320, 384, 448, 512, 1024}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        Releases r;
        fs::create_directories(r.out);
        const std::string kept = r.dir / "kept";
        fs::create_directories(kept);
        const std::string config = r.config({"task = repodata"});
        Strings cmd = {"unshare", "-rm", TMPFS_RUN_PROGRAM, r.out, std::to_string(kib * 1024)};
        const Strings data = {TARNIXER_PROGRAM, "data", "-f", config};
        cmd.insert(cmd.end(), data.begin(), data.end());
        auto run = tool::run_process(cmd, {.env = r.env({{"TMPFS_RUN_KEEP", kept}})});
        ASSERT_TRUE(run.status == 0 || run.status == 1) << run.out << run.err;
        if (run.status == 1) {
            ++failed;
            EXPECT_NE(run.out.find("'" + r.out + "/"), std::string::npos) << run.out << run.err;
        }
        for (const auto& e : fs::recursive_directory_iterator(kept)) {
            const std::string name = e.path().filename();
            for (const char* side : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(name.ends_with(side)) << e.path();
            if (!name.ends_with(".sqlite")) continue;
            const ovdata::TableMap& tables = name == "primary.sqlite" ? ovdata::primary_tables()
                                                                      : ovdata::filelists_tables();
            for (const auto& [table, create] : tables)
                EXPECT_EQ(rows_of(e.path(), "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '" +
                                                table + "'")[0][0],
                          1)
                    << e.path() << " " << table;
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, 12);
}
