// Packs a generated repository report folder (about 3,000 package folders, 100 MB) with
// zip_repo_report and with `zip -qr`, in the same run, and prints the time of each and their ratio.
//   report_zip_bench [-r ROUNDS] [-p PACKAGES] [-k KILOBYTES_PER_PACKAGE] [FOLDER]
// Without FOLDER a report folder is generated below the temporary directory and removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "result/report/outcomewriter.hpp"
#include "tool/archive/safetree.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/command.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/start/startup.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void put(const std::string& path, const std::string& text) { tool::fs::write_replacing(path, text, 0644); }

// Text shaped like the detail documents and pages: repeated keys, varied names and numbers.
std::string detail_text(std::mt19937& rng, const std::string& pkg, size_t size, bool html) {
    // The order doesn't matter to the output, but the count does: pick below draws 0 to 3 and
    // indexes this array directly, so its upper bound must follow if a kind is added or removed.
    static const char* kinds[] = {"add", "remove", "change", "same"};
    std::string out = html ? "<html><head><title>" + pkg + "</title></head><body><table>\n" : "{\n";
    std::uniform_int_distribution<int> pick(0, 3), num(0, 999999);
    // The length is tested before each row and a row is appended whole, so size is a lower bound:
    // the text passes it by up to one row, and the closing line comes on top.
    while (out.size() < size) {
        std::string sym = pkg + "_sym_" + std::to_string(num(rng));
        if (html)
            out += "<tr class=\"" + std::string(kinds[pick(rng)]) + "\"><td>/usr/lib64/lib" + pkg + ".so." +
                   std::to_string(num(rng) % 9) + "</td><td>" + sym + "</td><td>" + std::to_string(num(rng)) +
                   "</td></tr>\n";
        else
            out += "  {\"file\": \"/usr/share/" + pkg + "/" + sym + "\", \"kind\": \"" + kinds[pick(rng)] +
                   "\", \"size\": " + std::to_string(num(rng)) + "},\n";
    }
    out += html ? "</table></body></html>\n" : "}\n";
    return out;
}

void generate(const std::string& dir, int packages, size_t kb_per_package) {
    // The fixed seed lets runs of one build with the same arguments pack the same text. The one
    // generator is handed by reference through all the files, so its state moves on and the files
    // differ from each other.
    std::mt19937 rng(20261217);
    tool::fs::makedirs(dir + "/detail", 0777, true);
    for (int i = 0; i < packages; ++i) {
        std::string pkg = "pkg" + std::to_string(i);
        std::string sub = dir + "/detail/" + pkg;
        tool::fs::makedirs(sub, 0777, true);
        // Half of the package's kilobytes goes to each of its two files: with the default of 34,
        // 34 * 1024 / 2 = 17408 bytes each, and 3000 packages make about 100 MB.
        put(sub + "/" + pkg + ".json", detail_text(rng, pkg, kb_per_package * 1024 / 2, false));
        put(sub + "/" + pkg + ".html", detail_text(rng, pkg, kb_per_package * 1024 / 2, true));
    }
    put(dir + "/repo.json", detail_text(rng, "repo", 1 << 20, false));
    put(dir + "/repo.html", detail_text(rng, "repo", 1 << 20, true));
}

}  // namespace

int main(int argc, char** argv) {
    return tool::run_program(argc, argv, [&](int, char**) {
        int rounds = 3, packages = 3000;
        size_t kb = 34;
        std::string dir;
        // An option counts only if a value follows it. Whatever matches no option is taken as the
        // folder, and the last such argument wins.
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "-r" && i + 1 < argc)
                rounds = std::atoi(argv[++i]);
            else if (a == "-p" && i + 1 < argc)
                packages = std::atoi(argv[++i]);
            else if (a == "-k" && i + 1 < argc)
                kb = static_cast<size_t>(std::atoi(argv[++i]));
            else
                dir = a;
        }
        // The process id in the name keeps benchmarks running at the same time out of each other's
        // files.
        std::string work = tool::ospath::join(P_tmpdir, "report-zip-bench-" + std::to_string(::getpid()));
        bool generated = dir.empty();
        if (generated) {
            dir = work + "/repo-compare-report";
            generate(dir, packages, kb);
        }
        // For a folder given by the user nothing has made this directory yet, and theirs.zip is
        // written into it. After generate it already exists, as the generated folder lies below
        // it.
        tool::fs::makedirs(work, 0777, true);
        // zip_repo_report leaves its archive inside the packed folder under this name,
        // repo-compare-report.zip for a generated one. The exclusions for zip and the size printed
        // at the end both rely on it.
        std::string name = tool::ospath::basename(dir) + ".zip";
        std::string theirs_zip = work + "/theirs.zip";

        std::vector<double> ours, theirs;
        for (int r = 0; r < rounds; ++r) {
            auto t0 = Clock::now();
            result::report::ReportGenerator::zip_repo_report(dir);
            ours.push_back(seconds_since(t0));

            ::unlink(theirs_zip.c_str());
            tool::SpawnOptions opt;
            // Running inside the folder lets "." be packed with relative names.
            opt.cwd = dir;
            // The clock starts again only now, so removing the previous archive isn't charged to
            // zip. That removal matters because zip adds to an archive it finds instead of
            // building a new one. Starting the process is part of the measured time.
            t0 = Clock::now();
            // Our archive from the step before lies in this same folder; without the two
            // exclusions zip would pack it too and do more work than zip_repo_report.
            auto z = tool::run_process({"zip", "-qr", theirs_zip, ".", "-x", name, "*/" + name}, opt);
            theirs.push_back(seconds_since(t0));
            if (z.status != 0) {
                std::fprintf(stderr, "zip failed: %s\n", z.err.c_str());
                return 1;
            }
        }
        // Takes its own copy to sort and needs at least one value. An even count gives the upper
        // of the two middle values: with 4 rounds that is v[2], the third smallest.
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        double o = median(ours), t = median(theirs);
        auto size_of = [](const std::string& p) {
            struct stat st {};
            return ::stat(p.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : size_t{0};
        };
        struct rusage use {};
        ::getrusage(RUSAGE_SELF, &use);  // zip runs in a child: this is the generator and ours
        std::printf("folder: %s, rounds: %d (medians)\n", dir.c_str(), rounds);
        std::printf("zip_repo_report: %8.3f s  %zu bytes\n", o, size_of(tool::ospath::join(dir, name)));
        std::printf("zip -qr:         %8.3f s  %zu bytes\n", t, size_of(theirs_zip));
        std::printf("ratio (zip_repo_report / zip): %.2f (goal: at most 1.10)\n", t > 0 ? o / t : 0.0);
        // Linux reports ru_maxrss in KiB, hence the division.
        std::printf("peak memory of this process: %ld MiB\n", use.ru_maxrss / 1024);
        // Comes last because the size of theirs.zip is read from here. A generated folder goes
        // with it, while a folder given by the user stays, with the new archive in it.
        tool::fs::remove_tree(work);
        return 0;
    });
}
