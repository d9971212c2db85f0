// The header API comparison on the headers of installed Debian -dev packages (about 150, 300 and
// 1,000 headers), the target side with one declaration added, against what a compiler needs to
// read the same headers: per side one `clang-16 -cc1 -fsyntax-only` process over a file that
// includes every header the comparison parses, with the flags the comparison gives its last
// header (the cc1 line the driver makes of them, without its limit of 20 errors, and with empty
// stand-ins searched last for the headers the search path lacks: clang stops on a missing header,
// libclang goes on without it). Ours runs with
// one parse job and with the default number, and with one job parsing and reading every header
// in full (the parse work not reused, as before); samples are interleaved.
//   hdrdiff_bench [SAMPLES [PACKAGE...]]   (a package given runs that set only; with
//   HDRDIFF_BENCH_NO_CLANG set in the environment the anchor is left out, for profiling ours)
// A PACKAGE written OLD=NEW names two unpacked trees of one package at two versions (such as
// `dpkg-deb -x` of a Debian 12 and a Debian 13 .deb): their headers are compared as they are.
// With HDRDIFF_BENCH_DUMP=DIR nothing is timed: the records and both sides' declaration tables
// of each set are written to DIR/<set, '/' as '_'>.txt, to compare two builds' parses.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "../support/benchdir.hpp"
#include "executor/clanglib.hpp"
#include "executor/hdrdiff.hpp"
#include "tool/command.hpp"
#include "tool/pyjson.hpp"
#include "tool/pytext.hpp"
#include "tool/startup.hpp"

namespace fs = std::filesystem;

