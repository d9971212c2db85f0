/*
 * Benchmarks tarnixer on two real releases, with and without the header comparison, against an
 * abipkgdiff run per pair and a bare unpack of the packages. An unmeasured round first reports how
 * often packages were fetched and checks that both header paths, and the baseline program if one
 * is given, write the same documents. Reports are compared exactly at first, and only on a
 * mismatch again with each run's own folder names replaced by fixed words. The timed rounds then
 * rotate through the kinds of run and feed the tables and ratios, while the result returned comes
 * from the warm-up checks alone.
 */
#include <cstdio>
#include <cstdlib>

#include "mirrorcompare_bench.hpp"
#include "tool/base/fileio.hpp"
#include "tool/config/jobbudget.hpp"

namespace mirrorbench {

namespace {

// Sums the fetches and counts the paths fetched more than once: counts of 1, 2 and 1 print as 4
// package files, 1 of the 3 packages more than once.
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
    // `insert` leaves existing keys alone, so a path present in both maps would keep its JSON or
    // CSV text.
    docs.insert(run.pages.begin(), run.pages.end());
    return docs;
}

// A setting for the runs of one kind, gone again however the run ends.
struct ScopedSetting {
    // Only the pointer is kept, and the destructor needs it again, so the name must outlive the
    // object; the caller passes a literal.
    const char* name;
    ScopedSetting(const char* n, const char* value) : name(n) { ::setenv(name, value, 1); }
    ~ScopedSetting() { ::unsetenv(name); }
};

// The header comparison's previous path: every header parsed and read in full.
RunResult run_full_parse(const std::string& dir, const std::string& base, const tool::Argv& options) {
    // Must be a named object: it lives until `run_ours` has returned its result, so the setting
    // covers the whole run.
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
    // With this prefix, `<run_dir>/work/target/rpms/ab12__rpm__/usr/x.h` becomes
    // `WORK/target/rpms/TREE/usr/x.h`. The side and everything after the tree stay, so a real
    // difference in those parts still shows.
    const std::string work = run_dir + "/work/", mark = "__rpm__";
    for (auto& [path, text] : docs) {
        std::string out;
        size_t from = 0;
        for (size_t at; (at = text.find(work, from)) != std::string::npos;) {
            out.append(text, from, at - from).append("WORK/");
            // `from` marks the first character not yet copied to `out`. It moves past the prefix
            // before the tree name is looked for, so leaving the iteration early loses no text.
            from = at + work.size();
            // SIDE/rpms/<random>__rpm__/...
            const size_t side = text.find('/', from);
            // Passes npos on instead of searching from `side + 1`, which would wrap to 0 and find
            // a slash at the start of the text.
            const size_t tree = side == std::string::npos ? side : text.find('/', side + 1);
            if (tree == std::string::npos) continue;
            const size_t end = text.find('/', tree + 1), at_mark = text.find(mark, tree + 1);
            // The mark must lie in the path component right after the second slash. One found
            // beyond the next slash belongs to some later path, and replacing up to it would
            // swallow the text between.
            if (at_mark == std::string::npos || (end != std::string::npos && at_mark > end)) continue;
            out.append(text, from, tree + 1 - from).append("TREE");
            from = at_mark + mark.size();
        }
        // Copies what follows the last match; a document without the prefix comes out unchanged.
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
    // Each side is rewritten with its own run folder, as the two runs worked in different ones.
    const auto ma = without_work_folder(a, dir_a), mb = without_work_folder(b, dir_b);
    const bool equal = ma == mb;
    // Documents that differ; when `equal`, by their work folders alone.
    auto differing = [](const std::map<std::string, std::string>& x, const std::map<std::string, std::string>& y) {
        // Counts the documents of `x` that `y` lacks or holds with other text; documents found
        // only in `y` are not counted.
        size_t n = 0;
        for (const auto& [path, text] : x) {
            auto it = y.find(path);
            n += it == y.end() || it->second != text;
        }
        return n;
    };
    // Counted on the untouched documents, so when `equal` holds this is the number that differ by
    // folder names alone.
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
            // `shown` grows only for documents that differ, because `&&` stops before it
            // otherwise. At most 20 paths are listed.
            if ((it == mb.end() || it->second != text) && shown++ < 20) std::printf("  differs: %s\n", path.c_str());
        }
    }
    return equal;
}

// One set of timings per kind of run; `old` stays empty without a baseline program, and the output
// below checks for that.
struct RealSamples {
    Timings plain, api, full, old, loop, floor;
};

}  // namespace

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
    // These paths are kept because `same_reports` needs them again to replace each run's work
    // folder.
    const std::string at_api = dir + "/xwarm-api", at_full = dir + "/xwarm-full", at_old = dir + "/xwarm-base";
    // Throws away counts left by sets that ran earlier on the same server, so the next `take()`
    // covers the plain run only.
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
        // Drops the fetches of the `REUSE=0` run, which were not printed and would otherwise be
        // added to the baseline's.
        fetches.take();
        const RunResult old = run_ours(at_old, base, nullptr, api, baseline);
        print_fetches("the baseline's -api", fetches.take());
        // The call stands left of `&&` so that the baseline is compared and reported even when the
        // first check has already failed.
        same = same_reports("the baseline's -api and ours", old, at_old, warm_api, at_api) && same;
    }
    std::fflush(stdout);

    RealSamples g;
    // The baseline is the last kind, so leaving it out only shortens the rotation and case 5 is
    // never reached.
    const int kinds = baseline.empty() ? 5 : 6;
    for (int s = 0; s < samples; ++s) {
        for (int k = 0; k < kinds; ++k) {
            // With 5 kinds, sample 0 runs 0 to 4 and sample 1 runs 1, 2, 3, 4, 0; each kind runs
            // once per sample.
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
        // Stays an empty string without a baseline, so one format string serves both cases.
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
    // Divides `a` by `b`, so below 1 means `a` was faster: 13 s over 10 s prints 1.30. Only `a`
    // can be empty, as the baseline is never passed as `b`.
    auto ratio = [](const char* name, const Timings& a, const Timings& b, const char* goal) {
        if (a.wall.s.empty()) return;
        std::printf("%-36s %12.2f %12.2f %12.2f  %s\n", name, a.wall.median() / b.wall.median(),
                    a.wall.min() / b.wall.min(), a.cpu.median() / b.cpu.median(), goal);
    };
    // The goals are printed for the reader only; missing one does not change the returned result.
    ratio("-api over no -api", g.api, g.plain, "<= 1.3");
    ratio("-api over abipkgdiff per pair", g.api, g.loop, "<= 0.6");
    ratio("no -api over the unpack floor", g.plain, g.floor, "");
    ratio("-api over the unpack floor", g.api, g.floor, "");
    ratio("-api REUSE=0 over no -api (before)", g.full, g.plain, "");
    ratio("baseline -api over no -api", g.old, g.plain, "");
    return same;
}

}  // namespace mirrorbench
