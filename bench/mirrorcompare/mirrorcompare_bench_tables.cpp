/*
 * Prints the benchmark's results as text: the first difference between two sets of reports, and
 * the table of times. print_table_head and print_row use the same column widths, so a change to
 * one needs the same change in the other.
 */
#include <algorithm>
#include <cstdio>

#include "mirrorcompare_bench.hpp"

namespace mirrorbench {

void show_difference(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    for (const auto& [path, text] : a) {
        // Only the paths of `a` are walked; one that just `b` has shows up in the count at the
        // end.
        auto it = b.find(path);
        if (it == b.end()) {
            std::printf("  %s: only in the first\n", path.c_str());
            return;
        }
        if (it->second == text) continue;
        auto la = tool::py_splitlines(text), lb = tool::py_splitlines(it->second);
        for (size_t k = 0; k < std::max(la.size(), lb.size()); ++k) {
            // Past its end the shorter document reads as empty lines.
            const std::string x = k < la.size() ? la[k] : "", y = k < lb.size() ? lb[k] : "";
            if (x != y) {
                // Long lines are shown from a little before their first different character.
                size_t col = 0;
                while (col < x.size() && col < y.size() && x[col] == y[col]) ++col;
                if (col <= 200) {
                    std::printf("  %s line %zu:\n    %.300s\n    %.300s\n", path.c_str(), k + 1, x.c_str(), y.c_str());
                } else {
                    // A first difference at index 250 prints from index 150, shown as column 151,
                    // so 100 equal characters lead up to it.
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

void print_table_head() {
    std::printf("%-32s %10s %10s %14s %14s\n", "", "min s", "median s", "median CPU s", "median MiB");
}

void print_row(const std::string& name, const Timings& t, bool memory) {
    // An empty series has no median to print, such as the baseline's when none was given.
    if (t.wall.s.empty()) return;
    const std::string rss = memory ? std::to_string(static_cast<long>(t.rss.median())) : "";
    std::printf("%-32s %10.2f %10.2f %14.2f %14s\n", name.c_str(), t.wall.min(), t.wall.median(), t.cpu.median(),
                rss.c_str());
}

}  // namespace mirrorbench
