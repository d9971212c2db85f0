// The database mode of `ovcheck appcheck` at release scale: a target primary script made from
// Debian 12's package index (all 63,440 packages make about 800 MB), put into a release-pair
// data file with the two small ABI scripts, then
//   - `ovcheck appcheck` end to end on a small RPM application whose requires and ELF file hit
//     the index's provides (wall time, exit status, peak RSS of the child, its logged errors);
//   - each engine query on its own, in a child of its own (SQLite::execute with the statement
//     of the provides/requires check and that of the library check);
//   - the sqlite3 shell loading the same script into memory, CREATE INDEX / CREATE TRIGGER
//     lines dropped as the engine drops them: the tool a user would otherwise run.
// The engine's bounds (TARNIXER_OVCHECK_SQL_SECONDS, _MIB, _LENGTH) come from the environment;
// unset, the defaults are measured.
//   relscale_bench [PACKAGES|all] [--keep DIR] [--skip queries,shell,appcheck] [--ovcheck PROGRAM]
// --keep DIR keeps the script (DIR/primary.sql), the data file (DIR/db/A1-B2.db) and the
// application (DIR/relapp-1.0-1.x86_64.rpm), and reuses the first two when they were made for the
// same package count.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/benchdir.hpp"
#include "ovcheck/app_check/db_manage/flatstore.hpp"
#include "ovcheck/app_check/db_manage/sqlite.hpp"
#include "ovcheck/app_check/elf_check/needcheck.hpp"
#include "ovcheck/app_check/elf_check/objcore.hpp"
#include "ovcheck/app_check/rpm_check/capmatch.hpp"
#include "ovcheck/utils/config.hpp"
#include "ovdata/database.hpp"
#include "releasepair.hpp"
#include "relscale_primary.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/fs/fd.hpp"

#ifndef RELSCALE_OVCHECK
#define RELSCALE_OVCHECK "ovcheck"
#endif

namespace {

// The application's requires: a versioned library package, an unversioned one, a path.
const std::vector<std::string> app_requires = {"libc6 >= 2.28", "libssl3", "/bin/sh"};

struct Measured {
    double seconds = 0;
    double rss_mib = 0;
    int status = 0;
    std::string text;
};

void write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Runs `body` in a child of this (small) process, so that its peak RSS is its own: the child's
// wait4 rusage, or what `body` reports for a program it ran (its RUSAGE_CHILDREN). The body
// returns "STATUS RSS_KIB\nTEXT".
Measured in_child(const std::function<std::string()>& body) {
    tool::fs::Fd from_child, to_parent;
    if (!tool::fs::open_pipe(from_child, to_parent)) throw std::runtime_error("cannot make a pipe");
    std::fflush(nullptr);
    auto t0 = bench::Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
        from_child.reset();
        std::string out;
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("1 0\n") + e.what();
        }
        write_all(to_parent.get(), out);
        to_parent.reset();
        std::fflush(nullptr);
        ::_exit(0);
    }
    to_parent.reset();
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(from_child.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    from_child.reset();
    int wstatus = 0;
    struct rusage usage {};
    ::wait4(pid, &wstatus, 0, &usage);
    Measured m;
    m.seconds = bench::seconds_since(t0);
    std::istringstream head(got.substr(0, got.find('\n')));
    long long kib = 0;
    head >> m.status >> kib;
    m.text = got.find('\n') == std::string::npos ? "" : got.substr(got.find('\n') + 1);
    m.rss_mib = static_cast<double>(kib > 0 ? kib : usage.ru_maxrss) / 1024;
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        m.status = WIFSIGNALED(wstatus) ? -WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
        m.text += "\n(the measuring child ended abnormally)";
    }
    return m;
}

// A program run from a measuring child: its status, its peak RSS, and the tail of its output.
Measured program(const tool::Argv& argv) {
    return in_child([&] {
        auto r = tool::run_process(argv);
        struct rusage usage {};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        std::string text = r.out + r.err;
        if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
        return std::to_string(r.status) + " " + std::to_string(usage.ru_maxrss) + "\n" + text;
    });
}

void run(const tool::Argv& argv, const std::string& cwd = "") {
    tool::SpawnOptions o;
    if (!cwd.empty()) o.cwd = cwd;
    auto r = tool::run_process(argv, o);
    if (r.status != 0) throw std::runtime_error(tool::py_repr(argv) + " failed: " + r.out + r.err);
}

