// Unpacks a set of RPM packages with the safe extractor and with `rpm2cpio PKG | cpio -idm`, in
// the same run, and prints the time of each and their ratio.
//   extract_bench [-r ROUNDS] [RPM or directory ...]   (default: the fixture repositories)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tool/command.hpp"
#include "tool/extract.hpp"
#include "tool/safetree.hpp"
#include "tool/startup.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> collect(const std::vector<std::string>& given) {
    std::vector<std::string> rpms;
    for (const auto& g : given) {
        if (fs::is_directory(g)) {
            for (auto& e : fs::recursive_directory_iterator(g))
                if (e.is_regular_file() && e.path().extension() == ".rpm") rpms.push_back(e.path().string());
        } else {
            rpms.push_back(g);
        }
    }
    std::sort(rpms.begin(), rpms.end());
    return rpms;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [&](int, char**) {
        int rounds = 5;
        std::vector<std::string> given;
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "-r" && i + 1 < argc)
                rounds = std::atoi(argv[++i]);
            else
                given.push_back(a);
        }
        if (given.empty()) {
            auto built = tool::run_process({TARNIXER_FIXTURE_SOURCE "/build-fixtures", TARNIXER_FIXTURE_DIR});
            if (built.status != 0) {
                std::fprintf(stderr, "%s", built.err.c_str());
                return 1;
            }
            given = {TARNIXER_FIXTURE_DIR "/pkgmeta", TARNIXER_FIXTURE_DIR "/base"};
        }
        std::vector<std::string> rpms = collect(given);
        if (rpms.empty()) {
            std::fprintf(stderr, "no RPM packages found\n");
            return 1;
        }
        std::string work = fs::temp_directory_path().string() + "/extract-bench-" + std::to_string(::getpid());
        fs::create_directories(work);

        double ours = 0, theirs = 0;
        for (int r = 0; r < rounds; ++r) {
            for (size_t i = 0; i < rpms.size(); ++i) {
                std::string a = work + "/ours-" + std::to_string(i);
                std::string b = work + "/cpio-" + std::to_string(i);
                auto t0 = Clock::now();
                tool::extract_rpm_payload(rpms[i], a);
                ours += seconds_since(t0);

                t0 = Clock::now();
                tool::Command::run_mult_cmd({{"rpm2cpio", rpms[i]}, {"cpio", "-idm", "--quiet", "-D", b}});
                theirs += seconds_since(t0);

                tool::remove_tree(a);
                tool::remove_tree(b);
            }
        }
        tool::remove_tree(work);
        std::printf("packages: %zu, rounds: %d\n", rpms.size(), rounds);
        std::printf("safe extractor:       %8.3f s\n", ours);
        std::printf("rpm2cpio | cpio -idm: %8.3f s\n", theirs);
        std::printf("ratio (rpm2cpio|cpio / extractor): %.2f\n", ours > 0 ? theirs / ours : 0.0);
        return 0;
    });
}
