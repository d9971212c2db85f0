/*
 * Times a mirror comparison of several target sides against one origin, beside two anchors that
 * use as many worker threads as there are usable cores. A first pass per side, whose times are
 * dropped, checks the reports: against those of the baseline program if one is given, and against
 * those of the first side, which serves as the reference. The sampling rounds then call run_ours,
 * abipkgdiff_spread and unpack_spread in rotating order and collect the times per side for the
 * tables and ratios. The returned flag rests on the report checks alone; a missed time goal does
 * not change it.
 */
#include <cstdio>

#include "mirrorcompare_bench.hpp"
#include "tool/base/fileio.hpp"
#include "tool/config/jobbudget.hpp"

namespace mirrorbench {

namespace {

// The rebuilt pair's reports with the target's folder named as the identical pair's: what must
// then be equal is everything else.
std::map<std::string, std::string> renamed(std::map<std::string, std::string> docs, const std::string& from,
                                           const std::string& to) {
    // Only the texts are rewritten, not the paths used as keys. The search goes on behind the
    // inserted name, so a `to` that contains `from` is not replaced again without end.
    for (auto& [path, text] : docs)
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return docs;
}

// The time series of one side. `old` stays empty when no baseline program is given, and the
// printing code below tests for that.
struct SideSamples {
    Timings mine, old, loop, floor;
};

}  // namespace

bool release_set(const std::string& dir, const std::string& base, const std::vector<ReleaseSide>& sides,
                 const std::string& abipkgdiff, const std::string& baseline, int samples) {
    // `sides` must hold at least one entry: sides[0] is read for the heading and again as the
    // reference.
    const unsigned workers = tool::usable_cores();
    std::printf("set release: ours: tarnixer repo -l 3 -abi-l 3 (default pool); anchors on the same %u cores:"
                " one abipkgdiff per pair, and rpm2cpio | cpio -idm of both sides; input: %zu real package pairs,"
                " %zu target sides%s\n",
                workers, sides[0].pairs.size(), sides.size(),
                baseline.empty() ? "" : ("; baseline " + baseline).c_str());
    std::fflush(stdout);
    // Ours and the baseline get the same options, so their reports and times differ by the program
    // alone.
    const tool::Argv options{"-l", "3", "-abi-l", "3"};
    bool same = true;
    std::map<std::string, std::string> first_docs;
    for (const ReleaseSide& side : sides) {
        LoopCounts counts;
        // Only the counts are kept from this run; its time is dropped.
        abipkgdiff_spread(abipkgdiff, side.pairs, workers, &counts);
        RunResult ours = run_ours(dir + "/rwarm-" + side.target, base, nullptr, options, TARNIXER_PROGRAM, side.target);
        if (!baseline.empty()) {
            RunResult old = run_ours(dir + "/rwarm-base-" + side.target, base, nullptr, options, baseline, side.target);
            // This compares the report paths as well as their texts, so a report that only one
            // program wrote also counts as a difference.
            const bool equal = old.json == ours.json;
            std::printf("%s: the %zu JSON/CSV reports of ours and the baseline %s\n", side.name.c_str(),
                        ours.json.size(), equal ? "byte-identical" : "DIFFERENT");
            if (!equal) show_difference(old.json, ours.json);
            same = same && equal;
        }
        std::printf("%s: ABI changed or removed: tarnixer %zu; abipkgdiff changed %zu, failed %zu\n", side.name.c_str(),
                    abi_changed(ours), counts.changed, counts.failed);
        // True for the first side only: run_ours throws when repo.json is missing, so the map it
        // returns is never empty.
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
            // The loop walks only this side's reports, so one that just the first side has shows
            // in the sizes: 9 equal reports against 10 leave `faults` empty but still fail here.
            // Differing summaries and unreadable objects do not fail the check.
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
    // The baseline is the last kind of a side, so that without it the numbers of the other three
    // stay as they are.
    const int per_side = baseline.empty() ? 3 : 4;
    const int kinds = per_side * static_cast<int>(sides.size());
    for (int s = 0; s < samples; ++s) {
        const std::string tag = std::to_string(s);
        for (int k = 0; k < kinds; ++k) {
            // Each round starts one kind later, so that no kind always runs first. With two sides
            // and no baseline there are 6 kinds, and round 1 runs 1, 2, 3, 4, 5, 0; kind 4 is then
            // side 1 (4 / 3) with case 1 (4 % 3), its abipkgdiff run.
            const int kind = (s + k) % kinds;
            const ReleaseSide& side = sides[kind / per_side];
            SideSamples& g = got[kind / per_side];
            // Kind and sample together make the folder name unique, as in "r4-1", so no run meets
            // the files of another.
            const std::string where = dir + "/r" + std::to_string(kind) + "-" + tag;
            switch (kind % per_side) {
                case 0: g.mine.add(run_ours(where, base, nullptr, options, TARNIXER_PROGRAM, side.target)); break;
                case 1: g.loop.add(abipkgdiff_spread(abipkgdiff, side.pairs, workers, nullptr)); break;
                case 2: g.floor.add(unpack_spread(where, side.pairs, workers)); break;
                case 3: g.old.add(run_ours(where, base, nullptr, options, baseline, side.target)); break;
            }
        }
        // Each kind ran exactly once in this round, so back() is the time of sample `s` in each
        // series.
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
        // Peak memory is shown for the tarnixer rows only, because the anchor runs leave
        // max_rss_kb at 0. The baseline row needs no test here: print_row skips an empty series.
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
        // These are ratios of medians, not medians of ratios. Below 1 means less time than the
        // anchor: 8 s against 10 s gives 0.80.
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

}  // namespace mirrorbench
