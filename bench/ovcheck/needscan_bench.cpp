// The ELF dependency reader on one thread over the host's library and program directories,
// against rpm's `elfdeps --provides` and `elfdeps --requires` on the same file list, in the same
// run; then the reading pool's speed-up over the single thread.
//   needscan_bench [MAX_FILES] [JOBS]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ovcheck/app_check/repo_check/needscan.hpp"
#include "tool/command.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool is_elf_file(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[4] = {};
    bool ok = ::read(fd, magic, 4) == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
    ::close(fd);
    return ok;
}

std::vector<std::string> host_files(size_t max) {
    std::vector<std::string> out;
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/bin", "/usr/sbin"}) {
        DIR* d = ::opendir(dir);
        if (!d) continue;
        std::vector<std::string> names;
        while (auto* e = ::readdir(d)) names.emplace_back(e->d_name);
        ::closedir(d);
        std::sort(names.begin(), names.end());
        for (auto& n : names) {
            if (out.size() >= max) return out;
            std::string p = std::string(dir) + "/" + n;
            if (is_elf_file(p)) out.push_back(p);
        }
    }
    return out;
}

double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Reads every file on `jobs` threads; the number of files read without error.
size_t read_all(const std::vector<std::string>& files, size_t jobs) {
    std::atomic<size_t> next{0}, good{0};
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < files.size();) {
            try {
                ovcheck::app_check::repo_check::ELFDeps::execute("bench", files[i]);
                ++good;
            } catch (const std::exception&) {
            }
        }
    };
    if (jobs <= 1) {
        worker();
    } else {
        std::vector<std::jthread> pool;
        for (size_t j = 0; j < jobs; ++j) pool.emplace_back(worker);
    }
    return good;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        size_t max = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
        size_t jobs = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : std::thread::hardware_concurrency();
        auto files = host_files(max);
        std::string list;
        for (auto& f : files) list += f + "\n";
        std::printf("files: %zu\n", files.size());

        read_all(files, 1);  // warm the page cache for both sides
        auto t0 = Clock::now();
        size_t good = read_all(files, 1);
        double ours = seconds(t0);

        tool::SpawnOptions opts;
        opts.input = list;
        t0 = Clock::now();
        auto prov = tool::run_process({"/usr/lib/rpm/elfdeps", "--provides"}, opts);
        auto req = tool::run_process({"/usr/lib/rpm/elfdeps", "--requires"}, opts);
        double theirs = seconds(t0);
        if (prov.status != 0 || req.status != 0) std::fprintf(stderr, "elfdeps failed\n");

        t0 = Clock::now();
        read_all(files, jobs);
        double pooled = seconds(t0);

        std::printf("ELFDeps one thread: %.3f s (%zu read)\n", ours, good);
        std::printf("elfdeps --provides + --requires: %.3f s\n", theirs);
        std::printf("ratio ours/elfdeps: %.2f\n", ours / theirs);
        std::printf("pool of %zu: %.3f s, speed-up %.2fx\n", jobs, pooled, ours / pooled);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "needscan_bench: %s\n", e.what());
        return 1;
    } catch (...) {
        std::fprintf(stderr, "needscan_bench: unknown error\n");
        return 1;
    }
}
