// The header API comparison of two package versions against its floor: libclang parsing the
// same headers with the same argument vectors and options in one process, each unit disposed
// at once, with no walk, on the same cores (one thread, then as many as our default parse jobs).
// Ours runs with one parse job and with the default number; samples are interleaved. It prints
// ours over the floor, wall and CPU, min over min and median over median.
//   hdrdiff_bench [SAMPLES [PACKAGE... | --pairs FILE]]
// Without PACKAGE the sets are the installed libssl-dev, libglib2.0-dev and linux-libc-dev (the
// target side with one declaration added). A PACKAGE written OLD=NEW names two unpacked trees of
// one package at two versions (fetch_debian_sets.sh makes Debian 12 -> 13 ones): their headers
// are compared as they are. The floor parses every header both sides would parse in full
// ("parses"); beside it stand the units ours parsed (its precompiled prefixes included, the
// headers the second side took from the first not) and how many headers read a prefix.
// A second line per set times ours as a run has it: each package already holds libmagic's
// answers for its headers (its inventory typed every .h file when it was unpacked, with or
// without the header comparison), so the comparison asks libmagic nothing.
// With --pairs FILE in place of the PACKAGEs, FILE holds "origin.rpm target.rpm" lines (paths
// below FILE's folder, as make_real_pair.sh writes them): each pair of development packages
// (named *-devel) is unpacked and compared as an OLD=NEW set, one row a package, and a last row
// sums every set's minimum times, ours over the floor's.
// Beside the CPU of each set stand the functions walked in full at one job and at the default
// jobs (the warm-up run): parsed side by side, a unit walks what no later unit has said it stores.
// Under valgrind --tool=callgrind --instr-atstart=no only the timed runs are counted; with
// HDRDIFF_BENCH_ONLY that is one run, e.g. the instructions of ours at one job or at N.
// With HDRDIFF_BENCH_DUMP=DIR nothing is timed: the records and both sides' declaration tables
// of each set are written to DIR/<set, '/' as '_'>.txt, to compare two builds' parses. With
// HDRDIFF_BENCH_ONLY=ours1|oursN|typed1|typedN|floor1|floorN only that run is repeated, for profiling.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define HDRDIFF_BENCH_COUNT_START CALLGRIND_START_INSTRUMENTATION
#define HDRDIFF_BENCH_COUNT_STOP CALLGRIND_STOP_INSTRUMENTATION
#else
#define HDRDIFF_BENCH_COUNT_START
#define HDRDIFF_BENCH_COUNT_STOP
#endif

#include "../support/benchdir.hpp"
#include "collector/magicfile.hpp"
#include "executor/clanglib_internal.hpp"
#include "executor/hdrdiff.hpp"
#include "executor/hdrdiff_internal.hpp"
#include "tool/archive/extract.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/process/workerpool.hpp"
#include "tool/start/startup.hpp"

namespace fs = std::filesystem;

namespace {

// CPU seconds of this process so far, its threads included.
double process_cpu() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

struct Set {
    std::string package;                 // an installed package, or OLD=NEW
    std::string label;                   // the row's name when not made of `package`
    std::string origin_rpm, target_rpm;  // a pair to unpack into OLD and NEW first
};
const char* const kSets[] = {"libssl-dev", "libglib2.0-dev", "linux-libc-dev"};

// The development package pairs of a pairs file.
std::vector<Set> devel_pairs(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file);
    const fs::path below = fs::path(file).parent_path();
    std::vector<Set> out;
    for (std::string line; std::getline(in, line);) {
        const auto parts = tool::py_split(line);
        if (parts.size() != 2) continue;
        std::string name = fs::path(parts[0]).filename().string();
        // name-version-release.arch.rpm
        for (int dashes = 0; dashes < 2 && name.rfind('-') != std::string::npos; ++dashes) name.resize(name.rfind('-'));
        if (!tool::ends_with(name, "-devel")) continue;
        out.push_back({"", name, (below / parts[0]).string(), (below / parts[1]).string()});
    }
    return out;
}

