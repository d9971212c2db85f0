// The safe extractor on generated packages of about 10 and 100 MB (a few dozen large files), with
// xz payloads of several blocks and of one block and with zstd payloads, and on packages shaped
// like a -devel/-headers package (10,000 small headers in 100 directories, some symbolic links),
// against `rpm2cpio X | cpio -idm` (one pipeline per package, as a user runs it) and, for xz,
// against `xz -t -T1` decoding the same payload alone. Samples are interleaved; the tree of each
// run is removed untimed. The per-file cost shows in the -devel-shaped rows: their ratio is the
// one that real header packages give.
//   extract_bench [SAMPLES]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/benchdir.hpp"
#include "ovdata/pkgreader.hpp"
#include "tool/archive/extract.hpp"
#include "tool/archive/safetree.hpp"
#include "tool/command.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/start/startup.hpp"

namespace {

// Half random text (compresses to about three quarters), half number lists (compress well).
const char* kSpec = R"(Name: benchx
Version: 1.0
Release: 1
Summary: generated package for the extractor benchmark
License: MIT
BuildArch: noarch
AutoReqProv: no
%description
Generated for the extractor benchmark.
%install
mkdir -p %{buildroot}/usr/share/benchx/sub
cd %{buildroot}/usr/share/benchx
for i in $(seq 1 %{nparts}); do
  head -c 1500000 /dev/urandom | base64 > rand-$i.txt
  seq $((i * 1000)) $((i * 1000 + 300000)) > sub/num-$i.txt
  ln -s rand-$i.txt link-$i
done
%files
/usr/share/benchx
)";

// What a -devel or -headers package holds: many small headers (0.2 to 5 kB of declarations).
const char* kDevelSpec = R"(Name: benchx
Version: 1.0
Release: 1
Summary: generated header package for the extractor benchmark
License: MIT
BuildArch: noarch
AutoReqProv: no
%description
Generated for the extractor benchmark.
%install
root=%{buildroot}/usr/include/benchx
for d in $(seq 0 99); do mkdir -p $root/d$d; done
awk -v root=$root -v n=%{nfiles} 'BEGIN {
  for (i = 0; i < n; i++) {
    f = sprintf("%%s/d%%d/h%%d.h", root, i % 100, i);
    lines = 5 + (i * 37) % 120;
    printf "#ifndef BENCHX_H%%d\n#define BENCHX_H%%d\n", i, i > f;
    for (k = 0; k < lines; k++)
      printf "struct bx%%d_%%d { int a; long b; const char *name; };\n", i, k > f;
    printf "#endif\n" > f;
    close(f);
  }
}'
for i in $(seq 0 99); do ln -s ../d$i/h$i.h $root/d0/link$i.h; done
%files
/usr/include/benchx
)";

struct Variant {
    const char* name;
    const char* payload;  // rpm's _binary_payload
    bool xz;
};

const Variant kVariants[] = {
    {"xz, several blocks", "w2T4.xzdio", true},
    {"xz, one block", "w2.xzdio", true},
    {"zstd", "w3.zstdio", false},
};

// nparts > 0: the package of large files; otherwise the -devel-shaped one of `nfiles` headers.
std::string build_package(const std::string& work, const Variant& v, int nparts, int index, int nfiles = 0) {
    const std::string spec = work + "/benchx.spec";
    std::ofstream(spec) << (nparts > 0 ? kSpec : kDevelSpec);
    const std::string name = "benchx-" + std::to_string(index) + ".rpm";
    auto r = tool::run_process(
        {"rpmbuild", "-bb", "--define", "_topdir " + work + "/top-" + std::to_string(index), "--define",
         "_rpmdir " + work, "--define", "nparts " + std::to_string(nparts), "--define",
         "nfiles " + std::to_string(nfiles), "--define", "debug_package %{nil}", "--define", "__os_install_post %{nil}",
         "--define", std::string("_binary_payload ") + v.payload, "--define", "_build_name_fmt " + name, spec});
    if (r.status != 0) throw std::runtime_error("rpmbuild failed:\n" + r.err);
    return work + "/" + name;
}

