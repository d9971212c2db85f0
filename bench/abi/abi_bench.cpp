// sodiff against what a user would otherwise run, Debian's abidiff, on the same real pairs in one
// run: our tool library built twice with debug information (one signature changed), and the
// machine's libxml2 and libcurl objects. Both compare one pair at a time; the counts must agree.
//
//   abi_bench [rounds]
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tool/base/pyregex.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/start/startup.hpp"
#include "vidadizuruvu/binding.hpp"

namespace fs = std::filesystem;

namespace {

// One comparison to run: the row's label and the paths of the two shared objects, old side first.
struct Pair {
    std::string label, old_so, new_so;
};

// Uses the steady clock, so a change of the system time during a run cannot distort the result.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// The six counts of abidiff's summary (removed and added with the symbols no debug info names).
std::array<long, 6> abidiff_totals(const std::string& text) {
    // Filtered-out numbers are matched but not captured, so they never enter the totals.
    static const tool::PyRegex decls(
        "(Functions|Variables) changes summary: (\\d+) Removed(?: \\(\\d+ filtered out\\))?, (\\d+) Changed"
        "(?: \\(\\d+ filtered out\\))?, (\\d+) Added");
    // Symbol summaries carry no Changed count, so this pattern captures only two numbers.
    static const tool::PyRegex syms("(Function|Variable) symbols changes summary: (\\d+) Removed"
                                    "(?: \\(\\d+ filtered out\\))?, (\\d+) Added");
    // Slots 0 to 2 are functions removed, changed and added; slots 3 to 5 are the same for
    // variables.
    std::array<long, 6> t{};
    for (const std::string& line : tool::py_splitlines(text)) {
        if (auto m = decls.match(line)) {
            size_t base = (*m)[1] == "Functions" ? 0 : 3;
            // Adds rather than assigns, because a symbols line feeds the same slots. "Functions
            // changes summary: 1 Removed, 2 Changed, 3 Added" and then "Function symbols changes
            // summary: 0 Removed, 4 Added" give 1,2,7.
            for (size_t i = 0; i < 3; ++i) t[base + i] += std::stol((*m)[2 + i]);
        } else if (auto m2 = syms.match(line)) {
            size_t base = (*m2)[1] == "Function" ? 0 : 3;
            t[base] += std::stol((*m2)[2]);
            t[base + 2] += std::stol((*m2)[3]);
        }
    }
    return t;
}

// Joins the counts with commas, as in "1,2,7,0,0,0"; the string is empty only before the first
// count.
std::string show(const std::array<long, 6>& t) {
    std::string s;
    for (long v : t) s += (s.empty() ? "" : ",") + std::to_string(v);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [&](int ac, char** av) {
        // At least one round, since the totals are divided by this number; text that is no number
        // reads as 0 and becomes 1.
        int rounds = ac > 1 ? std::max(1, std::atoi(av[1])) : 3;
        std::string abidiff = tool::find_program("abidiff", {{"PATH", "/usr/bin:/bin"}});
        if (abidiff.empty()) {
            std::cerr << "abidiff not found (abigail-tools)\n";
            return 1;
        }
        const std::string lib = "/usr/lib/x86_64-linux-gnu/";
        std::vector<Pair> pairs = {{"tool -g, one signature changed", ABIBENCH_TOOL1, ABIBENCH_TOOL2}};
        // Pairs with a file absent on this machine are dropped, so the times of two machines may
        // cover different pairs.
        for (const Pair& p : {Pair{"libxml2 against itself", lib + "libxml2.so.2", lib + "libxml2.so.2"},
                              Pair{"libcurl openssl -> gnutls", lib + "libcurl.so.4", lib + "libcurl-gnutls.so.4"},
                              Pair{"libcurl gnutls -> nss", lib + "libcurl-gnutls.so.4", lib + "libcurl-nss.so.4"}})
            if (fs::exists(p.old_so) && fs::exists(p.new_so)) pairs.push_back(p);

        // The counts are compared in a pass of their own, outside the timing.
        bool agree = true;
        for (const Pair& p : pairs) {
            auto rec = vidadizuruvu::sodiff(p.old_so, "", p.new_so, "");
            auto ad = tool::run_process({abidiff, p.old_so, p.new_so});
            // Stays all zero when sodiff gives no record or a nonzero retcode; `same` tests both
            // again, so those zeros cannot pass as agreement.
            std::array<long, 6> ours{};
            if (rec && (*rec)["retcode"] == 0)
                for (size_t i = 0; i < 6; ++i) ours[i] = (*rec)["rettotal"][i];
            std::array<long, 6> theirs = abidiff_totals(ad.out);
            bool same = rec && (*rec)["retcode"] == 0 && ours == theirs;
            // One mismatch decides the exit status, but the remaining pairs are still compared and
            // printed.
            agree = agree && same;
            std::printf("%-32s sodiff %-18s abidiff %-18s %s\n", p.label.c_str(), show(ours).c_str(),
                        show(theirs).c_str(), same ? "equal" : "DIFFERENT");
        }

        double ours = 0, theirs = 0;
        for (int r = 0; r < rounds; ++r) {
            // Alternate who goes first, so neither always meets a cold page cache.
            for (int side = 0; side < 2; ++side) {
                // Round 0 starts with sodiff, round 1 with abidiff; each round runs both once.
                bool sodiff_turn = (r + side) % 2 == 0;
                // One measurement spans every pair, and abidiff's includes starting a process per
                // pair.
                auto t0 = std::chrono::steady_clock::now();
                for (const Pair& p : pairs) {
                    if (sodiff_turn)
                        vidadizuruvu::sodiff(p.old_so, "", p.new_so, "");
                    else
                        tool::run_process({abidiff, p.old_so, p.new_so});
                }
                (sodiff_turn ? ours : theirs) += seconds_since(t0);
            }
        }
        // Mean seconds per round over all pairs together: 0.6 s in 3 rounds prints as 200.0 ms.
        ours /= rounds;
        theirs /= rounds;
        std::printf("pairs: %zu, rounds: %d\n", pairs.size(), rounds);
        std::printf("sodiff, one pair at a time:  %8.1f ms\n", ours * 1000);
        std::printf("abidiff, one pair at a time: %8.1f ms\n", theirs * 1000);
        std::printf("ratio sodiff / abidiff: %.2f (goal: at most 1.20)\n", ours / theirs);
        // Only the counts decide the status; missing the ratio goal does not fail the run.
        return agree ? 0 : 1;
    });
}