// Minimum times summed over the sets.
struct Totals {
    size_t sets = 0;
    double one_cpu = 0, floor_one_cpu = 0, one_wall = 0, floor_one_wall = 0;
    double many_cpu = 0, floor_many_cpu = 0, many_wall = 0, floor_many_wall = 0;
};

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

// A side whose package holds libmagic's answers for its headers, as an unpacked package does.
class TypedHeaders : public executor::HeaderListPackage {
public:
    TypedHeaders(const std::vector<std::string>& headers, const std::string& nevr, const std::string& source_rpm)
        : HeaderListPackage(headers, nevr, source_rpm) {
        for (const auto& h : headers) types_.mime_type(h);
    }
    collector::magicfile::TypeCache* file_types() override { return &types_; }

private:
    collector::magicfile::TypeCache types_;
};

// The floor of one side: its parses, the last header first as ours takes them, spread over
// `threads` threads with an index each; every unit is disposed at once.
void floor_side(const std::vector<executor::detail::ParseJob>& jobs, unsigned threads) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        executor::clanglib::Index index;
        for (size_t k; (k = next++) < jobs.size();) {
            const auto& job = jobs[jobs.size() - 1 - k];
            executor::clanglib::TranslationUnit tu(index, job.path, job.args, executor::detail::kParseOptions);
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < std::min<size_t>(threads, jobs.size()); ++t)
        helpers.push_back(tool::start_thread({}, work));
    work();
    for (auto& t : helpers) t.join();
}

std::vector<executor::detail::ParseJob> side_jobs(const std::vector<std::string>& headers) {
    std::exception_ptr error;
    auto jobs = executor::detail::parse_jobs(headers, nullptr, error);
    if (error) std::rethrow_exception(error);
    return jobs;
}

// A set's name: a package, or for OLD=NEW the folder both trees lie in when they share one.
std::string set_label(const std::string& name) {
    const size_t eq = name.find('=');
    if (eq == std::string::npos) return name;
    const fs::path old_tree(name.substr(0, eq)), new_tree(name.substr(eq + 1));
    if (old_tree.parent_path() == new_tree.parent_path() && old_tree.has_parent_path())
        return old_tree.parent_path().filename().string();
    return name;
}

struct Timed {
    bench::Samples wall, cpu;
    // Under valgrind --tool=callgrind --instr-atstart=no only these runs are counted.
    template <class F>
    void run(F f) {
        HDRDIFF_BENCH_COUNT_START;
        const double c0 = process_cpu();
        const auto t0 = bench::Clock::now();
        f();
        wall.add(bench::seconds_since(t0));
        cpu.add(process_cpu() - c0);
        HDRDIFF_BENCH_COUNT_STOP;
    }
};

