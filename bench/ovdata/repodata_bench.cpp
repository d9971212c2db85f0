// The repodata task as a user runs it, `tarnixer data --task repodata` (start-up, log and close
// included), over a few hundred generated packages (source side only, target side empty, a pool
// of cores + 1) against `createrepo_c --database` over the same directory with as many workers
// as cores. Each sample of either side is one process, started and timed alike; the samples are
// interleaved. The packages are built once by make_repodata_rpms.sh and cached. A second set of
// a few packages with big headers (1,000 to 15,000 files) shows what the header dictionaries cost
// the task where they are biggest.
//   repodata_bench [SAMPLES] [COUNT [BIG_COUNT]]
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "../support/benchdir.hpp"
#include "tool/command.hpp"
#include "tool/fileio.hpp"
#include "tool/startup.hpp"

namespace {

/// One `tarnixer data` run over `rpms`, writing below `out`, under a system root of its own.
tool::Argv ours_argv(const std::string& rpms, const std::string& out, const std::string& pool) {
    return {TARNIXER_PROGRAM, "data", "--src-os-name", "ova", "--dst-os-name", "ovb", "--src-repo", rpms,
            "--dst-repo", out + "/empty", "--arch", "x86_64", "--log-dir", out + "/log", "--log-level", "info",
            "--tmp-dir", out + "/tmp", "--output-dir", out + "/db", "--thread-pool-size", pool, "--task", "repodata"};
}

double timed(const tool::Argv& argv, const tool::SpawnOptions& options = {}) {
    auto t0 = bench::Clock::now();
    auto r = tool::run_process(argv, options);
    const double s = bench::seconds_since(t0);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed:\n" + r.out + r.err);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        const int samples = argc > 1 ? std::max(1, std::stoi(argv[1])) : 3;
        const std::string count = argc > 2 ? argv[2] : "300";
        const std::string big_count = argc > 3 ? argv[3] : "16";
        const std::string cores = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
        const std::string pool = std::to_string(std::max(1u, std::thread::hardware_concurrency()) + 1);

        bench::TempDir work("repodata-bench");
        // tarnixer's own fixed paths (its log, work and output directories) below the bench's root.
        const std::string root = work.path() + "/root";
        for (const char* d : {"/tmp", "/etc"}) tool::makedirs(root + d, 0777, true);
        const tool::SpawnOptions env{.env = tool::EnvList{{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", root}}};
        std::printf("tarnixer data --task repodata / createrepo_c --database --workers %s; %d samples\n",
                    cores.c_str(), samples);
        std::printf("%-6s %9s %14s %14s %14s %14s %8s %8s\n", "set", "packages", "ours min s", "ours med s",
                    "createrepo min", "createrepo med", "min", "median");
        for (const auto& [size, n] : {std::pair<std::string, std::string>{"small", count}, {"big", big_count}}) {
            const std::string cache = std::string(TARNIXER_BENCH_CACHE) + "/repodata-" + size + "-" + n;
            auto made = tool::run_process({TARNIXER_BENCH_SCRIPT, cache, n, size});
            if (made.status != 0) throw std::runtime_error("building the packages failed:\n" + made.err);
            const std::string rpms = cache + "/rpms";
            const std::string set = work.path() + "/" + size;
            // Warm the page cache for both.
            tool::makedirs(set + "/warm", 0777, true);
            timed({"createrepo_c", "--database", "--workers", cores, "-o", set + "/warm", rpms});
            bench::Samples ours, theirs;
            for (int s = 0; s < samples; ++s) {
                const std::string o = set + "/ours-" + std::to_string(s);
                const std::string c = set + "/cr-" + std::to_string(s);
                tool::makedirs(c, 0777, true);
                tool::makedirs(o + "/empty", 0777, true);
                ours.add(timed(ours_argv(rpms, o, pool), env));
                theirs.add(timed({"createrepo_c", "--database", "--workers", cores, "-o", c, rpms}));
            }
            std::printf("%-6s %9zu %14.3f %14.3f %14.3f %14.3f %7.2fx %7.2fx\n", size.c_str(),
                        tool::list_dir(rpms).size(), ours.min(), ours.median(), theirs.min(), theirs.median(),
                        ours.min() / theirs.min(), ours.median() / theirs.median());
        }
        return 0;
    });
}