namespace {

// CPU seconds of this process so far, its threads included.
double process_cpu() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

struct Set {
    const char* package;
    size_t about;
};
const Set kSets[] = {{"libssl-dev", 150}, {"libglib2.0-dev", 300}, {"linux-libc-dev", 1000}};

std::vector<std::string> package_headers(const std::string& package) {
    auto r = tool::run_process({"dpkg", "-L", package});
    std::vector<std::string> out;
    if (r.status != 0) return out;
    for (const auto& line : tool::py_split(r.out, "\n")) {
        std::error_code ec;
        if (tool::ends_with(line, ".h") && fs::is_regular_file(fs::symlink_status(line, ec))) out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The .h files below an unpacked tree, as paths below it (leading '/'), sorted.
std::vector<std::string> tree_headers(const std::string& tree) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        std::error_code ec;
        const std::string p = e.path().string();
        if (tool::ends_with(p, ".h") && fs::is_regular_file(fs::symlink_status(e.path(), ec)))
            out.push_back(p.substr(tree.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> copy_side(const std::vector<std::string>& headers, const std::string& root,
                                   const std::string& side, bool edit, const std::string& from = "") {
    std::vector<std::string> out;
    for (size_t i = 0; i < headers.size(); ++i) {
        std::string dst = root + "/_" + side + "__rpm__" + headers[i];
        fs::create_directories(fs::path(dst).parent_path());
        fs::copy_file(from + headers[i], dst);
        if (edit && i == 0) std::ofstream(dst, std::ios::app) << "\nint bench_added_fn(int bench_arg);\n";
        out.push_back(dst);
    }
    return out;
}

// The flags the comparison gives its last header (every search directory found), and the headers
// it parses at all.
std::vector<std::string> clang_args(const std::vector<std::string>& headers, std::vector<std::string>& parsed) {
    std::vector<std::string> dirs;
    std::unordered_set<std::string> seen;
    for (const auto& h : headers) {
        if (!executor::ApiCompareExecutor::get_file_type(h)) continue;
        parsed.push_back(h);
        for (auto& d : executor::ApiCompareExecutor::get_search_header_path(h, headers))
            if (seen.insert(d).second) dirs.push_back(d);
    }
    std::vector<std::string> args{"-I" + executor::clanglib::builtin_include_dir() + "/"};
    for (const auto& d : dirs) args.push_back("-I" + d);
    args.push_back("-std=c99");
    for (const char* inc : {"stddef.h", "stdint.h", "stdarg.h", "stdbool.h", "unistd.h", "sys/stat.h", "sys/types.h"}) {
        args.push_back("-include");
        args.push_back(inc);
    }
    args.push_back("-nostdinc");
    args.push_back("-x");
    args.push_back("c");
    return args;
}

// The double-quoted words of a `clang -###` line.
std::vector<std::string> quoted_words(const std::string& line) {
    std::vector<std::string> out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '"') continue;
        std::string w;
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            w += line[i];
        }
        out.push_back(w);
    }
    return out;
}

// One side's anchor: a file that includes every parsed header of the side, and the cc1 command
// the driver runs for it with the comparison's flags.
tool::Argv side_anchor(const std::string& clang, const std::vector<std::string>& side, const std::string& file) {
    std::vector<std::string> parsed;
    auto args = clang_args(side, parsed);
    // A header the search path lacks ends clang's parse at once (a fatal error) while libclang
    // goes on without it: the anchor finds an empty stand-in in a directory searched last.
    const std::string stubs = file + ".missing";
    fs::create_directories(stubs);
    args.push_back("-idirafter");
    args.push_back(stubs);
    std::ofstream all(file);
    for (const auto& h : parsed) all << "#include \"" << h << "\"\n";
    all.close();
    tool::Argv driver{clang, "-###", "-fsyntax-only", "-ferror-limit=0"};
    driver.insert(driver.end(), args.begin(), args.end());
    driver.push_back(file);
    auto r = tool::run_process(driver);
    tool::Argv cc1;
    for (const auto& line : tool::py_split(r.err, "\n")) {
        auto words = quoted_words(line);
        if (words.size() > 1 && words[1] == "-cc1") cc1 = words;
    }
    if (cc1.empty()) throw std::runtime_error("no -cc1 line in the output of clang -###:\n" + r.err);
    const std::string marker = "fatal error: '";
    for (int round = 0; round < 1000; ++round) {
        auto run = tool::run_process(cc1);
        size_t at = run.err.find(marker);
        if (at == std::string::npos) return cc1;
        size_t end = run.err.find('\'', at + marker.size());
        const std::string name = run.err.substr(at + marker.size(), end - at - marker.size());
        const fs::path stub = fs::path(stubs) / name;
        if (name.empty() || name[0] == '/' || fs::exists(stub)) throw std::runtime_error("clang stops on: " + name);
        fs::create_directories(stub.parent_path());
        std::ofstream{stub};
    }
    throw std::runtime_error("too many missing headers for the anchor");
}

void dump_base(std::ostream& out, const char* what, const executor::BaseNodeData& n) {
    out << "  " << what << " d_type=" << n.d_type << " base_type=" << n.base_type << " is_base=" << n.is_base
        << " location=" << n.location << "\n";
}

// Every value the extraction keeps of one side, one line a value.
void dump_tables(std::ostream& out, const executor::DeclTables& t) {
    for (const auto& [key, node] : t.type_define) {
        out << "type " << key << " " << executor::node_text(node) << "\n";
        if (const auto* st = std::get_if<executor::StructNodeData>(&node))
            for (const auto& f : st->fields) dump_base(out, ("field " + f.name).c_str(), f);
    }
    for (const auto& [key, v] : t.var_define) dump_base(out, ("var " + key).c_str(), v);
    for (const auto& [key, f] : t.func_define) {
        out << "func " << key << " " << f.str() << "\n";
        for (const auto& arg : f.args) dump_base(out, "arg", arg);
        dump_base(out, "result", f.result);
    }
    for (const auto& [key, v] : t.typedef_define) dump_base(out, ("typedef " + key).c_str(), v);
}

}  // namespace

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [](int argc, char** argv) {
        const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
        std::string clang = tool::find_program("clang-16", {{"PATH", "/usr/bin:/bin"}});
        if (clang.empty()) throw std::runtime_error("clang-16 not found");
        const unsigned default_jobs = executor::ApiCompareExecutor(nullptr, nullptr).parse_jobs;
        std::printf("ours: header API comparison of both sides; anchor: per side one clang-16 -cc1 -fsyntax-only over a "
                    "file including every header, same flags; input: the headers of installed -dev packages; %d samples\n",
                    samples);
        std::printf("%-16s %8s %8s %11s %11s %11s %11s %11s %11s %13s %13s %13s\n", "package", "headers", "records",
                    "1 job min", "1 job med", "jobs min", "jobs med", "full min", "clang min", "1 job/clang",
                    "jobs/clang", "full/clang");
        std::vector<Set> sets(std::begin(kSets), std::end(kSets));
        if (argc > 2) {
            sets.clear();
            for (int i = 2; i < argc; ++i) sets.push_back({argv[i], 0});
        }
        const bool with_clang = !std::getenv("HDRDIFF_BENCH_NO_CLANG");
        for (const Set& set : sets) {
            const std::string name = set.package;
            const size_t eq = name.find('=');
            auto headers = eq == std::string::npos ? package_headers(name) : tree_headers(name.substr(0, eq));
            if (headers.empty()) {
                std::printf("%-16s not installed\n", set.package);
                continue;
            }
            bench::TempDir work("hdrdiff-bench");
            std::vector<std::string> origin, target;
            if (eq == std::string::npos) {
                origin = copy_side(headers, work.path(), "origin", false);
                target = copy_side(headers, work.path(), "target", true);
            } else {
                origin = copy_side(headers, work.path(), "origin", false, name.substr(0, eq));
                target = copy_side(tree_headers(name.substr(eq + 1)), work.path(), "target", false, name.substr(eq + 1));
            }
            auto ours = [&](unsigned jobs, bool reuse = true) {
                executor::HeaderListPackage o(origin, "set-1", "set-1.src.rpm"), t(target, "set-2", "set-2.src.rpm");
                executor::ApiCompareExecutor ex(&o, &t);
                ex.parse_jobs = jobs;
                ex.reuse_parse_work = reuse;
                return ex.compare();
            };
            if (const char* dump = std::getenv("HDRDIFF_BENCH_DUMP")) {
                std::string file = name;
                std::replace(file.begin(), file.end(), '/', '_');
                std::ofstream out(std::string(dump) + "/" + file + ".txt");
                executor::HeaderListPackage o(origin, "set-1", "set-1.src.rpm"), t(target, "set-2", "set-2.src.rpm");
                executor::ApiCompareExecutor ex(&o, &t);
                out << tool::json_dumps(ex.compare(), 1) << "\n";
                // The tables hold the package folder of their side: the bench's own temporary one.
                std::ostringstream tables;
                dump_tables(tables << "origin\n", ex.extract_symbols(origin));
                dump_tables(tables << "target\n", ex.extract_symbols(target));
                out << tool::py_replace(tables.str(), work.path(), "WORK");
                if (!out) throw std::runtime_error("cannot write the dump into " + std::string(dump));
                std::printf("%-16s %8zu headers dumped\n", set.package, headers.size());
                continue;
            }
            const tool::Argv origin_anchor = side_anchor(clang, origin, work.path() + "/origin-all.c");
            const tool::Argv target_anchor = side_anchor(clang, target, work.path() + "/target-all.c");

            const auto reference = ours(default_jobs, false);  // warm-up
            const size_t records = reference.size();
            if (ours(default_jobs) != reference) throw std::runtime_error("records differ from the full parses'");
            bench::Samples one, many, cl, full, one_cpu, many_cpu;
            for (int s = 0; s < samples; ++s) {
                double c0 = process_cpu();
                auto t0 = bench::Clock::now();
                ours(1);
                one.add(bench::seconds_since(t0));
                one_cpu.add(process_cpu() - c0);
                c0 = process_cpu();
                t0 = bench::Clock::now();
                ours(default_jobs);
                many.add(bench::seconds_since(t0));
                many_cpu.add(process_cpu() - c0);
                t0 = bench::Clock::now();
                ours(1, false);
                full.add(bench::seconds_since(t0));
                t0 = bench::Clock::now();
                if (with_clang) {  // headers with errors are parsed all the same
                    tool::run_process(origin_anchor);
                    tool::run_process(target_anchor);
                }
                cl.add(bench::seconds_since(t0));
            }
            if (with_clang)
                std::printf("%-16s %8zu %8zu %11.3f %11.3f %11.3f %11.3f %11.3f %11.3f %6.2f/%5.2f %6.2f/%5.2f %6.2f/%5.2f\n",
                            set.package, headers.size(), records, one.min(), one.median(), many.min(), many.median(),
                            full.min(), cl.min(), one.min() / cl.min(), one.median() / cl.median(),
                            many.min() / cl.min(), many.median() / cl.median(), full.min() / cl.min(),
                            full.median() / cl.median());
            else  // no anchor: no ratios
                std::printf("%-16s %8zu %8zu %11.3f %11.3f %11.3f %11.3f %11.3f %11s %13s %13s %13s\n", set.package,
                            headers.size(), records, one.min(), one.median(), many.min(), many.median(), full.min(),
                            "-", "-", "-", "-");
            std::printf("%-16s CPU seconds, min: 1 job %.3f, %u jobs %.3f\n", "", one_cpu.min(), default_jobs,
                        many_cpu.min());
        }
        std::printf("default parse jobs: %u\n", default_jobs);
        return 0;
    });
}
