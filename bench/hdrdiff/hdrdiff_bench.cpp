// The header API comparison of a real multi-header library pair (zlib and libarchive headers,
// copied twice and edited once) against what a user would otherwise run: clang -fsyntax-only
// over the same headers of both versions, measured in the same run.
//
//   hdrdiff_bench [rounds]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "executor/hdrdiff.hpp"
#include "tool/command.hpp"
#include "tool/pytext.hpp"
#include "tool/startup.hpp"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kHeaders = {"zlib.h", "zconf.h", "archive.h", "archive_entry.h"};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

/// Copies the system headers below ROOT/<side>__rpm__/usr/include/; the target gets API changes.
std::vector<std::string> make_side(const std::string& root, const std::string& side, bool edit) {
    std::vector<std::string> out;
    for (const auto& h : kHeaders) {
        std::string text = slurp("/usr/include/" + h);
        if (edit && h == "zlib.h")
            text = tool::py_replace(text, "uInt     avail_in;", "uLong    avail_in;");
        if (edit && h == "archive.h")
            text += "\nstruct bench_added { int a; };\nint bench_new_fn(struct bench_added *p);\n";
        std::string path = root + "/_" + side + "__rpm__/usr/include/" + h;
        spit(path, text);
        out.push_back(path);
    }
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [&](int ac, char** av) {
        int rounds = ac > 1 ? std::max(1, std::atoi(av[1])) : 5;
        for (const auto& h : kHeaders)
            if (!fs::exists("/usr/include/" + h)) {
                std::cerr << "missing /usr/include/" << h << " (zlib1g-dev, libarchive-dev)\n";
                return 1;
            }
        std::string clang = tool::find_program("clang-16", {{"PATH", "/usr/bin:/bin"}});
        if (clang.empty()) {
            std::cerr << "clang-16 not found\n";
            return 1;
        }
        std::string root = fs::temp_directory_path().string() + "/hdrdiff-bench-" + std::to_string(::getpid());
        auto origin = make_side(root, "origin", false);
        auto target = make_side(root, "target", true);

        auto ours = [&](unsigned jobs) {
            executor::HeaderListPackage o(origin, "lib-1", "lib-1.src.rpm"), t(target, "lib-2", "lib-2.src.rpm");
            executor::ApiCompareExecutor ex(&o, &t);
            ex.parse_jobs = jobs;
            return ex.compare();
        };
        tool::Json result = ours(1);  // warm-up, and the result we report
        size_t changed = 0;
        for (const auto& [k, v] : result.items())
            if (v["change type"] != "same") ++changed;

        auto time_ours = [&](unsigned jobs) {
            auto t0 = std::chrono::steady_clock::now();
            for (int r = 0; r < rounds; ++r) ours(jobs);
            return seconds_since(t0) / rounds;
        };
        double ours_seq = time_ours(1);
        unsigned par_jobs = executor::ApiCompareExecutor(nullptr, nullptr).parse_jobs;
        double ours_par = time_ours(par_jobs);

        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r)
            for (const auto* side : {&origin, &target})
                for (const auto& h : *side) {
                    std::string inc = h.substr(0, h.rfind('/'));
                    auto pr = tool::run_process({clang, "-fsyntax-only", "-x", "c", "-I" + inc, h});
                    if (pr.status != 0) std::cerr << "clang: " << h << ": " << pr.err.substr(0, 200) << "\n";
                }
        double clang_time = seconds_since(t0) / rounds;

        std::printf("headers: %zu per side (%s), records: %zu (%zu not same), rounds: %d\n", kHeaders.size(),
                    tool::py_join(kHeaders, " ").c_str(), result.size(), changed, rounds);
        std::printf("api comparison, 1 parse at a time: %8.1f ms\n", ours_seq * 1000);
        std::printf("api comparison, %u parses at once: %8.1f ms\n", par_jobs, ours_par * 1000);
        std::printf("clang -fsyntax-only, every header: %8.1f ms\n", clang_time * 1000);
        std::printf("ratio api comparison / clang: %.2f (1 at a time), %.2f (%u at once)\n", ours_seq / clang_time,
                    ours_par / clang_time, par_jobs);
        fs::remove_all(root);
        return 0;
    });
}
