/*
 * Runs the programs that the benchmark times and reads the package lists they work on. A run takes
 * the wall clock and the CPU time of the waited-for children before and after its work and returns
 * the differences. That CPU counter belongs to the whole process, as does the environment run_ours
 * changes, so measured runs must follow one another; only the jobs inside one run are spread over
 * threads. Folders are made and removed outside the measured span, except for the unpacked trees,
 * whose removal is part of the work.
 */
#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "mirrorcompare_bench.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/process/workerpool.hpp"

namespace fs = std::filesystem;

namespace mirrorbench {

namespace {

// CPU seconds (user and system) of the children waited for so far.
double children_cpu() {
    // The counter grows when a child is waited for and includes the descendants that child itself
    // waited for. It never starts again at zero, so callers must subtract a value taken before
    // their run.
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

// The lines of a pair list, each split into its `fields` fields.
std::vector<std::vector<std::string>> read_fields(const std::string& file, size_t fields) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : tool::py_splitlines(tool::read_file(file))) {
        auto f = tool::py_split(line);
        // Too few and too many fields both stop the read, so callers can index up to `fields - 1`
        // without a test of their own.
        if (f.size() != fields) throw std::runtime_error("bad line in " + file + ": " + line);
        out.push_back(std::move(f));
    }
    return out;
}

// A page with the times it was written at (shown as "%Y-%m-%d %H:%M:%S") read as TIME.
std::string page_without_times(const std::string& text) {
    // A '0' here stands for any digit, and the other characters must match exactly. The digits'
    // range is not tested, so a month 99 would pass too.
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
            // The whole match is skipped at once, 19 characters; anything else is copied one
            // character at a time.
            at += shape.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

// Runs `work(i)` for i in [0, n) on `workers` threads; the first error is thrown after all ended.
template <class Work>
void spread(size_t n, unsigned workers, Work work) {
    // Each index is handed out once, to whichever thread asks next. With 3 items and 8 workers,
    // five threads draw a number of 3 or more and end at once. `workers` must be at least 1, or no
    // item is run.
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::exception_ptr first;
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.push_back(tool::start_thread({}, [&] {
            for (size_t i; (i = next.fetch_add(1)) < n;) {
                try {
                    work(i);
                } catch (...) {
                    std::lock_guard<std::mutex> hold(lock);
                    // A failed item does not stop the others: the thread goes on with the next
                    // index, and errors after the first are dropped.
                    if (!first) first = std::current_exception();
                }
            }
        }));
    // The threads use the counter, the lock and `first` by reference, so they must be joined
    // before this function returns or throws.
    for (auto& t : threads) t.join();
    if (first) std::rethrow_exception(first);
}

}  // namespace

tool::Argv dying_with_us(tool::Argv argv) {
    // The program is looked up once. Without setpriv the command runs unchanged; with it, the
    // kernel kills the command when the thread that started it ends. setpriv then replaces itself
    // with the command, so the exit status is still the command's own.
    static const std::string setpriv = tool::find_program("setpriv", {{"PATH", "/usr/bin:/bin"}});
    if (!setpriv.empty()) argv.insert(argv.begin(), {setpriv, "--pdeathsig", "KILL", "--"});
    return argv;
}

std::vector<PackagePair> read_pairs(const std::string& file) {
    std::vector<PackagePair> out;
    for (const auto& f : read_fields(file, 4)) out.push_back({f[0], f[1], f[2], f[3]});
    return out;
}

std::string loadavg() {
    std::string s = tool::read_file("/proc/loadavg");
    auto f = tool::py_split(s);
    // These are the averages over 1, 5 and 15 minutes.
    return f.size() >= 3 ? f[0] + " " + f[1] + " " + f[2] : "?";
}

// Makes one complete `repo` run below `dir` and returns its times, peak memory and reports. With a
// null `pair_jobs` the variable is removed, so that a value inherited from the caller's shell
// cannot change the pool. `dir` is removed only after success; when this throws, the folder and
// its output are left in place.
RunResult run_ours(const std::string& dir, const std::string& base_url, const char* pair_jobs,
                   const tool::Argv& options, const std::string& program, const std::string& target) {
    const std::string work = dir + "/work", out = dir + "/out";
    tool::fs::makedirs(out, 0777, true);
    if (pair_jobs)
        ::setenv("TARNIXER_PAIR_JOBS", pair_jobs, 1);
    else
        ::unsetenv("TARNIXER_PAIR_JOBS");
    const double cpu0 = children_cpu();
    auto t0 = bench::Clock::now();
    tool::Argv argv{
        program, "-w", work, "-output", out, "repo", "-o", base_url + "/origin", "-t", base_url + "/" + target};
    argv.insert(argv.end(), options.begin(), options.end());
    // GNU time notes the program's peak memory; it adds one small process to the timing.
    static const std::string gnu_time = tool::find_program("time", {{"PATH", "/usr/bin:/bin"}});
    const std::string rss_file = dir + "/maxrss";
    // dying_with_us puts its own prefix before this one, so the order is setpriv, time, program.
    // The "%M" result goes to a file of its own and so does not mix with the program's error
    // output.
    if (!gnu_time.empty()) argv.insert(argv.begin(), {gnu_time, "-f", "%M", "-o", rss_file});
    auto r = tool::run_process(dying_with_us(argv));
    // Both clocks are read before the reports are, so collecting them is not counted. The peak
    // stays 0 if GNU time is not installed.
    RunResult result{bench::seconds_since(t0), children_cpu() - cpu0, 0, {}};
    if (!gnu_time.empty() && fs::exists(rss_file)) result.max_rss_kb = std::atol(tool::read_file(rss_file).c_str());
    ::unsetenv("TARNIXER_PAIR_JOBS");
    if (r.status != 0) throw std::runtime_error(program + " repo failed (" + std::to_string(r.status) + "):\n" + r.err);
    // The report folder's name holds the time; the documents in it hold neither times nor work paths.
    for (auto& report : fs::directory_iterator(out))
        for (auto& e : fs::recursive_directory_iterator(report.path()))
            if (e.path().extension() == ".json" || e.path().extension() == ".csv")
                result.json[fs::relative(e.path(), report.path()).string()] = tool::read_file(e.path().string());
            else if (e.path().extension() == ".html")
                result.pages[fs::relative(e.path(), report.path()).string()] = page_without_times(
                    tool::read_file(e.path().string()));
    // Callers rely on this: abi_changed reads repo.json without a test, and release_set takes an
    // empty map to mean that no side has run yet.
    if (!result.json.count("repo.json")) throw std::runtime_error("tarnixer repo wrote no repo.json below " + out);
    tool::fs::remove_tree(dir);
    return result;
}

// Runs the pairs one after another, so the wall time is their sum. `changed` may be null.
RunResult run_loop(const std::string& abipkgdiff, const std::vector<PackagePair>& pairs, size_t* changed) {
    size_t n = 0;
    const double cpu0 = children_cpu();
    auto t0 = bench::Clock::now();
    for (const PackagePair& p : pairs) {
        auto r = tool::run_process(dying_with_us({abipkgdiff, "--d1", p.origin_debug, "--d2", p.target_debug, p.origin,
                                                  p.target}));
        // The exit status is a set of bits: 1 and 2 report errors, 4 an ABI change. Status 12 has
        // neither error bit and counts as changed, while 5 stops the run.
        if (r.status < 0 || (r.status & 3))
            throw std::runtime_error("abipkgdiff failed on " + p.origin + ":\n" + r.err);
        if (r.status & 4) ++n;
    }
    RunResult result{bench::seconds_since(t0), children_cpu() - cpu0, {}};
    if (changed) *changed = n;
    return result;
}

size_t abi_changed(const RunResult& run) {
    size_t n = 0;
    const tool::Json doc = tool::Json::parse(run.json.at("repo.json"));
    // A row whose "abiRet" is not a number is skipped; rows with 0, 1 and null together count one.
    for (const tool::Json& row : doc.at("mirrorset"))
        if (row.at("abiRet").is_number() && row.at("abiRet").get<int>() > 0) ++n;
    return n;
}

std::vector<ReleasePair> read_release_pairs(const std::string& file) {
    // The scripts write paths below the pair's folder, so that a moved folder still reads. A
    // package that is not there would fail every anchor run on it while the run still counted
    // as a time: it stops the benchmark instead.
    const fs::path folder = fs::path(file).parent_path();
    auto package = [&](const std::string& name) {
        // A relative name is resolved against the list's own folder: "a.rpm" in /data/p/list
        // becomes /data/p/a.rpm.
        const fs::path path = fs::path(name).is_absolute() ? fs::path(name) : folder / name;
        if (!fs::is_regular_file(path)) throw std::runtime_error(file + " names a package that is not there: " + name);
        return path.string();
    };
    std::vector<ReleasePair> out;
    for (const auto& f : read_fields(file, 2)) out.push_back({package(f[0]), package(f[1])});
    return out;
}

RunResult abipkgdiff_spread(const std::string& abipkgdiff, const std::vector<ReleasePair>& pairs, unsigned workers,
                            LoopCounts* counts) {
    std::atomic<size_t> changed{0}, failed{0};
    const double cpu0 = children_cpu();
    auto t0 = bench::Clock::now();
    spread(pairs.size(), workers, [&](size_t i) {
        auto r = tool::run_process(dying_with_us({abipkgdiff, pairs[i].origin, pairs[i].target}));
        // Failures are counted, not thrown as in run_loop, so one bad pair does not end the run.
        // They are tested first, so status 5 counts as failed and not as changed.
        if (r.status < 0 || (r.status & 3))
            ++failed;
        else if (r.status & 4)
            ++changed;
    });
    RunResult result{bench::seconds_since(t0), children_cpu() - cpu0, 0, {}};
    if (counts) *counts = {changed.load(), failed.load()};
    return result;
}

RunResult unpack_spread(const std::string& dir, const std::vector<ReleasePair>& pairs, unsigned workers) {
    const double cpu0 = children_cpu();
    auto t0 = bench::Clock::now();
    // Each package is an item of its own, two per pair: item 5 is the target of pair 2, item 4 its
    // origin.
    spread(pairs.size() * 2, workers, [&](size_t i) {
        const std::string& rpm = i % 2 ? pairs[i / 2].target : pairs[i / 2].origin;
        const std::string dest = dir + "/" + std::to_string(i);
        tool::fs::makedirs(dest, 0777, true);
        // cpio changes to the folder itself with -D, since the working folder of this process is
        // shared by the threads.
        tool::Command::run_mult_cmd({{"rpm2cpio", rpm}, {"cpio", "-idm", "--quiet", "-D", dest}}, std::nullopt, true);
        // Removed inside the measurement, as tarnixer removes its own trees within its run.
        tool::Command::run_mult_cmd({{"rm", "-rf", "--", dest}}, std::nullopt, true);
    });
    RunResult result{bench::seconds_since(t0), children_cpu() - cpu0, 0, {}};
    tool::fs::remove_tree(dir);
    return result;
}

}  // namespace mirrorbench
