// Reads the header dictionaries of a few hundred package files with get_hdr and, in the same
// run, the same headers through librpm (rpmReadPackageFile), and prints the ratio.
//   pkgreader_bench [COPIES]   (default 400 files, made from the test fixture packages)
#include <rpm/header.h>
#include <rpm/rpmio.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmlog.h>
#include <rpm/rpmts.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovdata/pkgreader.hpp"
#include "tool/command.hpp"
#include "tool/safetree.hpp"
#include "tool/startup.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> fixture_packages() {
    auto r = tool::run_process({FIXTURE_BUILDER, FIXTURE_DIR});
    if (r.status != 0) throw std::runtime_error("building the fixture packages failed:\n" + r.err);
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(FIXTURE_DIR))
        if (e.is_regular_file() && e.path().extension() == ".rpm") out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Best of `rounds` runs, in seconds; `release` runs untimed after each round.
double best_of(int rounds, const std::function<void()>& fn, const std::function<void()>& release) {
    double best = 1e100;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        release();
    }
    return best;
}

// The headers stay alive until the round is over, as the data collection keeps its list of
// dictionaries: both sides are timed for reading, not for freeing.
void read_with_librpm(rpmts ts, const std::vector<std::string>& files, std::vector<Header>& out) {
    for (auto& f : files) {
        FD_t fd = Fopen(f.c_str(), "r.ufdio");
        if (!fd || Ferror(fd)) throw std::runtime_error("librpm cannot open " + f);
        Header h = nullptr;
        rpmRC rc = rpmReadPackageFile(ts, fd, f.c_str(), &h);
        Fclose(fd);
        if (rc != RPMRC_OK && rc != RPMRC_NOKEY && rc != RPMRC_NOTTRUSTED)
            throw std::runtime_error("librpm cannot read " + f);
        out.push_back(h);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        const int copies = argc > 1 ? std::stoi(argv[1]) : 400;
        auto sources = fixture_packages();
        if (sources.empty()) throw std::runtime_error("no fixture packages");

        std::string dir = (fs::temp_directory_path() / "pkgreader-bench-XXXXXX").string();
        if (!::mkdtemp(dir.data())) throw std::runtime_error("cannot make a temporary directory");
        std::vector<std::string> files;
        for (int i = 0; i < copies; ++i) {
            const std::string& src = sources[static_cast<size_t>(i) % sources.size()];
            std::string dst = dir + "/" + std::to_string(i) + "-" + fs::path(src).filename().string();
            fs::copy_file(src, dst);
            files.push_back(dst);
        }

        std::vector<tool::Json> dicts;
        dicts.reserve(files.size());
        size_t keys = 0;
        auto ours = [&] {
            for (auto& f : files) dicts.push_back(ovdata::get_hdr(f));
        };
        auto drop_ours = [&] {
            keys = 0;
            for (auto& d : dicts) keys += d.size();
            dicts.clear();
        };
        std::vector<Header> headers;
        headers.reserve(files.size());
        auto drop_headers = [&] {
            for (auto h : headers) headerFree(h);
            headers.clear();
        };

        rpmReadConfigFiles(nullptr, nullptr);
        rpmSetVerbosity(RPMLOG_ERR);
        rpmts ts = rpmtsCreate();
        rpmts ts_noverify = rpmtsCreate();
        rpmtsSetVSFlags(ts_noverify, RPMVSF_MASK_NODIGESTS | RPMVSF_MASK_NOSIGNATURES);

        const int rounds = 9;
        ours();  // warm the page cache
        drop_ours();
        double t_ours = 1e100, t_rpm = 1e100, t_rpm_noverify = 1e100;
        // Interleaved, so a busy moment of the machine hits all three alike.
        for (int i = 0; i < rounds; ++i) {
            t_ours = std::min(t_ours, best_of(1, ours, drop_ours));
            t_rpm = std::min(t_rpm, best_of(1, [&] { read_with_librpm(ts, files, headers); }, drop_headers));
            t_rpm_noverify =
                std::min(t_rpm_noverify, best_of(1, [&] { read_with_librpm(ts_noverify, files, headers); }, drop_headers));
        }
        rpmtsFree(ts);
        rpmtsFree(ts_noverify);
        tool::remove_tree(dir);

        std::printf("%d package files (%zu fixture packages), best of %d rounds; headers kept until a round ends\n",
                    copies, sources.size(), rounds);
        std::printf("  get_hdr (header dictionary, %zu keys): %8.2f ms\n", keys, t_ours * 1e3);
        std::printf("  librpm rpmReadPackageFile, digests checked: %8.2f ms  ratio librpm/ours %.2f\n", t_rpm * 1e3,
                    t_rpm / t_ours);
        std::printf("  librpm rpmReadPackageFile, no checks:       %8.2f ms  ratio librpm/ours %.2f\n",
                    t_rpm_noverify * 1e3, t_rpm_noverify / t_ours);
        return 0;
    });
}