// The compressed payload alone, for xz's own decoding time.
std::string payload_file(const std::string& rpm) {
    const int64_t start = ovdata::Pkgreader(rpm).second_header()->end();
    std::ifstream in(rpm, std::ios::binary);
    in.seekg(start);
    std::string out = rpm + ".payload.xz";
    std::ofstream(out, std::ios::binary) << in.rdbuf();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        const int samples = argc > 1 ? std::max(3, std::stoi(argv[1])) : 5;
        bench::TempDir work("extract-bench");
        std::printf("ours: safe extractor; anchor: rpm2cpio X | cpio -idm (and xz -t -T1 on the xz payload); input: "
                    "generated packages of a few dozen large files and of 10,000 small headers (-devel-shaped); "
                    "%d samples\n",
                    samples);
        std::printf("%-26s %6s %7s %10s %10s %10s %10s %10s %12s %12s\n", "payload", "MB", "files", "ours min",
                    "ours med", "pipe min", "pipe med", "xz -t min", "ours/pipe", "ours/xz");
        struct Shape {
            const char* name;
            int nparts, nfiles;
        };
        const Shape shapes[] = {{"", 4, 0}, {"", 40, 0}, {"devel 10k, ", 0, 10000}};
        std::vector<std::string> fair;
        int index = 0;
        for (const Shape& shape : shapes) {
            for (const Variant& v : kVariants) {
                // One block or several makes no difference to files this small.
                if (shape.nfiles > 0 && std::string(v.payload) == "w2.xzdio") continue;
                const std::string rpm = build_package(work.path(), v, shape.nparts, index++, shape.nfiles);
                const double mb = static_cast<double>(std::ifstream(rpm, std::ios::ate | std::ios::binary).tellg()) /
                                  1e6;
                const std::string xz_payload = v.xz ? payload_file(rpm) : "";
                bench::Samples ours, pipe, xz;
                const std::string a = work.path() + "/ours", b = work.path() + "/pipe";
                size_t files = 0;
                for (int s = 0; s < samples; ++s) {
                    auto t0 = bench::Clock::now();
                    tool::extract_rpm_payload(rpm, a);
                    ours.add(bench::seconds_since(t0));
                    if (s == 0)
                        for (auto it = std::filesystem::recursive_directory_iterator(a);
                             it != std::filesystem::recursive_directory_iterator(); ++it)
                            files += !it->is_directory();
                    tool::fs::remove_tree(a);

                    ::mkdir(b.c_str(), 0755);
                    t0 = bench::Clock::now();
                    tool::Command::run_mult_cmd({{"rpm2cpio", rpm}, {"cpio", "-idm", "--quiet", "-D", b}});
                    pipe.add(bench::seconds_since(t0));
                    tool::fs::remove_tree(b);

                    if (v.xz) {
                        t0 = bench::Clock::now();
                        auto r = tool::run_process({"xz", "-t", "-T1", xz_payload});
                        if (r.status != 0) throw std::runtime_error("xz -t failed: " + r.err);
                        xz.add(bench::seconds_since(t0));
                    }
                }
                char xz_cols[64] = "         -            -";
                if (v.xz) std::snprintf(xz_cols, sizeof xz_cols, "%10.3f", xz.min());
                const std::string name = std::string(shape.name) + v.name;
                std::printf("%-26s %6.1f %7zu %10.3f %10.3f %10.3f %10.3f %10s %5.2f/%5.2f", name.c_str(), mb, files,
                            ours.min(), ours.median(), pipe.min(), pipe.median(), v.xz ? xz_cols : "-",
                            ours.min() / pipe.min(), ours.median() / pipe.median());
                if (v.xz) std::printf("  %5.2f/%5.2f", ours.min() / xz.min(), ours.median() / xz.median());
                std::printf("\n");
                std::fflush(stdout);
                if (shape.nfiles > 0) {
                    char line[160];
                    std::snprintf(line, sizeof line, "%s: ours/pipe %.2f min, %.2f median", name.c_str(),
                                  ours.min() / pipe.min(), ours.median() / pipe.median());
                    fair.push_back(line);
                }
                tool::fs::remove_tree(rpm);
            }
        }
        std::printf(
            "fair figure (10,000 small files, as in a real header package; below 1 is faster than the pipe):\n");
        for (const auto& line : fair) std::printf("  %s\n", line.c_str());
        return 0;
    });
}
