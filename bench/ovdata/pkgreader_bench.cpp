// Reading the header of generated packages of 10 to 15,000 files, in the same run:
// - "compact": the collection's compact form (CompactHdr::read: both headers read and checked);
// - "librpm": rpmReadPackageFile with digest and signature checks off (the header read and freed);
// - "json": the whole header dictionary built from the compact form (get_hdr), which decodes
//   every value into JSON, against librpm reading and decoding every tag (headerGet of each).
// Every side opens the file, reads and frees what it made.
//   pkgreader_bench [SAMPLES]
#include <rpm/header.h>
#include <rpm/rpmio.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmlog.h>
#include <rpm/rpmtd.h>
#include <rpm/rpmts.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/benchdir.hpp"
#include "ovdata/pkgreader.hpp"
#include "tool/command.hpp"
#include "tool/start/startup.hpp"

namespace {

const char* kSpec = R"(Name: benchhdr
Version: 1.0
Release: 1
Summary: generated package for the header benchmark
License: MIT
BuildArch: noarch
AutoReqProv: no
%description
Generated for the header benchmark.
%install
mkdir -p %{buildroot}/usr/share/benchhdr
cd %{buildroot}/usr/share/benchhdr
for d in $(seq 0 $(( (%{nfiles} + 99) / 100 - 1 ))); do mkdir dir$d; done
for i in $(seq 0 $(( %{nfiles} - 1 ))); do echo "$i" > dir$(( i / 100 ))/file-with-a-longer-name-$i.txt; done
%files
/usr/share/benchhdr
)";

std::string build_package(const std::string& work, int nfiles) {
    const std::string spec = work + "/benchhdr.spec";
    std::ofstream(spec) << kSpec;
    const std::string top = work + "/top-" + std::to_string(nfiles);
    auto r = tool::run_process({"rpmbuild", "-bb", "--define", "_topdir " + top, "--define", "_rpmdir " + work,
                                "--define", "nfiles " + std::to_string(nfiles), "--define", "debug_package %{nil}",
                                "--define", "__os_install_post %{nil}", "--define",
                                "_build_name_fmt benchhdr-" + std::to_string(nfiles) + ".rpm", spec});
    if (r.status != 0) throw std::runtime_error("rpmbuild failed:\n" + r.err);
    return work + "/benchhdr-" + std::to_string(nfiles) + ".rpm";
}

size_t compact(const std::string& path) { return ovdata::CompactHdr::read(path).header_bytes(); }

size_t json(const std::string& path) { return ovdata::get_hdr(path).size(); }

size_t librpm(rpmts ts, const std::string& path, bool every_tag) {
    FD_t fd = Fopen(path.c_str(), "r.ufdio");
    if (!fd || Ferror(fd)) throw std::runtime_error("librpm cannot open " + path);
    Header h = nullptr;
    rpmRC rc = rpmReadPackageFile(ts, fd, path.c_str(), &h);
    Fclose(fd);
    if (rc != RPMRC_OK && rc != RPMRC_NOKEY && rc != RPMRC_NOTTRUSTED) throw std::runtime_error("librpm: " + path);
    size_t n = 1;
    if (!every_tag) {
        headerFree(h);
        return n;
    }
    rpmtd td = rpmtdNew();
    HeaderIterator hi = headerInitIterator(h);
    for (rpmTagVal tag; (tag = headerNextTag(hi)) != RPMTAG_NOT_FOUND;) {
        if (headerGet(h, tag, td, HEADERGET_DEFAULT)) n += rpmtdCount(td);
        rpmtdFreeData(td);
    }
    headerFreeIterator(hi);
    rpmtdFree(td);
    headerFree(h);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        const int samples = argc > 1 ? std::max(3, std::stoi(argv[1])) : 15;
        bench::TempDir work("pkgreader-bench");
        rpmReadConfigFiles(nullptr, nullptr);
        rpmSetVerbosity(RPMLOG_ERR);
        rpmts ts = rpmtsCreate();
        rpmtsSetVSFlags(ts, RPMVSF_MASK_NODIGESTS | RPMVSF_MASK_NOSIGNATURES);

        std::printf("header reading / librpm rpmReadPackageFile without checks; medians of %d samples\n", samples);
        std::printf("%8s %10s %12s %12s %8s %12s %14s %8s\n", "files", "header KB", "compact us", "librpm us",
                    "compact", "json us", "librpm+get us", "json");
        for (int nfiles : {10, 1000, 5000, 15000}) {
            const std::string path = build_package(work.path(), nfiles);
            const double kb = static_cast<double>(ovdata::CompactHdr::read(path).header_bytes()) / 1024;
            // Enough reads per sample for some tens of milliseconds.
            const int reps = std::max(3, static_cast<int>(20000 / (kb + 1)));
            size_t sink = compact(path) + json(path) + librpm(ts, path, true);  // warm the page cache
            bench::Samples a, b, c, d;
            auto timed = [&](bench::Samples& out, auto&& read) {
                auto t0 = bench::Clock::now();
                for (int i = 0; i < reps; ++i) sink += read();
                out.add(bench::seconds_since(t0) / reps);
            };
            for (int s = 0; s < samples; ++s) {  // interleaved: a busy moment hits all alike
                timed(a, [&] { return compact(path); });
                timed(b, [&] { return librpm(ts, path, false); });
                timed(c, [&] { return json(path); });
                timed(d, [&] { return librpm(ts, path, true); });
            }
            std::printf("%8d %10.0f %12.1f %12.1f %7.2fx %12.1f %14.1f %7.2fx\n", nfiles, kb, a.median() * 1e6,
                        b.median() * 1e6, a.median() / b.median(), c.median() * 1e6, d.median() * 1e6,
                        c.median() / d.median());
            if (sink == 0) std::printf("nothing read\n");
        }
        rpmtsFree(ts);
        return 0;
    });
}
