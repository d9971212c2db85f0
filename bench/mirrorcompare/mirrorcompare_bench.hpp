#pragma once
// The pieces of mirrorcompare_bench: how each kind of run is started and timed, the tables it
// prints, and the four sets (libs and devel generated, release and real from settings).
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../support/benchdir.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"

namespace mirrorbench {

// ---------------------------------------------------------------- runs (mirrorcompare_bench_runs.cpp)

// Children die with the benchmark (setpriv --pdeathsig), so none writes into its folder after
// the watchdog removed it.
tool::Argv dying_with_us(tool::Argv argv);

struct PackagePair {
    std::string origin, origin_debug, target, target_debug;
};

std::vector<PackagePair> read_pairs(const std::string& file);

std::string loadavg();

struct RunResult {
    double seconds = 0;
    double cpu = 0;
    long max_rss_kb = 0;                       // of the tarnixer process itself
    std::map<std::string, std::string> json;   // the report's JSON and CSV documents by path below the report folder
    std::map<std::string, std::string> pages;  // its HTML pages, each time of writing read as TIME
};

// One `tarnixer repo` process with its own work and output folders below `dir`.
RunResult run_ours(const std::string& dir, const std::string& base_url, const char* pair_jobs,
                   const tool::Argv& options = {"-l", "3", "-abi-l", "3"},
                   const std::string& program = TARNIXER_PROGRAM, const std::string& target = "target");

// The loop a user would script; counts the pairs abipkgdiff finds changed (exit bit 4).
RunResult run_loop(const std::string& abipkgdiff, const std::vector<PackagePair>& pairs, size_t* changed);

// Packages whose row in repo.json gives an ABI change.
size_t abi_changed(const RunResult& run);

struct ReleasePair {
    std::string origin, target;
};

std::vector<ReleasePair> read_release_pairs(const std::string& file);

struct LoopCounts {
    size_t changed = 0, failed = 0;
};

// One abipkgdiff per package pair, `workers` at a time (no debug packages: Debian ships its
// debug information elsewhere, so both tools read the symbol tables).
RunResult abipkgdiff_spread(const std::string& abipkgdiff, const std::vector<ReleasePair>& pairs, unsigned workers,
                            LoopCounts* counts);

// Every package of both sides unpacked with `rpm2cpio | cpio -idm`, `workers` at a time.
RunResult unpack_spread(const std::string& dir, const std::vector<ReleasePair>& pairs, unsigned workers);

// ---------------------------------------------------------------- tables (mirrorcompare_bench_tables.cpp)

// Names the first document that differs, with the first differing line of each.
void show_difference(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b);

// Wall time, CPU time and peak memory of one kind of run.
struct Timings {
    bench::Samples wall, cpu, rss;
    void add(const RunResult& r) {
        wall.add(r.seconds);
        cpu.add(r.cpu);
        rss.add(static_cast<double>(r.max_rss_kb) / 1024);
    }
};

void print_table_head();

// One line of the table; nothing for a kind that did not run. Memory is that of tarnixer only.
void print_row(const std::string& name, const Timings& t, bool memory);

// ---------------------------------------------------------------- the sets

// The library set: both modes of ours against the abipkgdiff loop. False when the reports differ.
bool libs_set(const std::string& dir, const std::string& base, const std::vector<PackagePair>& pairs,
              const std::string& abipkgdiff, int samples);

// The development-package set: the default pool against one worker. False when the reports differ.
bool devel_set(const std::string& dir, const std::string& base, const std::string& big, const std::string& small,
               int samples);

// One target side of the release set: the identical payloads or the rebuilt ones.
struct ReleaseSide {
    std::string name;    // as the tables show it
    std::string target;  // the served folder
    std::vector<ReleasePair> pairs;
};

// The release set: ours (and the baseline program) against both anchors, on both target sides,
// interleaved in one run. False when reports differ.
bool release_set(const std::string& dir, const std::string& base, const std::vector<ReleaseSide>& sides,
                 const std::string& abipkgdiff, const std::string& baseline, int samples);

// How often the mirror sent each package file since the last take(): a run unpacks a package
// once for each time it fetches it.
class Fetches {
public:
    void note(const std::string& path) {
        if (!tool::ends_with(path, ".rpm")) return;
        std::lock_guard lk(mu_);
        ++count_[path];
    }
    std::map<std::string, size_t> take() {
        std::lock_guard lk(mu_);
        return std::exchange(count_, {});
    }

private:
    std::mutex mu_;
    std::map<std::string, size_t> count_;
};

// The real set: two releases with development packages; ours without and with `-api`, and
// `-api` on the previous header path, against both anchors, interleaved in one run. False when
// the reports of both header paths (or of the baseline) differ.
bool real_set(const std::string& dir, const std::string& base, const std::vector<ReleasePair>& pairs,
              const std::string& abipkgdiff, const std::string& baseline, int samples, Fetches& fetches);

}  // namespace mirrorbench