std::string ratios(const bench::Samples& ours, const bench::Samples& floor) {
    char b[64];
    std::snprintf(b, sizeof b, "%5.2f/%5.2f", ours.min() / floor.min(), ours.median() / floor.median());
    return b;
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
        const unsigned default_jobs = executor::ApiCompareExecutor(nullptr, nullptr).parse_jobs;
        const std::string only = std::getenv("HDRDIFF_BENCH_ONLY") ? std::getenv("HDRDIFF_BENCH_ONLY") : "";
        std::printf("ours: header API comparison of both sides; floor: libclang parsing what ours would parse in "
                    "full, same arguments and options, no walk; %d samples, %u default jobs; "
                    "ratios ours/floor as min/median\n",
                    samples, default_jobs);
        std::printf("%-16s %7s %7s %7s %7s %8s | %9s %9s %11s %11s | %9s %9s %11s %11s\n", "set", "headers", "parses",
                    "units", "prefix", "records", "1 job", "floor 1", "wall", "CPU", "N jobs", "floor N", "wall",
                    "CPU");
        std::vector<Set> sets;
        for (const char* package : kSets) sets.push_back({package, "", "", ""});
        if (argc > 3 && std::string(argv[2]) == "--pairs") {
            sets = devel_pairs(argv[3]);
        } else if (argc > 2) {
            sets.clear();
            for (int i = 2; i < argc; ++i) sets.push_back({argv[i], "", "", ""});
        }
        Totals totals;
        for (const Set& set : sets) {
            std::optional<bench::TempDir> unpacked;
            std::string name = set.package;
            if (!set.origin_rpm.empty()) {
                unpacked.emplace("hdrdiff-bench-pair");
                tool::extract_rpm_payload(set.origin_rpm, unpacked->path() + "/old");
                tool::extract_rpm_payload(set.target_rpm, unpacked->path() + "/new");
                name = unpacked->path() + "/old=" + unpacked->path() + "/new";
            }
            const std::string label = set.label.empty() ? set_label(name) : set.label;
            const size_t eq = name.find('=');
            auto headers = eq == std::string::npos ? package_headers(name) : tree_headers(name.substr(0, eq));
            if (headers.empty()) {
                std::printf("%-16s %s\n", label.c_str(), eq == std::string::npos ? "not installed" : "no headers");
                continue;
            }
            bench::TempDir work("hdrdiff-bench");
            std::vector<std::string> origin, target;
            size_t header_count = headers.size();
            if (eq == std::string::npos) {
                origin = copy_side(headers, work.path(), "origin", false);
                target = copy_side(headers, work.path(), "target", true);
                header_count *= 2;
            } else {
                origin = copy_side(headers, work.path(), "origin", false, name.substr(0, eq));
                auto new_headers = tree_headers(name.substr(eq + 1));
                header_count += new_headers.size();
                target = copy_side(new_headers, work.path(), "target", false, name.substr(eq + 1));
            }
            const std::vector<executor::detail::ParseJob> origin_jobs = side_jobs(origin),
                                                          target_jobs = side_jobs(target);
            size_t units = 0, prefixed = 0, walks = 0;
            // Typed once, outside every timing, as the inventory types them.
            TypedHeaders typed_origin(origin, "set-1", "set-1.src.rpm"), typed_target(target, "set-2", "set-2.src.rpm");
            auto ours = [&](unsigned jobs, bool typed = false) {
                executor::HeaderListPackage o(origin, "set-1", "set-1.src.rpm"), t(target, "set-2", "set-2.src.rpm");
                executor::ApiCompareExecutor ex(typed ? static_cast<executor::ApiPackage*>(&typed_origin) : &o,
                                                typed ? static_cast<executor::ApiPackage*>(&typed_target) : &t);
                ex.parse_jobs = jobs;
                const size_t parsed = executor::clanglib::units_parsed();
                const size_t through = executor::detail::parses_through_prefix();
                const size_t walked = executor::detail::full_function_walks();
                auto records = ex.compare();
                prefixed = executor::detail::parses_through_prefix() - through;
                walks = executor::detail::full_function_walks() - walked;
                units = executor::clanglib::units_parsed() - parsed;
                return records;
            };
            if (const char* dump = std::getenv("HDRDIFF_BENCH_DUMP")) {
                std::string file = set.label.empty() ? name : set.label;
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
                std::printf("%-16s %7zu headers dumped\n", label.c_str(), header_count);
                continue;
            }
            auto floor = [&](unsigned threads) {
                floor_side(origin_jobs, threads);
                floor_side(target_jobs, threads);
            };
            tool::Json reference;
            size_t walks_one = 0, walks_many = 0;  // functions walked in full
            if (only.empty()) {
                reference = ours(default_jobs);  // warm-up
                walks_many = walks;
                if (ours(1) != reference) throw std::runtime_error("records of one job differ from the default jobs'");
                walks_one = walks;
                if (ours(1, true) != reference || ours(default_jobs, true) != reference)
                    throw std::runtime_error("records with the packages' own file types differ");
            }
            Timed one, many, floor_one, floor_many, typed_one, typed_many;
            for (int s = 0; s < samples; ++s) {
                if (only.empty() || only == "ours1") one.run([&] { ours(1); });
                if (only.empty() || only == "typed1") typed_one.run([&] { ours(1, true); });
                if (only.empty() || only == "floor1") floor_one.run([&] { floor(1); });
                if (only.empty() || only == "oursN") many.run([&] { ours(default_jobs); });
                if (only.empty() || only == "typedN") typed_many.run([&] { ours(default_jobs, true); });
                if (only.empty() || only == "floorN") floor_many.run([&] { floor(default_jobs); });
            }
            if (!only.empty()) {
                const Timed& t = only == "ours1"    ? one
                                 : only == "oursN"  ? many
                                 : only == "typed1" ? typed_one
                                 : only == "typedN" ? typed_many
                                 : only == "floor1" ? floor_one
                                                    : floor_many;
                std::printf("%-16s %s: wall %.3f/%.3f CPU %.3f/%.3f (min/median); functions walked in full %zu\n",
                            label.c_str(), only.c_str(), t.wall.min(), t.wall.median(), t.cpu.min(), t.cpu.median(),
                            walks);
                continue;
            }
            std::printf("%-16s %7zu %7zu %7zu %7zu %8zu | %9.3f %9.3f %11s %11s | %9.3f %9.3f %11s %11s\n",
                        label.c_str(), header_count, origin_jobs.size() + target_jobs.size(), units, prefixed,
                        reference.size(), one.wall.min(), floor_one.wall.min(),
                        ratios(one.wall, floor_one.wall).c_str(), ratios(one.cpu, floor_one.cpu).c_str(),
                        many.wall.min(), floor_many.wall.min(), ratios(many.wall, floor_many.wall).c_str(),
                        ratios(many.cpu, floor_many.cpu).c_str());
            std::printf("%-16s CPU seconds, min: 1 job %.3f, floor %.3f; %u jobs %.3f (%.2f of 1 job), floor %.3f "
                        "(%.2f of 1 job); functions walked in full: 1 job %zu, %u jobs %zu\n",
                        "", one.cpu.min(), floor_one.cpu.min(), default_jobs, many.cpu.min(),
                        many.cpu.min() / one.cpu.min(), floor_many.cpu.min(),
                        floor_many.cpu.min() / floor_one.cpu.min(), walks_one, default_jobs, walks_many);
            ++totals.sets;
            totals.one_cpu += one.cpu.min();
            totals.floor_one_cpu += floor_one.cpu.min();
            totals.one_wall += one.wall.min();
            totals.floor_one_wall += floor_one.wall.min();
            totals.many_cpu += many.cpu.min();
            totals.floor_many_cpu += floor_many.cpu.min();
            totals.many_wall += many.wall.min();
            totals.floor_many_wall += floor_many.wall.min();
            std::printf("%-16s %-40s | %9.3f %9.3f %11s %11s | %9.3f %9.3f %11s %11s\n", "",
                        "types held by the packages, as in a run", typed_one.wall.min(), floor_one.wall.min(),
                        ratios(typed_one.wall, floor_one.wall).c_str(), ratios(typed_one.cpu, floor_one.cpu).c_str(),
                        typed_many.wall.min(), floor_many.wall.min(), ratios(typed_many.wall, floor_many.wall).c_str(),
                        ratios(typed_many.cpu, floor_many.cpu).c_str());
            std::fflush(stdout);
        }
        if (totals.sets > 1)
            std::printf("sum of %zu sets, minima: 1 job wall %.3f / floor %.3f = %.2f, CPU %.3f / %.3f = %.2f; "
                        "%u jobs wall %.3f / floor %.3f = %.2f, CPU %.3f / %.3f = %.2f (%.2f of 1 job)\n",
                        totals.sets, totals.one_wall, totals.floor_one_wall, totals.one_wall / totals.floor_one_wall,
                        totals.one_cpu, totals.floor_one_cpu, totals.one_cpu / totals.floor_one_cpu, default_jobs,
                        totals.many_wall, totals.floor_many_wall, totals.many_wall / totals.floor_many_wall,
                        totals.many_cpu, totals.floor_many_cpu, totals.many_cpu / totals.floor_many_cpu,
                        totals.many_cpu / totals.one_cpu);
        return 0;
    });
}
