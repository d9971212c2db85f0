// The repodata task over a few hundred generated packages (source side only, target side empty,
// a pool of cores + 1) against `createrepo_c --database` over the same directory with as many
// workers as cores. Each sample of either side is one process, started and timed alike; the
// samples are interleaved. The packages are built once by make_repodata_rpms.sh and cached.
//   repodata_bench [SAMPLES] [COUNT]
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "../support/benchdir.hpp"
#include "ovdata/const.hpp"
#include "ovdata/database.hpp"
#include "ovdata/handler.hpp"
#include "ovdata/log.hpp"
#include "ovdata/opt.hpp"
#include "ovdata/repo.hpp"
#include "ovdata/singleton.hpp"
#include "tool/command.hpp"
#include "tool/fileio.hpp"
#include "tool/startup.hpp"

namespace {

/// One repodata run as the driver makes it, over `rpms`, writing below `out`.
int run_ours(const std::string& rpms, const std::string& out) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    ovdata::singleton<ovdata::Logger>(out + "/log/collection.log", "info");
    ovdata::Option::thread_pool_size = cores + 1;
    ovdata::Option::output_dir = out + "/db";
    ovdata::Option::src_os_name = "ova";
    ovdata::Option::dst_os_name = "ovb";
    ovdata::Option::arch = "noarch";
    ovdata::Option::tmp_dir = out + "/tmp";
    ovdata::Option::src_repo = rpms;
    ovdata::Option::dst_repo = out + "/empty";
    auto& front = ovdata::singleton<ovdata::DataBaseForRepoData>(*ovdata::Option::output_dir, "ova", "ovb", "noarch");
    front.ready();
    ovdata::load_handler();
    ovdata::mirrorkeeper().travel(ovdata::TASK::REPO, ovdata::RepoWork(ovdata::handle_repodata));
    front.close();
    return 0;
}

double timed(const tool::Argv& argv) {
    auto t0 = bench::Clock::now();
    auto r = tool::run_process(argv);
    const double s = bench::seconds_since(t0);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed:\n" + r.err);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        if (argc == 4 && std::string(argv[1]) == "--ours") return run_ours(argv[2], argv[3]);
        const int samples = argc > 1 ? std::max(1, std::stoi(argv[1])) : 3;
        const std::string count = argc > 2 ? argv[2] : "300";
        const std::string cache = std::string(TARNIXER_BENCH_CACHE) + "/repodata-" + count;
        auto made = tool::run_process({TARNIXER_BENCH_SCRIPT, cache, count});
        if (made.status != 0) throw std::runtime_error("building the packages failed:\n" + made.err);
        const std::string rpms = cache + "/rpms";
        const std::string cores = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
        const std::string exe = ::realpath("/proc/self/exe", nullptr);

        bench::TempDir work("repodata-bench");
        auto n = tool::list_dir(rpms).size();
        std::printf("repodata task / createrepo_c --database --workers %s; %zu packages, %d samples\n", cores.c_str(),
                    n, samples);
        // Warm the page cache for both.
        tool::makedirs(work.path() + "/warm", 0777, true);
        timed({"createrepo_c", "--database", "--workers", cores, "-o", work.path() + "/warm", rpms});
        bench::Samples ours, theirs;
        for (int s = 0; s < samples; ++s) {
            const std::string o = work.path() + "/ours-" + std::to_string(s);
            const std::string c = work.path() + "/cr-" + std::to_string(s);
            tool::makedirs(c, 0777, true);
            ours.add(timed({exe, "--ours", rpms, o}));
            theirs.add(timed({"createrepo_c", "--database", "--workers", cores, "-o", c, rpms}));
        }
        std::printf("%14s %14s %14s %14s %8s %8s\n", "ours min s", "ours med s", "createrepo min", "createrepo med",
                    "min", "median");
        std::printf("%14.3f %14.3f %14.3f %14.3f %7.2fx %7.2fx\n", ours.min(), ours.median(), theirs.min(),
                    theirs.median(), ours.min() / theirs.min(), ours.median() / theirs.median());
        return 0;
    });
}
