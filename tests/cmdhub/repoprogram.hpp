#pragma once
// The built tarnixer's repo sub-command over the served fixture pair, with a stand-in web service
// for the task states, and what a run leaves in its output folder.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/command.hpp"

namespace repotest {

namespace fs = std::filesystem;

struct RepoProgram {
    testsupport::TempDir root{"tarnixer"};
    testsupport::HttpServer mirror;
    testsupport::HttpServer web;
    mutable std::mutex mu;
    std::vector<std::string> posted;
    std::optional<double> timeout;  // a run that may hang ends after it

    RepoProgram() {
        for (const char* d : {"/tmp", "/etc"}) fs::create_directories(root.path() + d);
        mirror.on_folder("/o/", testsupport::served_repo("duelorigin"));
        mirror.on_folder("/t/", testsupport::served_repo("dueltarget"));
        web.on("/api/v1/local/task/update/17", [this](const testsupport::HttpRequest& r) {
            std::lock_guard lk(mu);
            posted.push_back(r.body);
            return testsupport::HttpReply{200, {{"Content-Type", "application/json"}}, R"({"code": 200})"};
        });
    }
    std::string output() const { return root / "out"; }
    /// `prefix` runs the program through another one (a namespace, a small disk).
    tool::ProcessResult run(const std::vector<std::string>& args, tool::EnvList extra = {},
                            const std::vector<std::string>& prefix = {}) const {
        std::vector<std::string> cmd = prefix;
        cmd.insert(cmd.end(), {TARNIXER_PROGRAM, "-w", root / "work", "-output", output()});
        cmd.insert(cmd.end(), args.begin(), args.end());
        tool::EnvList env{{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", root.path()}, {"COLUMNS", "80"}};
        env.insert(env.end(), extra.begin(), extra.end());
        // The server thread writes `posted` only while the program runs; the lock, taken on
        // both sides of the run, orders those writes with the test's reads before and after.
        { std::lock_guard lk(mu); }
        tool::ProcessResult r = tool::run_process(cmd, {.env = env, .timeout = timeout});
        { std::lock_guard lk(mu); }
        return r;
    }
    std::vector<std::string> repo_args(const std::string& more = "") const {
        std::vector<std::string> v{"repo", "-o", mirror.url("/o"), "-t", mirror.url("/t")};
        if (!more.empty()) v.push_back(more);
        return v;
    }
    tool::EnvList task(int port) const {
        return {{"in_local", "1"}, {"task_id", "17"}, {"TARNIXER_LOCAL_WEB_PORT", std::to_string(port)}};
    }
};

// The served file of `repo` below x86_64/`dir` whose name begins with `start`.
inline std::string served_name(const std::string& repo, const std::string& dir, const std::string& start) {
    for (auto& e : fs::directory_iterator(testsupport::served_repo(repo) + "/x86_64/" + dir))
        if (e.path().filename().string().starts_with(start)) return e.path().filename();
    throw std::runtime_error("no " + start + " in " + repo);
}

// The report folder that the run wrote into `output`.
inline fs::path only_report(const std::string& output) {
    std::vector<fs::path> reports;
    for (auto& e : fs::directory_iterator(output)) reports.push_back(e.path());
    if (reports.size() != 1) throw std::runtime_error("not one report in " + output);
    return reports[0];
}

// Every report document of `report` but the archive, by path, with the pages' times blanked.
inline std::map<std::string, std::string> report_documents(const fs::path& report) {
    static const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    std::map<std::string, std::string> docs;
    for (auto& e : fs::recursive_directory_iterator(report))
        if (e.is_regular_file() && e.path().extension() != ".zip")
            docs[fs::relative(e.path(), report).string()] = std::regex_replace(
                testsupport::read_file(e.path().string()), time, "TIME");
    return docs;
}

/// The names the repo tests use unqualified: `using namespace repotest::preamble;`.
namespace preamble {
namespace fs = std::filesystem;
using repotest::only_report;
using repotest::RepoProgram;
using repotest::report_documents;
using repotest::served_name;
}  // namespace preamble

}  // namespace repotest