std::optional<std::uint64_t> file_bytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::string file_size_text(const std::string& path) {
    auto n = file_bytes(path);
    if (!n) return "missing";
    return std::to_string(*n) + " bytes (" + std::to_string(*n / 1000000) + " MB)";
}

// The two ABI scripts in the data collection's layout: every library package's shared object,
// and a few changed C library functions the application does not call.
std::string so_id_script(const std::vector<std::pair<std::string, std::string>>& sonames) {
    std::string s = "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n" + std::string(ovdata::SO_ID) + ";\n";
    long long id = 0;
    for (const auto& [so, pkg] : sonames)
        s += "INSERT INTO so_id VALUES(" + std::to_string(++id) + ",'" + tool::py_replace(pkg, "'", "''") + "','B2','" +
             so + "',NULL);\n";
    return s + "COMMIT;\n";
}

std::string so_diff_script(const std::vector<std::pair<std::string, std::string>>& sonames) {
    long long libc = 0;
    for (size_t i = 0; i < sonames.size(); ++i)
        if (sonames[i].first == "libc.so.6") libc = static_cast<long long>(i + 1);
    std::string s = "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n" + std::string(ovdata::SO_DIFF) + ";\n";
    const char* rows[][3] = {{"gets", "char *gets(char *)", "removed"},
                             {"memfrob", "void *memfrob(void *, size_t)", "changed"},
                             {"strfry", "char *strfry(char *)", "changed"}};
    long long id = 0;
    for (const auto& r : rows)
        s += "INSERT INTO so_diff VALUES(" + std::to_string(++id) + "," + std::to_string(libc) + "," +
             std::to_string(libc) + ",'" + r[2] + "','libc.so.6','" + r[0] + "','" + r[1] + "','" + r[1] +
             " __attribute__((deprecated))',NULL);\n";
    return s + "COMMIT;\n";
}

// A small RPM application built as the test fixtures build theirs.
std::string build_app(const std::string& dir) {
    const std::string src = dir + "/src";
    run({"mkdir", "-p", src, dir + "/top", dir + "/rpms"});
    std::ofstream(src + "/relapp.c") << "#include <stdio.h>\nint main(void) { puts(\"relscale\"); return 0; }\n";
    run({"gcc", "-O2", "-o", src + "/relapp", src + "/relapp.c"});
    std::string spec =
        "Name: relapp\nVersion: 1.0\nRelease: 1\nSummary: An application checked against a whole release\n"
        "License: MIT\nAutoReqProv: no\n";
    for (const auto& r : app_requires) spec += "Requires: " + r + "\n";
    spec += "\n%description\nNeeds the C library and OpenSSL of the target release.\n\n%prep\n%build\n%install\n"
            "install -D -m 0755 %{_sourcedir}/relapp %{buildroot}/usr/bin/relapp\n\n%files\n/usr/bin/relapp\n";
    std::ofstream(src + "/relapp.spec") << spec;
    run({"rpmbuild", "-bb", "--nodeps", "--define", "_topdir " + dir + "/top", "--define", "_sourcedir " + src,
         "--define", "_rpmdir " + dir + "/rpms", "--define",
         "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm", "--define", "debug_package %{nil}",
         "--define", "__os_install_post %{nil}", src + "/relapp.spec"});
    return dir + "/rpms/relapp-1.0-1.x86_64.rpm";
}

void print_row(const char* what, const Measured& m) {
    std::printf("%-36s %9.2f s %9.1f MiB  status %d\n", what, m.seconds, m.rss_mib, m.status);
}

