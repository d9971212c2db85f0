// Times ksymcheck mode 5 on two real Module.symvers files (Debian 6.1.0-57 and -58 amd64, about
// 24700 symbols each) against what a user would otherwise run: an awk script doing the same
// sorting, and the plain first-match search from the start of the list.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tool/command.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the mean seconds of one call: a single clock span covers the whole loop and is divided
// by `rounds`, which must be above zero. 20 rounds taking 0.5 s in total give 0.025.
double seconds_of(const std::function<void()>& f, int rounds) {
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) f();
    return std::chrono::duration<double>(Clock::now() - t0).count() / rounds;
}

// The whole unpacked text passes through memory before it is written. `stem()` drops only the last
// extension, so `Module.symvers-6.1.0-57-amd64.xz` becomes `Module.symvers-6.1.0-57-amd64`, and
// the two lists get different names in the same folder.
std::string unpack(const std::string& xz, const std::string& dir) {
    auto r = tool::run_process({"xz", "-dc", xz});
    if (r.status != 0) {
        std::fprintf(stderr, "cannot unpack %s: %s\n", xz.c_str(), r.err.c_str());
        std::exit(1);
    }
    std::string out = dir + "/" + std::filesystem::path(xz).stem().string();
    std::ofstream(out, std::ios::binary) << r.out;
    return out;
}

struct Rec {
    std::string crc, name;
};

std::vector<Rec> read_list(const std::string& path) {
    std::vector<Rec> v;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        Rec r;
        // Lines with fewer than two fields are skipped and further fields ignored. Duplicate names
        // stay in file order, which the first-match search relies on.
        if (ls >> r.crc >> r.name) v.push_back(r);
    }
    return v;
}

// The plain search: every source symbol walks the destination list from its start.
std::pair<size_t, size_t> plain_search(const std::vector<Rec>& src, const std::vector<Rec>& dst) {
    // `k` counts names found with another CRC, `n` names not found at all; matching symbols are
    // counted in neither.
    size_t k = 0, n = 0;
    for (const Rec& s : src) {
        const Rec* hit = nullptr;
        for (const Rec& d : dst)
            if (d.name == s.name) {
                hit = &d;
                break;
            }
        if (!hit)
            ++n;
        else if (hit->crc != s.crc)
            ++k;
    }
    return {k, n};
}

}  // namespace

int main() {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char root_tmpl[] = "/tmp/ksymcheck-bench-XXXXXX";
    if (!::mkdtemp(root_tmpl)) return 1;
    const std::string root = root_tmpl;
    std::filesystem::create_directories(root + "/usr/share/orvane-tarnixer/output");
    ::setenv("TARNIXER_SYSROOT", root.c_str(), 1);

    const std::string src = unpack(KSYMCHECK_BENCH_DATA "/Module.symvers-6.1.0-57-amd64.xz", root);
    const std::string dst = unpack(KSYMCHECK_BENCH_DATA "/Module.symvers-6.1.0-58-amd64.xz", root);

    auto run_ksymcheck = [&] {
        auto r = tool::run_process({KSYMCHECK_PROGRAM, "-t", "5", "-a", "x86_64", "-s", src, "-d", dst});
        if (r.status != 0) std::exit(1);
    };
    // `NR==FNR` holds only while awk reads its first file, so the destination list must come first
    // on the command line. Keeping the first CRC of a repeated name gives the same answer as the
    // first-match search.
    const std::string awk_prog = "NR==FNR { if (NF >= 2 && !($2 in d)) d[$2] = $1; next } "
                                 "NF >= 2 { a++; if (!($2 in d)) n++; else if (d[$2] != $1) k++ } "
                                 "END { print a, k, n }";
    auto run_awk = [&] {
        auto r = tool::run_process({"awk", awk_prog, dst, src});
        if (r.status != 0) std::exit(1);
    };

    const double ks = seconds_of(run_ksymcheck, 20);
    const double awk = seconds_of(run_awk, 20);
    auto s = read_list(src), d = read_list(dst);
    // Declared outside the lambda because the counts are printed beside the tool's own result line
    // below.
    std::pair<size_t, size_t> plain_counts;
    // One round is enough here: this search is quadratic and takes far longer than the clock's
    // resolution.
    const double plain = seconds_of([&] { plain_counts = plain_search(s, d); }, 1);

    std::string result;
    {
        std::ifstream in(root + "/usr/share/orvane-tarnixer/output/sys_comapre.txt");
        std::getline(in, result);
    }
    std::printf("mode 5, %zu against %zu symbols (%s; plain search: %zu incompatible, %zu outside)\n", s.size(),
                d.size(), result.c_str(), plain_counts.first, plain_counts.second);
    // Ratios divide the other way's time by ksymcheck's, so above 1 means ksymcheck was faster: 30
    // ms against 10 ms prints 3.00x.
    std::printf("  ksymcheck (whole process):  %8.2f ms\n", ks * 1e3);
    std::printf("  awk, same sorting:          %8.2f ms   ratio %.2fx\n", awk * 1e3, awk / ks);
    std::printf("  plain search, in process:   %8.2f ms   ratio %.2fx\n", plain * 1e3, plain / ks);

    std::filesystem::remove_all(root);
    return 0;
}
