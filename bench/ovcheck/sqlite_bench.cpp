// The library dependency check's query over the primary script of a generated repository of a
// few thousand packages, through the checker's SQL engine (CheckDepend::get_ldd_result on
// /usr/bin/sqlite3), against the sqlite3 shell loading the same script and running the join
// with instr(), in the same run. Instead of a number of packages, a primary script of its own (a
// `sqlite3 primary.sqlite .dump` of the data collection's output, say). Also shows what the
// engine's bounds leave of their room: its SQLite memory and its longest statement.
//   sqlite_bench [PACKAGES | PRIMARY.sql] [SAMPLES]
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "../support/benchdir.hpp"
#include "ovcheck/app_check/db_manage/flatstore.hpp"
#include "ovcheck/app_check/db_manage/sqlite.hpp"
#include "ovcheck/app_check/elf_check/needcheck.hpp"
#include "ovcheck/app_check/elf_check/objcore.hpp"
#include "ovcheck/utils/config.hpp"
#include "releasepair.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"

namespace {

// A primary script in the layout `sqlite3 primary.sqlite .dump` writes for createrepo_c's
// database: tables, one INSERT per row inside one transaction, then the indexes.
std::string primary_script(int packages, const std::vector<std::string>& real) {
    // The tables have only some of the real columns, enough for the join on pkgKey, the
    // architecture filter and location_href. The INSERTs below are positional and must follow this
    // column order.
    std::string s = "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n"
                    "CREATE TABLE db_info (dbversion INTEGER, checksum TEXT);\n"
                    "CREATE TABLE packages (  pkgKey INTEGER PRIMARY KEY,  pkgId TEXT,  name TEXT,  arch TEXT,"
                    "  version TEXT,  epoch TEXT,  release TEXT,  summary TEXT,  location_href TEXT);\n"
                    "CREATE TABLE provides (  name TEXT,  flags TEXT,  epoch TEXT,  version TEXT,  release TEXT,"
                    "  pkgKey INTEGER );\n";
    for (int i = 1; i <= packages; ++i) {
        std::string n = "gen" + std::to_string(i);
        // The test for 5 comes first, so package 35 is noarch and not aarch64. The aarch64
        // packages are there for the query's architecture filter to reject.
        std::string arch = i % 5 == 0 ? "noarch" : i % 7 == 0 ? "aarch64" : "x86_64";
        s += "INSERT INTO packages VALUES(" + std::to_string(i) + ",'" + std::string(64, 'a') + "','" + n + "','" +
             arch + "','1.0','0','1','generated package " + n + "','Packages/" + n + "-1.0-1." + arch + ".rpm');\n";
        // Four made-up shared objects per package form the bulk of the provides, which the query
        // has to scan without a match.
        for (int k = 0; k < 4; ++k)
            s += "INSERT INTO provides VALUES('lib" + n + ".so." + std::to_string(k) +
                 "()(64bit)',NULL,NULL,NULL,NULL," + std::to_string(i) + ");\n";
        s += "INSERT INTO provides VALUES('" + n + "','EQ','0','1.0','1'," + std::to_string(i) + ");\n";
        // Every 997th package also provides the names the binary really needs. With 5000 packages
        // those are 997, 1994, 2991, 3988 and 4985, none of them aarch64; with fewer than 997
        // nothing is planted.
        if (i % 997 == 0)
            for (const auto& r : real)
                s += "INSERT INTO provides VALUES('" + r + "()(64bit)',NULL,NULL,NULL,NULL," + std::to_string(i) +
                     ");\n";
    }
    s += "CREATE INDEX packagename ON packages (name);\nCREATE INDEX providesname ON provides (name);\nCOMMIT;\n";
    return s;
}

}  // namespace

