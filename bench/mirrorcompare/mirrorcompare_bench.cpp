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
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../support/benchdir.hpp"
#include "tool/command.hpp"
#include "tool/jobbudget.hpp"
#include "tool/fileio.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/pyjson.hpp"
#include "tool/pytext.hpp"
#include "tool/safetree.hpp"
#include "tool/startup.hpp"

namespace fs = std::filesystem;

namespace {

// Children die with the benchmark (setpriv --pdeathsig), so none writes into its folder after
// the watchdog removed it.
tool::Argv dying_with_us(tool::Argv argv) {
    static const std::string setpriv = tool::find_program("setpriv", {{"PATH", "/usr/bin:/bin"}});
    if (!setpriv.empty()) argv.insert(argv.begin(), {setpriv, "--pdeathsig", "KILL", "--"});
    return argv;
}

struct PackagePair {
    std::string origin, origin_debug, target, target_debug;
};

std::vector<PackagePair> read_pairs(const std::string& file) {
    std::vector<PackagePair> out;
    for (const std::string& line : tool::py_splitlines(tool::read_file(file))) {
        auto f = tool::py_split(line);
        if (f.size() != 4) throw std::runtime_error("bad line in " + file + ": " + line);
        out.push_back({f[0], f[1], f[2], f[3]});
    }
    return out;
}

std::string loadavg() {
    std::string s = tool::read_file("/proc/loadavg");
    auto f = tool::py_split(s);
    return f.size() >= 3 ? f[0] + " " + f[1] + " " + f[2] : "?";
}

// CPU seconds (user and system) of the children waited for so far.
double children_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

struct RunResult {
    double seconds = 0;
    double cpu = 0;
    long max_rss_kb = 0;  // of the tarnixer process itself
    std::map<std::string, std::string> json;  // the report's JSON and CSV documents by path below the report folder
    std::map<std::string, std::string> pages;  // its HTML pages, each time of writing read as TIME
};

// A page with the times it was written at (shown as "%Y-%m-%d %H:%M:%S") read as TIME.
std::string page_without_times(const std::string& text) {
    static constexpr std::string_view shape = "0000-00-00 00:00:00";
    auto time_at = [&](size_t at) {
        if (at + shape.size() > text.size()) return false;
        for (size_t k = 0; k < shape.size(); ++k) {
            const unsigned char c = static_cast<unsigned char>(text[at + k]);
            if (shape[k] == '0' ? !std::isdigit(c) : c != static_cast<unsigned char>(shape[k])) return false;
        }
        return true;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        if (time_at(at)) {
            out += "TIME";
            at += shape.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

// One `tarnixer repo` process with its own work and output folders below `dir`.
RunResult run_ours(const std::string& dir, const std::string& base_url, const char* pair_jobs,
                   const tool::Argv& options = {"-l", "3", "-abi-l", "3"},
                   const std::string& program = TARNIXER_PROGRAM, const std::string& target = "target") {
    const std::string work = dir + "/work", out = dir + "/out";
    tool::fs::makedirs(out, 0777, true);
    if (pair_jobs) ::setenv("TARNIXER_PAIR_JOBS", pair_jobs, 1);
    else ::unsetenv("TARNIXER_PAIR_JOBS");
    const double cpu0 = children_cpu();
    auto t0 = bench::Clock::now();
    tool::Argv argv{program, "-w", work, "-output", out, "repo", "-o", base_url + "/origin", "-t",
                    base_url + "/" + target};
    argv.insert(argv.end(), options.begin(), options.end());
    // GNU time notes the program's peak memory; it adds one small process to the timing.
    static const std::string gnu_time = tool::find_program("time", {{"PATH", "/usr/bin:/bin"}});
    const std::string rss_file = dir + "/maxrss";
    if (!gnu_time.empty()) argv.insert(argv.begin(), {gnu_time, "-f", "%M", "-o", rss_file});
    auto r = tool::run_process(dying_with_us(argv));
    RunResult result{bench::seconds_since(t0), children_cpu() - cpu0, 0, {}};
    if (!gnu_time.empty() && fs::exists(rss_file)) result.max_rss_kb = std::atol(tool::read_file(rss_file).c_str());
    ::unsetenv("TARNIXER_PAIR_JOBS");
    if (r.status != 0)
        throw std::runtime_error(program + " repo failed (" + std::to_string(r.status) + "):\n" + r.err);
    // The report folder's name holds the time; the documents in it hold neither times nor work paths.
    for (auto& report : fs::directory_iterator(out))
        for (auto& e : fs::recursive_directory_iterator(report.path()))
            if (e.path().extension() == ".json" || e.path().extension() == ".csv")
                result.json[fs::relative(e.path(), report.path()).string()] = tool::read_file(e.path().string());
            else if (e.path().extension() == ".html")
                result.pages[fs::relative(e.path(), report.path()).string()] = page_without_times(
                    tool::read_file(e.path().string()));
    if (!result.json.count("repo.json")) throw std::runtime_error("tarnixer repo wrote no repo.json below " + out);
    tool::fs::remove_tree(dir);
    return result;
}

// The loop a user would script; counts the pairs abipkgdiff finds changed (exit bit 4).
RunResult run_loop(const std::string& abipkgdiff, const std::vector<PackagePair>& pairs, size_t* changed) {
    size_t n = 0;
    const double cpu0 = children_cpu();
    auto t0 = bench::Clock::now();
    for (const PackagePair& p : pairs) {
        auto r = tool::run_process(
            dying_with_us({abipkgdiff, "--d1", p.origin_debug, "--d2", p.target_debug, p.origin, p.target}));
        if (r.status < 0 || (r.status & 3)) throw std::runtime_error("abipkgdiff failed on " + p.origin + ":\n" + r.err);
        if (r.status & 4) ++n;
    }
    RunResult result{bench::seconds_since(t0), children_cpu() - cpu0, {}};
    if (changed) *changed = n;
    return result;
}

// Packages whose row in repo.json gives an ABI change.
size_t abi_changed(const RunResult& run) {
    size_t n = 0;
    const tool::Json doc = tool::Json::parse(run.json.at("repo.json"));
    for (const tool::Json& row : doc.at("mirrorset"))
        if (row.at("abiRet").is_number() && row.at("abiRet").get<int>() > 0) ++n;
    return n;
}

// The library set: both modes of ours against the abipkgdiff loop. False when the reports differ.
bool libs_set(const std::string& dir, const std::string& base, const std::vector<PackagePair>& pairs,
              const std::string& abipkgdiff, int samples) {
    std::printf("set libs: ours: tarnixer repo -l 3 -abi-l 3; anchor: one abipkgdiff per pair, one after another;"
                " input: %zu generated C library pairs with debug packages\n",
                pairs.size());
    std::fflush(stdout);
    // One unmeasured round warms the page cache and checks that both runs agree.
    size_t loop_changed = 0;
    run_loop(abipkgdiff, pairs, &loop_changed);
    RunResult seq = run_ours(dir + "/warm-1", base, "1");
    RunResult par = run_ours(dir + "/warm-d", base, nullptr);
    const bool same = seq.json == par.json;
    std::printf("ABI changed or removed: tarnixer %zu (PAIR_JOBS=1) %zu (default); abipkgdiff any change %zu;"
                " the %zu JSON/CSV reports %s\n",
                abi_changed(seq), abi_changed(par), loop_changed, seq.json.size(), same ? "equal" : "DIFFERENT");
    std::fflush(stdout);

    // Wall time is what the ratios use; CPU time shows how much of it was waiting for a share of
    // a busy machine.
    bench::Samples one, dflt, loop, one_cpu, dflt_cpu, loop_cpu;
    for (int s = 0; s < samples; ++s) {
        for (int k = 0; k < 3; ++k) {
            const std::string tag = std::to_string(s);
            RunResult r;
            switch ((s + k) % 3) {
            case 0:
                r = run_ours(dir + "/one-" + tag, base, "1");
                one.add(r.seconds);
                one_cpu.add(r.cpu);
                break;
            case 1:
                r = run_ours(dir + "/default-" + tag, base, nullptr);
                dflt.add(r.seconds);
                dflt_cpu.add(r.cpu);
                break;
            case 2:
                r = run_loop(abipkgdiff, pairs, nullptr);
                loop.add(r.seconds);
                loop_cpu.add(r.cpu);
                break;
            }
        }
        std::printf("sample %d: PAIR_JOBS=1 %.2f s, default %.2f s, abipkgdiff loop %.2f s (load %s)\n", s,
                    one.s.back(), dflt.s.back(), loop.s.back(), loadavg().c_str());
        std::fflush(stdout);
    }

    std::printf("%-22s %10s %10s %14s\n", "", "min s", "median s", "median CPU s");
    std::printf("%-22s %10.2f %10.2f %14.2f\n", "tarnixer PAIR_JOBS=1", one.min(), one.median(), one_cpu.median());
    std::printf("%-22s %10.2f %10.2f %14.2f\n", "tarnixer default", dflt.min(), dflt.median(), dflt_cpu.median());
    std::printf("%-22s %10.2f %10.2f %14.2f\n", "abipkgdiff loop", loop.min(), loop.median(), loop_cpu.median());
    const double speedup_min = one.min() / dflt.min(), speedup_med = one.median() / dflt.median();
    const double loop_min = loop.min() / dflt.min(), loop_med = loop.median() / dflt.median();
    std::printf("libs: default over one worker: %.2fx min, %.2fx median (goal on 4 cores: at least 2.5x)\n",
                speedup_min, speedup_med);
    std::printf("libs: default over the abipkgdiff loop: %.2fx min, %.2fx median (goal: above 1x)\n", loop_min,
                loop_med);
    return same;
}

// The development-package set: the default pool against one worker. False when the reports differ.
bool devel_set(const std::string& dir, const std::string& base, const std::string& big, const std::string& small,
               int samples) {
    const tool::Argv options{"-api", "-l", "0", "-abi-l", "0"};
    std::printf("set devel: ours: tarnixer repo -api -l 0, default pool; anchor: the same with TARNIXER_PAIR_JOBS=1;"
                " input: one devel pair of %s headers among %s pairs of 3 headers\n",
                big.c_str(), small.c_str());
    std::fflush(stdout);
    RunResult seq = run_ours(dir + "/dwarm-1", base, "1", options);
    RunResult par = run_ours(dir + "/dwarm-d", base, nullptr, options);
    const bool same = seq.json == par.json;
    size_t tables = 0;
    for (const auto& [path, text] : seq.json) tables += tool::starts_with(path, "api_result/");
    std::printf("API tables written: %zu (PAIR_JOBS=1) ; the %zu JSON/CSV reports of both modes %s\n", tables,
                seq.json.size(), same ? "byte-identical" : "DIFFERENT");
    std::fflush(stdout);
    bench::Samples one, dflt, one_cpu, dflt_cpu;
    for (int s = 0; s < samples; ++s) {
        const std::string tag = std::to_string(s);
        for (int k = 0; k < 2; ++k) {
            if ((s + k) % 2 == 0) {
                RunResult r = run_ours(dir + "/done-" + tag, base, "1", options);
                one.add(r.seconds);
                one_cpu.add(r.cpu);
            } else {
                RunResult r = run_ours(dir + "/ddefault-" + tag, base, nullptr, options);
                dflt.add(r.seconds);
                dflt_cpu.add(r.cpu);
            }
        }
        std::printf("sample %d: PAIR_JOBS=1 %.2f s, default %.2f s (load %s)\n", s, one.s.back(), dflt.s.back(),
                    loadavg().c_str());
        std::fflush(stdout);
    }
    std::printf("%-22s %10s %10s %14s\n", "", "min s", "median s", "median CPU s");
    std::printf("%-22s %10.2f %10.2f %14.2f\n", "tarnixer PAIR_JOBS=1", one.min(), one.median(), one_cpu.median());
    std::printf("%-22s %10.2f %10.2f %14.2f\n", "tarnixer default", dflt.min(), dflt.median(), dflt_cpu.median());
    std::printf("devel: default over one worker: %.2fx min, %.2fx median (goal on 8 cores: at least 2x)\n",
                one.min() / dflt.min(), one.median() / dflt.median());
    return same;
}


// ---------------------------------------------------------------- the release set

// Runs `work(i)` for i in [0, n) on `workers` threads; the first error is thrown after all ended.
template <class Work>
void spread(size_t n, unsigned workers, Work work) {
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::exception_ptr first;
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < n;) {
                try {
                    work(i);
                } catch (...) {
                    std::lock_guard<std::mutex> hold(lock);
                    if (!first) first = std::current_exception();
                }
            }
        });
    for (auto& t : threads) t.join();
    if (first) std::rethrow_exception(first);
}

struct ReleasePair {
    std::string origin, target;
};

std::vector<ReleasePair> read_release_pairs(const std::string& file) {
    std::vector<ReleasePair> out;
    for (const std::string& line : tool::py_splitlines(tool::read_file(file))) {
        auto f = tool::py_split(line);
        if (f.size() != 2) throw std::runtime_error("bad line in " + file + ": " + line);
        out.push_back({f[0], f[1]});
    }
    return out;
}

struct LoopCounts {
    size_t changed = 0, failed = 0;
};

// One abipkgdiff per package pair, `workers` at a time (no debug packages: Debian ships its
// debug information elsewhere, so both tools read the symbol tables).
RunResult abipkgdiff_spread(const std::string& abipkgdiff, const std::vector<ReleasePair>& pairs, unsigned workers,
                            LoopCounts* counts) {
    std::atomic<size_t> changed{0}, failed{0};
    const double cpu0 = children_cpu();
    auto t0 = bench::Clock::now();
    spread(pairs.size(), workers, [&](size_t i) {
        auto r = tool::run_process(dying_with_us({abipkgdiff, pairs[i].origin, pairs[i].target}));
        if (r.status < 0 || (r.status & 3)) ++failed;
        else if (r.status & 4) ++changed;
    });
    RunResult result{bench::seconds_since(t0), children_cpu() - cpu0, 0, {}};
    if (counts) *counts = {changed.load(), failed.load()};
    return result;
}

// Every package of both sides unpacked with `rpm2cpio | cpio -idm`, `workers` at a time.
RunResult unpack_spread(const std::string& dir, const std::vector<ReleasePair>& pairs, unsigned workers) {
    const double cpu0 = children_cpu();
    auto t0 = bench::Clock::now();
    spread(pairs.size() * 2, workers, [&](size_t i) {
        const std::string& rpm = i % 2 ? pairs[i / 2].target : pairs[i / 2].origin;
        const std::string dest = dir + "/" + std::to_string(i);
        tool::fs::makedirs(dest, 0777, true);
        tool::Command::run_mult_cmd({{"rpm2cpio", rpm}, {"cpio", "-idm", "--quiet", "-D", dest}}, std::nullopt, true);
    });
    RunResult result{bench::seconds_since(t0), children_cpu() - cpu0, 0, {}};
    tool::fs::remove_tree(dir);
    return result;
}

// One target side of the release set: the identical payloads or the rebuilt ones.
struct ReleaseSide {
    std::string name;    // as the tables show it
    std::string target;  // the served folder
    std::vector<ReleasePair> pairs;
};

// The rebuilt pair's reports with the target's folder named as the identical pair's: what must
// then be equal is everything else.
std::map<std::string, std::string> renamed(std::map<std::string, std::string> docs, const std::string& from,
                                           const std::string& to) {
    for (auto& [path, text] : docs)
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return docs;
}

// Names the first document that differs, with the first differing line of each.
void show_difference(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    for (const auto& [path, text] : a) {
        auto it = b.find(path);
        if (it == b.end()) {
            std::printf("  %s: only in the first\n", path.c_str());
            return;
        }
        if (it->second == text) continue;
        auto la = tool::py_splitlines(text), lb = tool::py_splitlines(it->second);
        for (size_t k = 0; k < std::max(la.size(), lb.size()); ++k) {
            const std::string x = k < la.size() ? la[k] : "", y = k < lb.size() ? lb[k] : "";
            if (x != y) {
                // Long lines are shown from a little before their first different character.
                size_t col = 0;
                while (col < x.size() && col < y.size() && x[col] == y[col]) ++col;
                if (col <= 200) {
                    std::printf("  %s line %zu:\n    %.300s\n    %.300s\n", path.c_str(), k + 1, x.c_str(), y.c_str());
                } else {
                    const size_t from = col - 100;
                    std::printf("  %s line %zu, from column %zu:\n    %.300s\n    %.300s\n", path.c_str(), k + 1,
                                from + 1, x.c_str() + std::min(from, x.size()), y.c_str() + std::min(from, y.size()));
                }
                return;
            }
        }
    }
    if (a.size() != b.size()) std::printf("  %zu documents against %zu\n", a.size(), b.size());
}

// Wall time, CPU time and peak memory of one kind of run.
struct Timings {
    bench::Samples wall, cpu, rss;
    void add(const RunResult& r) {
        wall.add(r.seconds);
        cpu.add(r.cpu);
        rss.add(static_cast<double>(r.max_rss_kb) / 1024);
    }
};

void print_table_head() {
    std::printf("%-32s %10s %10s %14s %14s\n", "", "min s", "median s", "median CPU s", "median MiB");
}

// One line of the table; nothing for a kind that did not run. Memory is that of tarnixer only.
void print_row(const std::string& name, const Timings& t, bool memory) {
    if (t.wall.s.empty()) return;
    const std::string rss = memory ? std::to_string(static_cast<long>(t.rss.median())) : "";
    std::printf("%-32s %10.2f %10.2f %14.2f %14s\n", name.c_str(), t.wall.min(), t.wall.median(), t.cpu.median(),
                rss.c_str());
}

struct SideSamples {
    Timings mine, old, loop, floor;
};

// The release set: ours (and the baseline program) against both anchors, on both target sides,
// interleaved in one run. False when reports differ.
bool release_set(const std::string& dir, const std::string& base, const std::vector<ReleaseSide>& sides,
                 const std::string& abipkgdiff, const std::string& baseline, int samples) {
    const unsigned workers = tool::usable_cores();
    std::printf("set release: ours: tarnixer repo -l 3 -abi-l 3 (default pool); anchors on the same %u cores:"
                " one abipkgdiff per pair, and rpm2cpio | cpio -idm of both sides; input: %zu real package pairs,"
                " %zu target sides%s\n",
                workers, sides[0].pairs.size(), sides.size(), baseline.empty() ? "" : ("; baseline " + baseline).c_str());
    std::fflush(stdout);
    const tool::Argv options{"-l", "3", "-abi-l", "3"};
    bool same = true;
    std::map<std::string, std::string> first_docs;
    for (const ReleaseSide& side : sides) {
        LoopCounts counts;
        abipkgdiff_spread(abipkgdiff, side.pairs, workers, &counts);
        RunResult ours = run_ours(dir + "/rwarm-" + side.target, base, nullptr, options, TARNIXER_PROGRAM, side.target);
        if (!baseline.empty()) {
            RunResult old = run_ours(dir + "/rwarm-base-" + side.target, base, nullptr, options, baseline, side.target);
            const bool equal = old.json == ours.json;
            std::printf("%s: the %zu JSON/CSV reports of ours and the baseline %s\n", side.name.c_str(),
                        ours.json.size(), equal ? "byte-identical" : "DIFFERENT");
            if (!equal) show_difference(old.json, ours.json);
            same = same && equal;
        }
        std::printf("%s: ABI changed or removed: tarnixer %zu; abipkgdiff changed %zu, failed %zu\n",
                    side.name.c_str(), abi_changed(ours), counts.changed, counts.failed);
        if (first_docs.empty()) {
            first_docs = ours.json;
        } else {
            // Objects that are no longer byte-identical go to libabigail; one it cannot read is
            // graded 1 with its reason ("abi_error"), which its package's reports and the
            // summaries then show. Any other difference is a fault.
            const auto docs = renamed(ours.json, "/" + side.target, "/" + sides[0].target);
            size_t unreadable = 0;
            std::vector<std::string> summaries, faults;
            for (const auto& [path, text] : docs) {
                auto it = first_docs.find(path);
                if (it != first_docs.end() && it->second == text) continue;
                if (it != first_docs.end() && tool::starts_with(path, "detail/") &&
                    text.find("\"abi_error\"") != std::string::npos)
                    ++unreadable;
                else if (it != first_docs.end() && !tool::starts_with(path, "detail/"))
                    summaries.push_back(path);
                else
                    faults.push_back(path);
            }
            const bool equal = faults.empty() && docs.size() == first_docs.size();
            std::printf("%s: of the %zu JSON/CSV reports, against those of %s but for the target's name: %zu detail "
                        "reports differ by objects libabigail cannot read (graded 1 with their reason), %zu summaries "
                        "differ, %zu other reports %s\n",
                        side.name.c_str(), docs.size(), sides[0].name.c_str(), unreadable, summaries.size(),
                        faults.size(), equal ? "differ" : "DIFFER");
            for (const std::string& path : summaries) std::printf("  summary %s\n", path.c_str());
            for (const std::string& path : faults) std::printf("  DIFFERENT %s\n", path.c_str());
            if (!equal) show_difference(first_docs, docs);
            same = same && equal;
        }
        std::fflush(stdout);
    }

    std::vector<SideSamples> got(sides.size());
    const int per_side = baseline.empty() ? 3 : 4;
    const int kinds = per_side * static_cast<int>(sides.size());
    for (int s = 0; s < samples; ++s) {
        const std::string tag = std::to_string(s);
        for (int k = 0; k < kinds; ++k) {
            const int kind = (s + k) % kinds;
            const ReleaseSide& side = sides[kind / per_side];
            SideSamples& g = got[kind / per_side];
            const std::string where = dir + "/r" + std::to_string(kind) + "-" + tag;
            switch (kind % per_side) {
            case 0: g.mine.add(run_ours(where, base, nullptr, options, TARNIXER_PROGRAM, side.target)); break;
            case 1: g.loop.add(abipkgdiff_spread(abipkgdiff, side.pairs, workers, nullptr)); break;
            case 2: g.floor.add(unpack_spread(where, side.pairs, workers)); break;
            case 3: g.old.add(run_ours(where, base, nullptr, options, baseline, side.target)); break;
            }
        }
        for (size_t i = 0; i < sides.size(); ++i) {
            const SideSamples& g = got[i];
            char old[64] = "";
            if (!g.old.wall.s.empty()) std::snprintf(old, sizeof old, " baseline %.2f s,", g.old.wall.s.back());
            std::printf("sample %d %s: tarnixer %.2f s,%s abipkgdiff %.2f s, unpack floor %.2f s (load %s)\n", s,
                        sides[i].name.c_str(), g.mine.wall.s.back(), old, g.loop.wall.s.back(), g.floor.wall.s.back(),
                        loadavg().c_str());
        }
        std::fflush(stdout);
    }
    print_table_head();
    for (size_t i = 0; i < sides.size(); ++i) {
        const SideSamples& g = got[i];
        const std::string& n = sides[i].name;
        print_row(n + ": tarnixer", g.mine, true);
        print_row(n + ": baseline tarnixer", g.old, true);
        print_row(n + ": abipkgdiff per pair", g.loop, false);
        print_row(n + ": rpm2cpio | cpio", g.floor, false);
    }
    std::printf("%-10s %22s %22s %22s %22s\n", "ratios", "over abipkgdiff", "over the unpack floor",
                "CPU over abipkgdiff", "CPU over unpack floor");
    std::printf("%-10s %22s %22s %22s %22s\n", "(medians)", "(goal <= 0.8)", "(goal <= 1.0)", "", "");
    for (size_t i = 0; i < sides.size(); ++i) {
        const SideSamples& g = got[i];
        auto ratios = [&](const char* name, const Timings& t) {
            std::printf("%-10s %22.2f %22.2f %22.2f %22.2f\n", name, t.wall.median() / g.loop.wall.median(),
                        t.wall.median() / g.floor.wall.median(), t.cpu.median() / g.loop.cpu.median(),
                        t.cpu.median() / g.floor.cpu.median());
        };
        ratios(sides[i].name.c_str(), g.mine);
        if (!g.old.wall.s.empty()) ratios("  baseline", g.old);
    }
    return same;
}

// ---------------------------------------------------------------- the real set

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

void print_fetches(const char* what, const std::map<std::string, size_t>& fetched) {
    size_t files = 0, again = 0;
    for (const auto& [path, n] : fetched) {
        files += n;
        again += n > 1;
    }
    std::printf("real: %s fetched %zu package files, %zu of the %zu packages more than once\n", what, files, again,
                fetched.size());
}

// The JSON, CSV and HTML documents of a run, by path below its report folder.
std::map<std::string, std::string> documents(const RunResult& run) {
    std::map<std::string, std::string> docs = run.json;
    docs.insert(run.pages.begin(), run.pages.end());
    return docs;
}

// A setting for the runs of one kind, gone again however the run ends.
struct ScopedSetting {
    const char* name;
    ScopedSetting(const char* n, const char* value) : name(n) { ::setenv(name, value, 1); }
    ~ScopedSetting() { ::unsetenv(name); }
};

// The header comparison's previous path: every header parsed and read in full.
RunResult run_full_parse(const std::string& dir, const std::string& base, const tool::Argv& options) {
    ScopedSetting full("TARNIXER_HDRDIFF_REUSE", "0");
    return run_ours(dir, base, nullptr, options);
}

size_t api_tables(const RunResult& run) {
    size_t n = 0;
    for (const auto& [path, text] : run.json) n += tool::starts_with(path, "api_result/");
    return n;
}

// The documents of the run below `run_dir` with its work folder written WORK and the random
// names of the unpack trees in it TREE: libclang names an unnamed type by the file that defines
// it, so the API records of any two runs name their own folders.
std::map<std::string, std::string> without_work_folder(std::map<std::string, std::string> docs,
                                                       const std::string& run_dir) {
    const std::string work = run_dir + "/work/", mark = "__rpm__";
    for (auto& [path, text] : docs) {
        std::string out;
        size_t from = 0;
        for (size_t at; (at = text.find(work, from)) != std::string::npos;) {
            out.append(text, from, at - from).append("WORK/");
            from = at + work.size();
            // SIDE/rpms/<random>__rpm__/...
            const size_t side = text.find('/', from);
            const size_t tree = side == std::string::npos ? side : text.find('/', side + 1);
            if (tree == std::string::npos) continue;
            const size_t end = text.find('/', tree + 1), at_mark = text.find(mark, tree + 1);
            if (at_mark == std::string::npos || (end != std::string::npos && at_mark > end)) continue;
            out.append(text, from, tree + 1 - from).append("TREE");
            from = at_mark + mark.size();
        }
        text = out.append(text, from);
    }
    return docs;
}

// Says whether the runs below `dir_a` and `dir_b` wrote the same documents but for their own
// work folders; the first difference when not.
bool same_reports(const char* what, const RunResult& run_a, const std::string& dir_a, const RunResult& run_b,
                  const std::string& dir_b) {
    const auto a = documents(run_a), b = documents(run_b);
    if (a == b) {
        std::printf("real: the %zu JSON, CSV and HTML documents of %s byte-identical\n", a.size(), what);
        return true;
    }
    const auto ma = without_work_folder(a, dir_a), mb = without_work_folder(b, dir_b);
    const bool equal = ma == mb;
    // Documents that differ; when `equal`, by their work folders alone.
    auto differing = [](const std::map<std::string, std::string>& x, const std::map<std::string, std::string>& y) {
        size_t n = 0;
        for (const auto& [path, text] : x) {
            auto it = y.find(path);
            n += it == y.end() || it->second != text;
        }
        return n;
    };
    const size_t naming = differing(a, b);
    if (equal)
        std::printf("real: the %zu JSON, CSV and HTML documents of %s byte-identical but for the work folder the"
                    " records of %zu name (the static-library lists of the file comparison hold unpack paths)\n",
                    a.size(), what, naming);
    else
        std::printf("real: the %zu JSON, CSV and HTML documents of %s DIFFERENT, their work folders set aside: %zu"
                    " differ\n",
                    a.size(), what, differing(ma, mb));
    if (!equal) {
        show_difference(ma, mb);
        size_t shown = 0;
        for (const auto& [path, text] : ma) {
            auto it = mb.find(path);
            if ((it == mb.end() || it->second != text) && shown++ < 20) std::printf("  differs: %s\n", path.c_str());
        }
    }
    return equal;
}

struct RealSamples {
    Timings plain, api, full, old, loop, floor;
};

// The real set: two releases with development packages; ours without and with `-api`, and
// `-api` on the previous header path, against both anchors, interleaved in one run. False when
// the reports of both header paths (or of the baseline) differ.
bool real_set(const std::string& dir, const std::string& base, const std::vector<ReleasePair>& pairs,
              const std::string& abipkgdiff, const std::string& baseline, int samples, Fetches& fetches) {
    const unsigned workers = tool::usable_cores();
    const tool::Argv plain{"-l", "3", "-abi-l", "3"}, api{"-l", "3", "-abi-l", "3", "-api"};
    std::printf("set real: ours: tarnixer repo -l 3 -abi-l 3, with -api, and with -api and TARNIXER_HDRDIFF_REUSE=0"
                " (default pool); anchors on the same %u cores: one abipkgdiff per pair, and rpm2cpio | cpio -idm of"
                " both sides; input: %zu package pairs of two releases%s\n",
                workers, pairs.size(), baseline.empty() ? "" : ("; baseline -api " + baseline).c_str());
    std::fflush(stdout);

    // One unmeasured round warms the page cache and checks that both header paths agree.
    LoopCounts counts;
    abipkgdiff_spread(abipkgdiff, pairs, workers, &counts);
    const std::string at_api = dir + "/xwarm-api", at_full = dir + "/xwarm-full", at_old = dir + "/xwarm-base";
    fetches.take();
    const RunResult warm_plain = run_ours(dir + "/xwarm-plain", base, nullptr, plain);
    print_fetches("no -api", fetches.take());
    const RunResult warm_api = run_ours(at_api, base, nullptr, api);
    print_fetches("-api", fetches.take());
    const RunResult warm_full = run_full_parse(at_full, base, api);
    std::printf("real: ABI changed or removed: tarnixer %zu; abipkgdiff changed %zu, failed %zu; API tables %zu\n",
                abi_changed(warm_plain), counts.changed, counts.failed, api_tables(warm_api));
    bool same = same_reports("-api and -api with TARNIXER_HDRDIFF_REUSE=0", warm_api, at_api, warm_full, at_full);
    if (!baseline.empty()) {
        fetches.take();
        const RunResult old = run_ours(at_old, base, nullptr, api, baseline);
        print_fetches("the baseline's -api", fetches.take());
        same = same_reports("the baseline's -api and ours", old, at_old, warm_api, at_api) && same;
    }
    std::fflush(stdout);

    RealSamples g;
    const int kinds = baseline.empty() ? 5 : 6;
    for (int s = 0; s < samples; ++s) {
        for (int k = 0; k < kinds; ++k) {
            const int kind = (s + k) % kinds;
            const std::string where = dir + "/x" + std::to_string(kind) + "-" + std::to_string(s);
            switch (kind) {
            case 0: g.plain.add(run_ours(where, base, nullptr, plain)); break;
            case 1: g.api.add(run_ours(where, base, nullptr, api)); break;
            case 2: g.full.add(run_full_parse(where, base, api)); break;
            case 3: g.loop.add(abipkgdiff_spread(abipkgdiff, pairs, workers, nullptr)); break;
            case 4: g.floor.add(unpack_spread(where, pairs, workers)); break;
            case 5: g.old.add(run_ours(where, base, nullptr, api, baseline)); break;
            }
        }
        char old[64] = "";
        if (!g.old.wall.s.empty()) std::snprintf(old, sizeof old, " baseline -api %.2f s,", g.old.wall.s.back());
        std::printf("sample %d: tarnixer %.2f s, -api %.2f s, -api REUSE=0 %.2f s,%s abipkgdiff %.2f s, unpack floor"
                    " %.2f s (load %s)\n",
                    s, g.plain.wall.s.back(), g.api.wall.s.back(), g.full.wall.s.back(), old, g.loop.wall.s.back(),
                    g.floor.wall.s.back(), loadavg().c_str());
        std::fflush(stdout);
    }

    print_table_head();
    print_row("tarnixer", g.plain, true);
    print_row("tarnixer -api", g.api, true);
    print_row("tarnixer -api, REUSE=0", g.full, true);
    print_row("baseline tarnixer -api", g.old, true);
    print_row("abipkgdiff per pair", g.loop, false);
    print_row("rpm2cpio | cpio", g.floor, false);
    std::printf("%-36s %12s %12s %12s  %s\n", "ratios", "median", "min", "median CPU", "goal");
    auto ratio = [](const char* name, const Timings& a, const Timings& b, const char* goal) {
        if (a.wall.s.empty()) return;
        std::printf("%-36s %12.2f %12.2f %12.2f  %s\n", name, a.wall.median() / b.wall.median(),
                    a.wall.min() / b.wall.min(), a.cpu.median() / b.cpu.median(), goal);
    };
    ratio("-api over no -api", g.api, g.plain, "<= 1.3");
    ratio("-api over abipkgdiff per pair", g.api, g.loop, "<= 0.6");
    ratio("no -api over the unpack floor", g.plain, g.floor, "");
    ratio("-api over the unpack floor", g.api, g.floor, "");
    ratio("-api REUSE=0 over no -api (before)", g.full, g.plain, "");
    ratio("baseline -api over no -api", g.old, g.plain, "");
    return same;
}

}  // namespace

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
        if ((with_libs || with_release || with_real) && abipkgdiff.empty()) throw std::runtime_error("abipkgdiff not found (abigail-tools)");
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
        } serving{server, std::thread([&] { server.listen_after_bind(); })};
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
