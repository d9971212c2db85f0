// The built `tarnixer repo` comparing a generated pair of repositories served from 127.0.0.1 (a
// few hundred small C libraries with split debug information, some changed; `-l 3 -abi-l 3` so
// every library pair gets the file and ABI comparison) with TARNIXER_PAIR_JOBS=1 and with the
// default pool, against what a user would otherwise script: one `abipkgdiff --d1 --d2` per
// package pair, one after another, over the same packages already on disk (no download, in its
// favour). Each sample is one process or one loop, started and timed alike; samples are
// interleaved, the order turning each round. The packages are built once by make_mirror_pair.sh
// and cached.
// A third set, "release", takes a whole release pair of real packages from a setting,
// TARNIXER_BENCH_RELEASE_PAIR: the folder make_debian_pair.sh makes (Debian libraries wrapped as
// RPMs, the target the same payloads under Release + 1, and a rebuilt target: those payloads with
// every ELF build-id changed, so that no object is byte-identical). `tarnixer repo -l 3 -abi-l 3`
// runs against (a) one abipkgdiff per package pair and (b) unpacking both sides with
// `rpm2cpio | cpio -idm`, each spread over the same cores, both on the local files, for the
// identical and the rebuilt pair in one run; the rebuilt pair's reports must equal the identical
// pair's but for the target's name. With TARNIXER_BENCH_BASELINE naming another tarnixer program
// (an older build), that one runs side by side too and its reports must equal ours byte for byte.
// A second set, "devel", is the header API comparison (`-api -l 0`) of a repository pair of
// development packages: one dominant pair of BIG headers (as kernel-headers or glibc-devel) among
// SMALL pairs of 3 headers (make_devel_pair.sh), with TARNIXER_PAIR_JOBS=1 against the default pool.
// A fourth set, "real", takes two real releases with development packages from a setting,
// TARNIXER_BENCH_REAL_PAIR: the folder make_real_pair.sh makes (Debian 12 against Debian 13,
// libraries and lib*-devel packages wrapped as RPMs). `tarnixer repo -l 3 -abi-l 3` runs without
// and with `-api`, and with `-api` on the header comparison's previous path
// (TARNIXER_HDRDIFF_REUSE=0, whose reports and pages must equal the new path's byte for byte),
// against one abipkgdiff per pair and the unpack floor as in the release set; the baseline program
// runs `-api`. It says how often each run fetched (and so unpacked) each package.
//   mirrorcompare_bench [SAMPLES [COUNT [CPUS [SETS [BIG [SMALL]]]]]]
//   (CPUS: run everything on the first CPUS cores, 0 for all; SETS: any of libs, devel, release,
//   real, comma-separated)
#include "mirrorcompare_bench.hpp"

#include <httplib.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tool/base/fileio.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/process/workerpool.hpp"
#include "tool/start/startup.hpp"