std::string first_lines(const std::string& text, size_t max_lines, size_t width = 400) {
    std::string out;
    size_t n = 0;
    for (const auto& line : tool::py_splitlines(text)) {
        if (line.empty()) continue;
        if (n++ == max_lines) break;
        out += "    " + (line.size() > width ? line.substr(0, width) + "..." : line) + "\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) try {
    size_t packages = 2000;
    std::string keep, skip, ovcheck_program = RELSCALE_OVCHECK;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else if (a == "--skip" && i + 1 < argc)
            skip = argv[++i];
        else if (a == "--ovcheck" && i + 1 < argc)
            ovcheck_program = argv[++i];
        else if (a == "all")
            packages = 0;
        else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos)
            packages = std::stoul(a);
        else {
            std::fprintf(stderr, "usage: relscale_bench [PACKAGES|all] [--keep DIR] [--skip queries,shell,appcheck] "
                                 "[--ovcheck PROGRAM]\n");
            return 2;
        }
    }
    auto skipped = [&](const std::string& what) {
        return ("," + skip + ",").find("," + what + ",") != std::string::npos;
    };

    bench::TempDir work("relscale-bench");
    const std::string data = keep.empty() ? work.path() : keep;
    const std::string script = data + "/primary.sql";
    const std::string datafile = data + "/db/A1-B2.db";
    const std::string stamp = data + "/relscale.stamp";
    const std::string wanted = "packages " + std::to_string(packages) + "\n";
    run({"mkdir", "-p", data + "/db"});

    // The data file: made in a child, so this process stays small for the children it measures.
    std::string made;
    if (tool::ospath::isfile(stamp) && tool::ospath::isfile(datafile) && tool::ospath::isfile(script) &&
        tool::read_file(stamp).starts_with(wanted)) {
        made = tool::read_file(stamp).substr(wanted.size()) + "(reused from " + data + ")\n";
    } else {
        ::unlink(stamp.c_str());
        Measured m = in_child([&] {
            auto c = relscale::write_primary(packages, script);
            std::string text = std::to_string(c.packages) + " of the index's " + std::to_string(c.index_packages) +
                               " packages; rows: " + std::to_string(c.files) + " files, " +
                               std::to_string(c.requires_) + " requires, " + std::to_string(c.provides) +
                               " provides, " + std::to_string(c.others) + " conflicts/obsoletes/weak\n";
            ::unlink(datafile.c_str());
            {
                ovcheck::Flatstore store(datafile);
                ::chmod(datafile.c_str(), 0600);
                store.set("A1-B2/x86_64/A1-B2.sql", so_diff_script(c.sonames));
                store.set("A1-B2/x86_64/B2.sql", so_id_script(c.sonames));
                store.set("A1-B2/x86_64/B2/primary.sql", tool::read_file(script));
                ::chmod(datafile.c_str(), 0400);
            }
            std::ofstream(stamp) << wanted << text;
            return "0 0\n" + text;
        });
        if (m.status != 0) throw std::runtime_error("making the data file failed: " + m.text);
        made = m.text + "(made in " + std::to_string(static_cast<int>(m.seconds)) + " s, peak RSS " +
               std::to_string(static_cast<int>(m.rss_mib)) + " MiB)\n";
    }
    std::printf("release: %s", made.c_str());
    std::printf("primary script: %s, %s\n", script.c_str(), file_size_text(script).c_str());
    std::printf("data file:      %s, %s\n", datafile.c_str(), file_size_text(datafile).c_str());

    ::setenv("TARNIXER_OVCHECK_ROOT", data.c_str(), 1);
    const std::string sysroot = work.path() + "/sys";
    run({"mkdir", "-p", sysroot + "/tmp", sysroot + "/etc", sysroot + "/var/log"});
    ::setenv("TARNIXER_SYSROOT", sysroot.c_str(), 1);
    benchovcheck::release_pair_conf();
    const auto bounds = ovcheck::SqlBounds::from_settings();
    const std::uint64_t text_bytes = file_bytes(script).value_or(0);
    // What a query over this script may take: given by a setting, or computed from its size.
    std::printf("engine bounds: %llu s, %llu MiB, %llu bytes", bounds.seconds_for(text_bytes),
                bounds.mib_for(text_bytes), bounds.length);
    for (const char* k : {"TARNIXER_OVCHECK_SQL_SECONDS", "TARNIXER_OVCHECK_SQL_MIB", "TARNIXER_OVCHECK_SQL_LENGTH"})
        if (const char* v = std::getenv(k)) std::printf(" [%s=%s]", k, v);
    std::printf("%s\n", std::getenv("TARNIXER_OVCHECK_SQL_SECONDS") || std::getenv("TARNIXER_OVCHECK_SQL_MIB") ||
                                std::getenv("TARNIXER_OVCHECK_SQL_LENGTH")
                            ? ""
                            : " (defaults)");
    std::fflush(stdout);

    const std::string app = build_app(work.path() + "/app");
    // Beside a kept data file, for running `ovcheck appcheck` on it by hand.
    if (!keep.empty()) run({"cp", app, data + "/"});
    const std::string elf = work.path() + "/app/src/relapp";
    const std::vector<std::string> needed = ovcheck::ELFBase::get_dep_obj(elf, "needed");
    std::printf("application: %s; requires %s; ELF needs %s\n\n", tool::ospath::basename(app).c_str(),
                tool::py_repr(app_requires).c_str(), tool::py_repr(needed).c_str());
    std::printf("%-36s %11s %13s\n", "", "wall", "peak RSS");
    std::fflush(stdout);

    auto rows_text = [](const std::vector<tool::Json>& rows) {
        std::string t = "0 0\n" + std::to_string(rows.size()) + " rows\n";
        for (size_t i = 0; i < rows.size() && i < 6; ++i) t += tool::json_dumps(rows[i]) + "\n";
        return t;
    };
    Measured capq, lddq, shell, appcheck;
    bool have_q = false, have_shell = false;
    if (!skipped("queries")) {
        capq = in_child([&] {
            ovcheck::ProvideRequire pr({});
            return rows_text(pr.check_req_deps(ovcheck::conf().ldd_db_list(), app_requires));
        });
        print_row("engine query: provides/requires", capq);
        std::printf("%s", first_lines(capq.text, 8).c_str());
        std::fflush(stdout);
        lddq = in_child([&] {
            ovcheck::CheckDepend cd(ovcheck::conf().ldd_db_list());
            return rows_text(cd.search_sql_result(needed));
        });
        print_row("engine query: library dependency", lddq);
        std::printf("%s", first_lines(lddq.text, 8).c_str());
        std::fflush(stdout);
        have_q = true;
    }
    if (!skipped("shell")) {
        // The shell's input: the script less the lines the engine drops.
        const std::string plain = work.path() + "/primary-plain.sql";
        {
            std::ifstream in(script);
            std::ofstream out(plain);
            std::string line;
            while (std::getline(in, line))
                if (!line.starts_with("CREATE INDEX") && !line.starts_with("CREATE TRIGGER")) out << line << '\n';
        }
        shell = program({"sqlite3", ":memory:", ".read " + plain});
        print_row("sqlite3 :memory: .read script", shell);
        std::printf("%s", first_lines(shell.text, 4).c_str());
        ::unlink(plain.c_str());
        std::fflush(stdout);
        have_shell = true;
    }
    if (!skipped("appcheck")) {
        const std::string out = work.path() + "/out";
        appcheck = program({ovcheck_program, "appcheck", "--app", app, "--origin-os", "A", "--origin-version", "1",
                            "--target-os", "B", "--target-version", "2", "--arch", "x86_64", "--output", out});
        print_row("ovcheck appcheck (end to end)", appcheck);
        std::printf("%s", first_lines(appcheck.text, 8).c_str());
        std::string log = tool::ospath::isfile(out + "/logs/ovcheck.log") ? tool::read_file(out + "/logs/ovcheck.log")
                                                                          : "";
        std::string errors;
        for (const auto& line : tool::py_splitlines(log))
            if (line.find("ERROR") != std::string::npos || line.find("WARNING") != std::string::npos)
                errors += line + "\n";
        if (!errors.empty()) std::printf("  logged:\n%s", first_lines(errors, 12, 600).c_str());
        if (tool::ospath::isfile(out + "/json/app_check_result.json")) {
            std::string result = tool::read_file(out + "/json/app_check_result.json");
            std::printf("  result: %s\n", (result.size() > 600 ? result.substr(0, 600) + "..." : result).c_str());
        }
    }
    if (have_q && have_shell && shell.seconds > 0 && shell.rss_mib > 0) {
        std::printf(
            "\nratio engine query / sqlite3 shell:  provides/requires time %.2f RSS %.2f;  library time %.2f RSS %.2f\n",
            capq.seconds / shell.seconds, capq.rss_mib / shell.rss_mib, lddq.seconds / shell.seconds,
            lddq.rss_mib / shell.rss_mib);
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "relscale_bench: %s\n", e.what());
    return 1;
}
