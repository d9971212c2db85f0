// The ELF dependency reader (ELFDeps::execute, results kept by index as repository mode keeps
// them, and apart from that with each record dropped at once) on one thread and on repository mode's default reading
// pool, against rpm's `elfdeps --provides` plus `elfdeps --requires` over the same file list, on the host's shared
// libraries and programs, each kind alone and both together. Every side is run once untimed
// first, so all of them read from a warm page cache; the samples are interleaved. Last, the
// pool's records are checked against the one thread's.
//   needscan_bench [SAMPLES [MAX_PER_KIND]]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/benchdir.hpp"
#include "ovcheck/app_check/repo_check/mirrorfit.hpp"
#include "ovcheck/app_check/repo_check/needscan.hpp"
#include "tool/command.hpp"
#include "tool/config/jobbudget.hpp"
#include "tool/fs/fd.hpp"
#include "tool/process/workerpool.hpp"

namespace {

using ovcheck::ELFDeps;
using ovcheck::ELFInfo;

const char* kElfdeps = "/usr/lib/rpm/elfdeps";

bool is_elf_file(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const tool::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char magic[4] = {};
    return ::read(fd.get(), magic, 4) == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// The regular ELF files of `dir` (links left out: each file once) whose names pass `keep`, sorted.
template <class Keep>
std::vector<std::string> elf_files(const char* dir, size_t max, Keep keep) {
    std::vector<std::string> names, out;
    if (DIR* d = ::opendir(dir)) {
        while (auto* e = ::readdir(d)) names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
        if (out.size() >= max) break;
        std::string p = std::string(dir) + "/" + n;
        if (keep(n) && is_elf_file(p)) out.push_back(p);
    }
    return out;
}

double cpu_seconds() {
    timespec t;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

struct Run {
    double wall = 0, cpu = 0;
    size_t read = 0;
};

// Reads every file on `jobs` threads, keeping the records by index (freed after the clock stops,
// or handed to `out`) or dropping each at once.
Run read_all(const std::vector<std::string>& files, size_t jobs, bool keep = true,
             std::vector<std::shared_ptr<ELFInfo>>* out = nullptr) {
    std::vector<std::shared_ptr<ELFInfo>> done(files.size());
    // Taken as repository mode's pool takes them (the order is worked out inside the clock).
    std::vector<size_t> order;
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t n; (n = next.fetch_add(1)) < files.size();) {
            size_t i = order.empty() ? n : order[n];
            try {
                auto rec = ELFDeps::execute("bench", files[i]);
                if (keep)
                    done[i] = std::move(rec);
                else
                    done[i] = std::make_shared<ELFInfo>("", "");
            } catch (const std::exception&) {
            }
        }
    };
    Run r;
    double c0 = cpu_seconds();
    auto t0 = bench::Clock::now();
    if (jobs <= 1) {
        worker();
    } else {
        order = ovcheck::read_order(files);
        std::vector<std::thread> pool;
        for (size_t j = 0; j < jobs; ++j) pool.push_back(tool::start_thread({}, worker));
        for (auto& t : pool) t.join();
    }
    r.wall = bench::seconds_since(t0);
    r.cpu = cpu_seconds() - c0;
    for (auto& d : done) r.read += d != nullptr;
    if (out) *out = std::move(done);
    return r;
}

// Whether the pool's records are the one thread's, file by file (as their dictionaries).
bool same_records(const std::vector<std::string>& files, size_t jobs) {
    std::vector<std::shared_ptr<ELFInfo>> one, pool;
    read_all(files, 1, true, &one);
    read_all(files, jobs, true, &pool);
    for (size_t i = 0; i < files.size(); ++i) {
        if (!one[i] != !pool[i]) return false;
        if (one[i] && one[i]->as_dict() != pool[i]->as_dict()) return false;
    }
    return true;
}

double elfdeps(const std::string& list) {
    tool::SpawnOptions opts;
    opts.input = list;
    auto t0 = bench::Clock::now();
    auto prov = tool::run_process({kElfdeps, "--provides"}, opts);
    auto req = tool::run_process({kElfdeps, "--requires"}, opts);
    double s = bench::seconds_since(t0);
    if (prov.status != 0 || req.status != 0) throw std::runtime_error("elfdeps failed: " + prov.err + req.err);
    return s;
}

void measure(const char* what, const std::vector<std::string>& files, int samples) {
    if (files.empty()) return;
    std::string list;
    for (auto& f : files) list += f + "\n";
    size_t jobs = ovcheck::read_jobs(files.size());
    // Warm-up of every side: the page cache holds the files for all of them alike.
    read_all(files, 1);
    read_all(files, jobs);
    elfdeps(list);
    bench::Samples one, pool, theirs, one_cpu, pool_cpu, ratio, speedup, one_drop, pool_drop, ratio_drop;
    size_t read = 0;
    for (int i = 0; i < samples; ++i) {
        Run a = read_all(files, 1);
        double t = elfdeps(list);
        Run b = read_all(files, jobs);
        Run c = read_all(files, 1, false);
        Run d = read_all(files, jobs, false);
        one_drop.add(c.wall);
        pool_drop.add(d.wall);
        ratio_drop.add(c.wall / t);
        read = a.read;
        one.add(a.wall);
        one_cpu.add(a.cpu);
        theirs.add(t);
        pool.add(b.wall);
        pool_cpu.add(b.cpu);
        ratio.add(a.wall / t);
        speedup.add(a.wall / b.wall);
    }
    std::printf("%s: %zu files (%zu read)\n", what, files.size(), read);
    std::printf("  ELFDeps one thread          min %.3f  median %.3f s  (cpu median %.3f s)\n", one.min(), one.median(),
                one_cpu.median());
    std::printf("  elfdeps --provides+requires min %.3f  median %.3f s\n", theirs.min(), theirs.median());
    std::printf("  default pool of %-3zu         min %.3f  median %.3f s  (cpu median %.3f s)\n", jobs, pool.min(),
                pool.median(), pool_cpu.median());
    std::printf("  one thread / elfdeps: min %.2f  median %.2f;  pool speed-up over one thread: max %.2fx  median %.2fx"
                " on %u cores\n",
                ratio.min(), ratio.median(), *std::max_element(speedup.s.begin(), speedup.s.end()), speedup.median(),
                tool::usable_cores());
    std::printf("  records dropped at once (the reading alone): one thread min %.3f  median %.3f s, pool min %.3f  "
                "median %.3f s; one thread / elfdeps median %.2f\n",
                one_drop.min(), one_drop.median(), pool_drop.min(), pool_drop.median(), ratio_drop.median());
    std::printf("  pool's records identical to one thread's: %s\n", same_records(files, jobs) ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
        size_t max = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
        if (::access(kElfdeps, X_OK) != 0)
            throw std::runtime_error(std::string(kElfdeps) + " is missing (Debian package rpm)");
        auto libs = elf_files("/usr/lib/x86_64-linux-gnu", max,
                              [](const std::string& n) { return n.find(".so") != std::string::npos; });
        auto progs = elf_files("/usr/bin", max, [](const std::string&) { return true; });
        std::vector<std::string> both = libs;
        both.insert(both.end(), progs.begin(), progs.end());
        std::printf(
            "ELFDeps::execute of every file (records kept) on one thread and on the reading pool's default size, "
            "vs one `elfdeps --provides` plus one `elfdeps --requires` process over the same list; input: the "
            "host's /usr/lib/x86_64-linux-gnu/*.so* and /usr/bin ELF files (regular files, no links), all sides "
            "warmed once; %d interleaved samples\n",
            samples);
        measure("shared libraries", libs, samples);
        measure("programs", progs, samples);
        measure("both", both, samples);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "needscan_bench: %s\n", e.what());
        return 1;
    } catch (...) {
        std::fprintf(stderr, "needscan_bench: unknown error\n");
        return 1;
    }
}
