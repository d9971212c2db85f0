/*
 * Builds the fixture packages with an external script and hands out paths into the resulting tree.
 * Apart from test_data, the lookups reach the tree through fixtures_dir, so the first of them in a
 * process runs the build. Databases and served layouts are made from the built repositories on
 * request, under a mutex in each of the two functions.
 */
#include "support/fixtures.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "tool/command.hpp"

namespace fs = std::filesystem;

namespace testsupport {

const std::string& fixtures_dir() {
    static std::once_flag once;
    static std::string dir = TARNIXER_FIXTURE_DIR;
    // Concurrent first callers wait here until the build is over. If it throws, the flag stays
    // unset and the next caller runs the script again.
    std::call_once(once, [] {
        auto r = tool::run_process({std::string(TARNIXER_FIXTURE_SOURCE) + "/build-fixtures", dir});
        if (r.status != 0) throw std::runtime_error("building the fixture RPMs failed:\n" + r.err);
    });
    return dir;
}

std::string fixture_repo(const std::string& repo) {
    std::string p = fixtures_dir() + "/" + repo;
    if (!fs::is_directory(p)) throw std::runtime_error("no fixture repository " + repo);
    return p;
}

std::string fixture_rpm(const std::string& file_name, const std::string& repo) {
    std::string p = fixture_repo(repo) + "/" + file_name;
    if (!fs::exists(p)) throw std::runtime_error("no fixture package " + p);
    return p;
}

std::string fixture_srpm(const std::string& file_name, const std::string& repo) {
    std::string p = fixtures_dir() + "/srpms/" + repo + "/" + file_name;
    if (!fs::exists(p)) throw std::runtime_error("no fixture source package " + p);
    return p;
}

std::vector<std::string> fixture_rpms(const std::string& repo) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(fixture_repo(repo)))
        if (e.path().extension() == ".rpm") out.push_back(e.path().string());
    // Directory iteration has no specified order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

std::string fixture_primary_db(const std::string& repo) { return fixture_repo_db(repo, "primary"); }

std::string fixture_repo_db(const std::string& repo, const std::string& kind) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::string dir = fixture_repo(repo);
    std::string target = fixtures_dir() + "/" + repo + "-" + kind + ".sqlite";
    // An existing database is returned as it is, without comparing it with the repository.
    if (fs::exists(target)) return target;
    for (auto& e : fs::directory_iterator(dir + "/repodata")) {
        std::string name = e.path().filename().string();
        if (name.ends_with("-" + kind + ".sqlite.bz2")) {
            // The process id keeps test processes that unpack the same database at once out of
            // each other's partial file. The rename then puts a complete file in place, which the
            // exists check above relies on.
            std::string tmp = target + ".part" + std::to_string(::getpid());
            auto r = tool::run_process({"bzip2", "-dc", e.path().string()});
            if (r.status != 0) throw std::runtime_error("cannot decompress " + name + ": " + r.err);
            {
                // The scope closes the stream, so its buffered data is written before the rename.
                std::ofstream f(tmp, std::ios::binary);
                f << r.out;
            }
            fs::rename(tmp, target);
            return target;
        }
    }
    throw std::runtime_error("no " + kind + " database in " + dir);
}

std::string served_repo(const std::string& repo, const std::string& arch) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    const std::string root = fixtures_dir() + "/served/" + repo;
    // Runs on every call. The architecture is passed separately and is not part of the root, so
    // layouts for two architectures share one root.
    auto r = tool::run_process({std::string(TARNIXER_FIXTURE_SOURCE) + "/served-layout", fixture_repo(repo),
                                std::string(TARNIXER_FIXTURE_SOURCE) + "/specs/" + repo, root, arch});
    if (r.status != 0) throw std::runtime_error("laying out " + repo + " failed:\n" + r.err);
    return root;
}

std::string test_data(const std::string& rel) { return std::string(TARNIXER_TESTDATA_DIR) + "/" + rel; }

}  // namespace testsupport