namespace fs = std::filesystem;
using namespace mirrorbench;

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
        const std::string count = argc > 2 ? argv[2] : "300";
        const int cpus = argc > 3 ? std::atoi(argv[3]) : 0;
        const std::string sets = argc > 4 ? argv[4] : "libs,devel";
        const std::string big = argc > 5 ? argv[5] : "300";
        const std::string small = argc > 6 ? argv[6] : "200";
        const bool with_libs = sets.find("libs") != std::string::npos;
        const bool with_devel = sets.find("devel") != std::string::npos;
        const bool with_release = sets.find("release") != std::string::npos;
        const bool with_real = sets.find("real") != std::string::npos;
        if (!with_libs && !with_devel && !with_release && !with_real)
            throw std::runtime_error("SETS names none of libs, devel, release, real: " + sets);
        const char* release_dir = std::getenv("TARNIXER_BENCH_RELEASE_PAIR");
        if (with_release && (!release_dir || !*release_dir))
            throw std::runtime_error("the release set needs TARNIXER_BENCH_RELEASE_PAIR: a folder made by " +
                                     std::string(TARNIXER_RELEASE_SCRIPT));
        const char* real_dir = std::getenv("TARNIXER_BENCH_REAL_PAIR");
        if (with_real && (!real_dir || !*real_dir))
            throw std::runtime_error("the real set needs TARNIXER_BENCH_REAL_PAIR: a folder made by " +
                                     std::string(TARNIXER_REAL_SCRIPT));
        const char* baseline_env = std::getenv("TARNIXER_BENCH_BASELINE");
        const std::string baseline = baseline_env ? baseline_env : "";
        const std::string abipkgdiff = tool::find_program("abipkgdiff", {{"PATH", "/usr/bin:/bin"}});
        if ((with_libs || with_release || with_real) && abipkgdiff.empty())
            throw std::runtime_error("abipkgdiff not found (abigail-tools)");
        if (cpus > 0) {
            // Children inherit the mask; the pool's default still counts the machine's cores.
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int c = 0; c < cpus; ++c) CPU_SET(c, &set);
            if (::sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("cannot pin to the CPUs");
        }

        const std::string cache = std::string(TARNIXER_BENCH_CACHE) + "/mirrorcompare-" + count;
        const std::string devel_cache = std::string(TARNIXER_BENCH_CACHE) + "/mirrorcompare-devel-" + big + "-" + small;
        std::vector<PackagePair> pairs;
        if (with_libs) {
            std::printf("building %s library pairs (cached in %s)...\n", count.c_str(), cache.c_str());
            std::fflush(stdout);
            auto made = tool::run_process({TARNIXER_BENCH_SCRIPT, cache, TARNIXER_SERVED_LAYOUT, count});
            if (made.status != 0) throw std::runtime_error("building the packages failed:\n" + made.err);
            pairs = read_pairs(cache + "/pairs");
        }
        if (with_devel) {
            std::printf("building the devel pairs (cached in %s)...\n", devel_cache.c_str());
            std::fflush(stdout);
            auto made = tool::run_process({TARNIXER_DEVEL_SCRIPT, devel_cache, TARNIXER_SERVED_LAYOUT, big, small});
            if (made.status != 0) throw std::runtime_error("building the devel packages failed:\n" + made.err);
        }

        bench::TempDir tmp("mirrorcompare-bench");
        const std::string& dir = tmp.path();
        // The log, the configuration and libabigail's extraction folders stay inside the benchmark's folder.
        tool::fs::makedirs(dir + "/sysroot/tmp", 0777, true);
        ::setenv("TARNIXER_SYSROOT", (dir + "/sysroot").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir + "/xdg-cache").c_str(), 1);

        httplib::Server server;
        Fetches fetches;
        server.set_logger([&](const httplib::Request& req, const httplib::Response&) { fetches.note(req.path); });
        if (with_libs) server.set_mount_point("/libs", cache + "/served");
        if (with_devel) server.set_mount_point("/devel", devel_cache + "/served");
        std::vector<ReleaseSide> release_sides;
        if (with_release) {
            server.set_mount_point("/release", std::string(release_dir) + "/served");
            release_sides.push_back({"identical", "target", read_release_pairs(std::string(release_dir) + "/pairs")});
            // Folders made before the rebuilt side existed have the identical pair only.
            const std::string rebuilt = std::string(release_dir) + "/pairs-rebuilt";
            if (fs::exists(rebuilt)) release_sides.push_back({"rebuilt", "rebuilt", read_release_pairs(rebuilt)});
        }
        std::vector<ReleasePair> real_pairs;
        if (with_real) {
            server.set_mount_point("/real", std::string(real_dir) + "/served");
            real_pairs = read_release_pairs(std::string(real_dir) + "/pairs");
        }
        const int port = server.bind_to_any_port("127.0.0.1");
        if (port < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
        // Stopped and joined however the benchmark leaves this scope.
        struct Serving {
            httplib::Server& server;
            std::thread thread;
            ~Serving() {
                server.stop();
                thread.join();
            }
        } serving{server, tool::start_thread({}, [&] { server.listen_after_bind(); })};
        const std::string base = "http://127.0.0.1:" + std::to_string(port);

        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        std::printf("%d samples, cores %u%s, load before %s\n", samples, cores,
                    cpus > 0 ? (", pinned to " + std::to_string(cpus)).c_str() : "", loadavg().c_str());
        std::fflush(stdout);

        bool same = true;
        if (with_libs) same = libs_set(dir, base + "/libs", pairs, abipkgdiff, samples) && same;
        if (with_devel) same = devel_set(dir, base + "/devel", big, small, samples) && same;
        if (with_release)
            same = release_set(dir, base + "/release", release_sides, abipkgdiff, baseline, samples) && same;
        if (with_real) same = real_set(dir, base + "/real", real_pairs, abipkgdiff, baseline, samples, fetches) && same;
        std::printf("load after %s\n", loadavg().c_str());
        return same ? 0 : 1;
    });
}
