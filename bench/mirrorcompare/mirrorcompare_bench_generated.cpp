/*
 * Runs the two benchmark sets whose packages are generated, comparing tarnixer's default worker
 * pool with a single worker and, for the library set, also with a plain abipkgdiff loop. Both sets
 * go through the same stages: an unmeasured warm-up whose two reports are compared, then timed
 * samples in a rotating order, then a table and ratios. Only the warm-up decides the returned
 * verdict; the timed runs add nothing but seconds and CPU time. Both sets may share one `dir`, so
 * their run folders carry different prefixes.
 */
#include <cstdio>

#include "mirrorcompare_bench.hpp"

namespace mirrorbench {

bool libs_set(const std::string& dir, const std::string& base, const std::vector<PackagePair>& pairs,
              const std::string& abipkgdiff, int samples) {
    std::printf("set libs: ours: tarnixer repo -l 3 -abi-l 3; anchor: one abipkgdiff per pair, one after another;"
                " input: %zu generated C library pairs with debug packages\n",
                pairs.size());
    std::fflush(stdout);
    // One unmeasured round warms the page cache and checks that both runs agree.
    size_t loop_changed = 0;
    // The count is wanted only from this round; the timed loops below pass a null pointer instead.
    run_loop(abipkgdiff, pairs, &loop_changed);
    RunResult seq = run_ours(dir + "/warm-1", base, "1");
    RunResult par = run_ours(dir + "/warm-d", base, nullptr);
    // Compares the JSON and CSV maps by path and content, so a missing report counts as a
    // difference too. The HTML pages are not part of this check.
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
            // Turns the order by one each sample: sample 0 runs cases 0, 1, 2, sample 1 runs 1, 2,
            // 0 and sample 2 runs 2, 0, 1. Each kind still runs exactly once per sample, so no
            // kind always gets the first or last place.
            switch ((s + k) % 3) {
                case 0:
                    // The sample number in the folder name gives each run folders of its own, so
                    // none starts on an earlier run's output.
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
        // `back()` is this sample's value, since the inner loop has just added one to each list.
        std::printf("sample %d: PAIR_JOBS=1 %.2f s, default %.2f s, abipkgdiff loop %.2f s (load %s)\n", s,
                    one.s.back(), dflt.s.back(), loop.s.back(), loadavg().c_str());
        std::fflush(stdout);
    }

    std::printf("%-22s %10s %10s %14s\n", "", "min s", "median s", "median CPU s");
    std::printf("%-22s %10.2f %10.2f %14.2f\n", "tarnixer PAIR_JOBS=1", one.min(), one.median(), one_cpu.median());
    std::printf("%-22s %10.2f %10.2f %14.2f\n", "tarnixer default", dflt.min(), dflt.median(), dflt_cpu.median());
    std::printf("%-22s %10.2f %10.2f %14.2f\n", "abipkgdiff loop", loop.min(), loop.median(), loop_cpu.median());
    // The default pool is the divisor in all four ratios, so above 1 means it was faster: 12 s
    // with one worker against 4 s gives 3.00x.
    const double speedup_min = one.min() / dflt.min(), speedup_med = one.median() / dflt.median();
    const double loop_min = loop.min() / dflt.min(), loop_med = loop.median() / dflt.median();
    std::printf("libs: default over one worker: %.2fx min, %.2fx median (goal on 4 cores: at least 2.5x)\n",
                speedup_min, speedup_med);
    std::printf("libs: default over the abipkgdiff loop: %.2fx min, %.2fx median (goal: above 1x)\n", loop_min,
                loop_med);
    return same;
}

bool devel_set(const std::string& dir, const std::string& base, const std::string& big, const std::string& small,
               int samples) {
    // This list replaces the default options of `run_ours` as a whole, so both levels have to be
    // given here.
    const tool::Argv options{"-api", "-l", "0", "-abi-l", "0"};
    std::printf("set devel: ours: tarnixer repo -api -l 0, default pool; anchor: the same with TARNIXER_PAIR_JOBS=1;"
                " input: one devel pair of %s headers among %s pairs of 3 headers\n",
                big.c_str(), small.c_str());
    std::fflush(stdout);
    RunResult seq = run_ours(dir + "/dwarm-1", base, "1", options);
    RunResult par = run_ours(dir + "/dwarm-d", base, nullptr, options);
    const bool same = seq.json == par.json;
    size_t tables = 0;
    // Each comparison adds 0 or 1, which counts the documents below `api_result/` in the
    // one-worker run.
    for (const auto& [path, text] : seq.json) tables += tool::starts_with(path, "api_result/");
    std::printf("API tables written: %zu (PAIR_JOBS=1) ; the %zu JSON/CSV reports of both modes %s\n", tables,
                seq.json.size(), same ? "byte-identical" : "DIFFERENT");
    std::fflush(stdout);
    bench::Samples one, dflt, one_cpu, dflt_cpu;
    for (int s = 0; s < samples; ++s) {
        const std::string tag = std::to_string(s);
        for (int k = 0; k < 2; ++k) {
            // Even samples start with one worker and odd ones with the default pool, so a drift in
            // machine load does not always fall on the same mode.
            if ((s + k) % 2 == 0) {
                // `done-` and `ddefault-` are the library set's `one-` and `default-` with a `d`
                // in front, which keeps the folders apart when both sets run.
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

}  // namespace mirrorbench
