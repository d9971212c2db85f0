// The safe extractor on generated packages of about 10 and 100 MB, with xz payloads of several
// blocks and of one block and with zstd payloads, against `rpm2cpio X | cpio -idm` (one pipeline
// per package, as a user runs it) and, for xz, against `xz -t -T1` decoding the same payload
// alone. Samples are interleaved; the tree of each run is removed untimed.
//   extract_bench [SAMPLES]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/benchdir.hpp"
#include "ovdata/pkgreader.hpp"
#include "tool/command.hpp"
#include "tool/extract.hpp"
#include "tool/safetree.hpp"
#include "tool/startup.hpp"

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

std::string build_package(const std::string& work, const Variant& v, int nparts, int index) {
    const std::string spec = work + "/benchx.spec";
    std::ofstream(spec) << kSpec;
    const std::string name = "benchx-" + std::to_string(index) + ".rpm";
    auto r = tool::run_process({"rpmbuild", "-bb", "--define", "_topdir " + work + "/top-" + std::to_string(index),
                                "--define", "_rpmdir " + work, "--define", "nparts " + std::to_string(nparts),
                                "--define", "debug_package %{nil}", "--define", "__os_install_post %{nil}",
                                "--define", std::string("_binary_payload ") + v.payload, "--define",
                                "_build_name_fmt " + name, spec});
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
        std::printf("safe extractor / rpm2cpio | cpio -idm, and / xz -t -T1 on the payload; %d samples\n", samples);
        std::printf("%-20s %8s %10s %10s %10s %10s %10s %12s %12s\n", "payload", "MB", "ours min", "ours med",
                    "pipe min", "pipe med", "xz -t min", "ours/pipe", "ours/xz");
        int index = 0;
        for (int nparts : {4, 40}) {
            for (const Variant& v : kVariants) {
                const std::string rpm = build_package(work.path(), v, nparts, index++);
                const double mb = static_cast<double>(std::ifstream(rpm, std::ios::ate | std::ios::binary).tellg()) / 1e6;
                const std::string xz_payload = v.xz ? payload_file(rpm) : "";
                bench::Samples ours, pipe, xz;
                const std::string a = work.path() + "/ours", b = work.path() + "/pipe";
                for (int s = 0; s < samples; ++s) {
                    auto t0 = bench::Clock::now();
                    tool::extract_rpm_payload(rpm, a);
                    ours.add(bench::seconds_since(t0));
                    tool::remove_tree(a);

                    ::mkdir(b.c_str(), 0755);
                    t0 = bench::Clock::now();
                    tool::Command::run_mult_cmd({{"rpm2cpio", rpm}, {"cpio", "-idm", "--quiet", "-D", b}});
                    pipe.add(bench::seconds_since(t0));
                    tool::remove_tree(b);

                    if (v.xz) {
                        t0 = bench::Clock::now();
                        auto r = tool::run_process({"xz", "-t", "-T1", xz_payload});
                        if (r.status != 0) throw std::runtime_error("xz -t failed: " + r.err);
                        xz.add(bench::seconds_since(t0));
                    }
                }
                char xz_cols[64] = "         -            -";
                if (v.xz)
                    std::snprintf(xz_cols, sizeof xz_cols, "%10.3f", xz.min());
                std::printf("%-20s %8.1f %10.3f %10.3f %10.3f %10.3f %10s %5.2f/%5.2f", v.name, mb, ours.min(),
                            ours.median(), pipe.min(), pipe.median(), v.xz ? xz_cols : "-", ours.min() / pipe.min(),
                            ours.median() / pipe.median());
                if (v.xz) std::printf("  %5.2f/%5.2f", ours.min() / xz.min(), ours.median() / xz.median());
                std::printf("\n");
                tool::remove_tree(rpm);
            }
        }
        return 0;
    });
}