int main(int argc, char** argv) try {
    const std::string first = argc > 1 ? argv[1] : "5000";
    // Any character that is not a digit makes the argument a file name, so a script whose name is
    // all digits has to be given with a path, such as "./5000".
    const bool given = first.find_first_not_of("0123456789") != std::string::npos;
    int packages = given ? 0 : std::atoi(first.c_str());
    int samples = argc > 2 ? std::atoi(argv[2]) : 5;
    bench::TempDir work("sqlite-bench");
    const std::string elf = "/usr/bin/sqlite3";
    // The same names are planted in the generated script and searched for by the shell's query, so
    // both sides look for what this binary links to.
    std::vector<std::string> needed = ovcheck::ELFBase::get_dep_obj(elf, "needed");
    std::string script = given ? tool::read_file(first) : primary_script(packages, needed);
    std::string script_file = work.path() + "/primary.sql";
    {
        // The shell reads the script from this file, while the checker gets the same text from its
        // store. Closing the file flushes it before the shell is started.
        FILE* f = std::fopen(script_file.c_str(), "w");
        if (!f) throw std::runtime_error("cannot write " + script_file);
        std::fwrite(script.data(), 1, script.size(), f);
        std::fclose(f);
    }

    ::setenv("TARNIXER_OVCHECK_ROOT", work.path().c_str(), 1);
    // Keep this after the setenv above, which makes the temporary directory the root the
    // configuration is meant to use.
    auto& c = benchovcheck::release_pair_conf();
    ::mkdir((work.path() + "/db").c_str(), 0755);
    {
        // The store file is made writable for its owner before the script goes in and read-only
        // afterwards. The block ends the store's life before the timing starts.
        ovcheck::Flatstore store(c.db_path());
        ::chmod(c.db_path().c_str(), 0600);
        // Stored under the first name of ldd_db_list(), the same list that get_ldd_result is given
        // below.
        store.set(c.ldd_db_list()[0], script);
        ::chmod(c.db_path().c_str(), 0400);
    }

    std::string cond;
    // Substring search, because a provide carries a suffix: 'libc.so.6' has to match
    // "libc.so.6()(64bit)".
    for (const auto& n : needed) cond += std::string(cond.empty() ? "" : " OR ") + "instr(provides.name,'" + n + "')>0";
    std::string shell_input = ".read " + script_file +
                              "\nSELECT DISTINCT packages.location_href FROM packages INNER JOIN provides "
                              "ON provides.pkgKey = packages.pkgKey WHERE packages.arch IN ('noarch','x86_64') AND (" +
                              cond + ");\n";

    bench::Samples ours_t, shell_t;
    size_t groups = 0;
    // The two sides take turns within each round, so a change in the machine's load affects both.
    // The shell's time includes starting its process and loading the script into an empty
    // in-memory database.
    for (int s = 0; s < samples; ++s) {
        auto t0 = bench::Clock::now();
        groups = ovcheck::CheckDepend::get_ldd_result({elf}, c.ldd_db_list()).size();
        ours_t.add(bench::seconds_since(t0));
        t0 = bench::Clock::now();
        tool::SpawnOptions o;
        o.input = shell_input;
        auto r = tool::run_process({"sqlite3", ":memory:"}, o);
        shell_t.add(bench::seconds_since(t0));
        // Checked after the sample is recorded, but a failure ends the whole run, so no median is
        // printed from failed queries.
        if (r.status != 0) throw std::runtime_error("sqlite3 failed: " + r.err);
    }
    // Counts the longest line as the longest statement, since the script has one INSERT per line;
    // it is there to be compared with bounds.length in the output.
    size_t longest = 0;
    for (const auto& line : tool::py_splitlines(script)) longest = std::max(longest, line.size());
    // RUSAGE_SELF leaves out the shell's process. Linux reports ru_maxrss in KiB, hence the
    // division by 1024 below to get MiB.
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto bounds = ovcheck::SqlBounds::from_settings();
    if (given)
        std::printf("primary script: %s\n", first.c_str());
    else
        std::printf("primary script: %d packages\n", packages);
    std::printf("%zu bytes, longest line %zu bytes; %d samples; %zu package groups\n", script.size(), longest, samples,
                groups);
    // The high-water mark covers the SQLite library inside this process, not the shell's. The
    // argument 0 reads it without resetting it.
    std::printf("SQLite memory high-water %.1f MiB, process peak RSS %.1f MiB\n",
                static_cast<double>(sqlite3_memory_highwater(0)) / (1 << 20),
                static_cast<double>(usage.ru_maxrss) / 1024);
    // The time and memory bounds are computed from the script's size, so they are comparable only
    // between runs on the same script.
    std::printf("bounds: %llu s, %llu MiB, %llu bytes\n", bounds.seconds_for(script.size()),
                bounds.mib_for(script.size()), bounds.length);
    std::printf("CheckDepend::get_ldd_result   median %.3f s\n", ours_t.median());
    std::printf("sqlite3 shell .read + join    median %.3f s\n", shell_t.median());
    // Below 1 the checker is faster than the shell. The goal is only printed; missing it does not
    // change the exit status.
    std::printf("ratio time %.2f (goal <= 1.5)\n", ours_t.median() / shell_t.median());
    return 0;
} catch (const std::exception& e) {
    // Handler of the function's try block: main's locals, the temporary directory object among
    // them, are already destroyed when it runs.
    std::fprintf(stderr, "sqlite_bench: %s\n", e.what());
    return 1;
}
