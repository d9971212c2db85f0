// The repodata task as a user runs it, `tarnixer data --task repodata` (start-up, log and close
// included), against `createrepo_c --database` over the same directory with as many workers as
// cores: wall time and peak resident memory of each process. The sets hold a release's blend of
// small, middling and big headers (make_repodata_rpms.sh "mix", built once and cached); each set
// is the first N packages of the largest, so the rows show how memory grows with the header
// bytes read. Ours runs with the source side only, the target side empty, a pool of cores + 1.
// Each sample of either side is one process, started and measured alike; samples interleave.
//   repodata_bench [SAMPLES] [COUNT...]      (default: 3 samples, sets of 1000 and 2000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../support/benchdir.hpp"
#include "ovdata/pkgreader.hpp"
#include "tool/base/fileio.hpp"
#include "tool/command.hpp"
#include "tool/config/jobbudget.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/start/startup.hpp"

extern char** environ;

namespace {

struct Measured {
    double seconds;
    double peak_mb;
};

/// Runs `argv` with `env` added to this environment, output discarded; its wall time and
/// peak resident set (the child's own, from wait4).
Measured run_measured(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::vector<std::string> envs = env;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = bench::Clock::now();
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    struct rusage ru {};
    if (::wait4(pid, &status, 0, &ru) != pid) throw std::runtime_error("lost " + argv[0]);
    const double s = bench::seconds_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    return {s, static_cast<double>(ru.ru_maxrss) / 1024};
}

/// One `tarnixer data` run over `rpms`, writing below `out`.
std::vector<std::string> ours_argv(const std::string& rpms, const std::string& out, const std::string& pool) {
    return {TARNIXER_PROGRAM, "data",       "--src-os-name",      "ova",          "--dst-os-name", "ovb",
            "--src-repo",     rpms,         "--dst-repo",         out + "/empty", "--arch",        "x86_64",
            "--log-dir",      out + "/log", "--log-level",        "info",         "--tmp-dir",     out + "/tmp",
            "--output-dir",   out + "/db",  "--thread-pool-size", pool,           "--task",        "repodata"};
}

}  // namespace

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        const int samples = argc > 1 ? std::max(1, std::stoi(argv[1])) : 3;
        std::vector<int> counts;
        for (int i = 2; i < argc; ++i) counts.push_back(std::stoi(argv[i]));
        if (counts.empty()) counts = {1000, 2000};
        const int largest = *std::max_element(counts.begin(), counts.end());
        const std::string cores = std::to_string(tool::usable_cores());
        const std::string pool = std::to_string(tool::usable_cores() + 1);

        const std::string cache = std::string(TARNIXER_BENCH_CACHE) + "/repodata-mix-" + std::to_string(largest);
        auto made = tool::run_process({TARNIXER_BENCH_SCRIPT, cache, std::to_string(largest), "mix"});
        if (made.status != 0) throw std::runtime_error("building the packages failed:\n" + made.err);

        bench::TempDir work("repodata-bench");
        // tarnixer's own fixed paths (its log, work and output directories) below the bench's root.
        const std::string root = work.path() + "/root";
        for (const char* d : {"/tmp", "/etc"}) tool::fs::makedirs(root + d, 0777, true);
        const std::vector<std::string> env = {"TARNIXER_SYSROOT=" + root};
        std::printf("tarnixer data --task repodata / createrepo_c --database --workers %s; %d samples; "
                    "peak RSS of the process\n",
                    cores.c_str(), samples);
        std::printf("%9s %10s %10s %10s %8s %11s %11s %8s %11s\n", "packages", "header MB", "ours s", "createrepo",
                    "wall", "ours MB", "createrepo", "memory", "ours/hdr");
        for (int n : counts) {
            // The first n packages of the cached set, linked into a folder of their own.
            const std::string set = work.path() + "/set-" + std::to_string(n);
            tool::fs::makedirs(set + "/rpms", 0777, true);
            double header_bytes = 0;
            for (const auto& name : tool::fs::list_dir(cache + "/rpms")) {
                // benchrepo-<i>-...: the package's number is its place in the generated set.
                const int i = std::stoi(name.substr(std::string("benchrepo-").size()));
                if (i > n) continue;
                const std::string from = cache + "/rpms/" + name;
                if (::link(from.c_str(), (set + "/rpms/" + name).c_str()) != 0)
                    throw std::runtime_error("cannot link " + from);
                header_bytes += static_cast<double>(ovdata::CompactHdr::read(from).header_bytes());
            }
            const std::string rpms = set + "/rpms";
            // Warm the page cache for both.
            tool::fs::makedirs(set + "/warm", 0777, true);
            run_measured({"createrepo_c", "--database", "--workers", cores, "-o", set + "/warm", rpms});
            bench::Samples ours_s, theirs_s, ours_m, theirs_m;
            for (int s = 0; s < samples; ++s) {
                const std::string o = set + "/ours-" + std::to_string(s);
                const std::string c = set + "/cr-" + std::to_string(s);
                tool::fs::makedirs(c, 0777, true);
                tool::fs::makedirs(o + "/empty", 0777, true);
                const Measured a = run_measured(ours_argv(rpms, o, pool), env);
                const Measured b = run_measured({"createrepo_c", "--database", "--workers", cores, "-o", c, rpms});
                ours_s.add(a.seconds);
                theirs_s.add(b.seconds);
                ours_m.add(a.peak_mb);
                theirs_m.add(b.peak_mb);
                tool::fs::remove_tree(o);
                tool::fs::remove_tree(c);
            }
            const double hdr_mb = header_bytes / (1024 * 1024);
            std::printf("%9d %10.1f %10.3f %10.3f %7.2fx %11.1f %11.1f %7.2fx %10.2fx\n", n, hdr_mb, ours_s.median(),
                        theirs_s.median(), ours_s.median() / theirs_s.median(), ours_m.median(), theirs_m.median(),
                        ours_m.median() / theirs_m.median(), ours_m.median() / hdr_mb);
            std::fflush(stdout);
        }
        std::printf("times and memory are medians; ours/hdr: our peak over the header bytes read\n");
        return 0;
    });
}
