// The ELF dependency reader on files compiled at test time, cross-checked against rpm's elfdeps.
#include "ovcheck/app_check/repo_check/needscan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/utils.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/exception.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/dirs.hpp"

using namespace ovcheck;
using testsupport::write_file;

namespace {

// Every fixture object, compiled once per test binary.
struct Objects {
    // The directory is a member, so it exists before the constructor body writes into it, and it
    // lives as long as the object that hands out its paths.
    testsupport::TempDir dir{"needscan"};
    std::string operator/(const std::string& rel) const { return dir / rel; }

    // The order of steps matters: foo.c and foo.map must exist before the first compile,
    // libfoo.so.1 before pie links against it, and pie before its copy is made.
    Objects() {
        // foo1 calls puts so that the libraries carry an undefined, versioned libc symbol, while
        // foo2 is the function main.c needs from outside.
        write_file(dir / "foo.c",
                   "#include <stdio.h>\nint foo1(void) { return puts(\"a\"); }\nint foo2(void) { return 2; }\n");
        // FOO_2.0 names FOO_1.0 as its parent, so the version definitions mention FOO_1.0 twice:
        // once as its own entry and once as a parent. "local: *" hides whatever the two nodes
        // don't export.
        write_file(dir / "foo.map", "FOO_1.0 { global: foo1; local: *; };\nFOO_2.0 { global: foo2; } FOO_1.0;\n");
        write_file(dir / "main.c", "int foo2(void);\nint main(void) { return foo2(); }\n");
        // The hash style is fixed to gnu alone because that is what calls for a loader able to
        // read the GNU table, seen later as the rtld(GNU_HASH) requirement.
        cc({"-shared", "-fPIC", "-Wl,-soname,libfoo.so.1", "-Wl,--version-script=foo.map", "-Wl,--hash-style=gnu", "-o",
            "libfoo.so.1", "foo.c"});
        // With both tables present, or with the sysv one alone below, an older loader can still
        // look symbols up, so no rtld(GNU_HASH) is expected for these two.
        cc({"-shared", "-fPIC", "-Wl,--hash-style=both", "-o", "libboth.so", "foo.c"});
        cc({"-shared", "-fPIC", "-Wl,--hash-style=sysv", "-o", "libsysv.so", "foo.c"});
        // No soname is set here, which makes the reader fall back to the file name. The hash style
        // is left to the toolchain, and the table in FileKindsTable expects its default to be the
        // GNU table alone.
        cc({"-shared", "-fPIC", "-o", "libnoso.so", "foo.c"});
        // The same build under a name that doesn't look like a library: it is still a shared
        // object, but must offer no capability.
        cc({"-shared", "-fPIC", "-o", "plugin", "foo.c"});
        // "-l:" looks for the exact file name, since plain -lfoo would search for libfoo.so, which
        // isn't built. The soname is set on a program on purpose, to show that it is read but not
        // offered as a capability.
        cc({"-fPIE", "-pie", "-Wl,-soname,libpie.so", "-o", "pie", "main.c", "-L.", "-l:libfoo.so.1"});
        cc({"-c", "-fPIC", "-o", "foo.o", "foo.c"});
        // -m32 needs the 32-bit C library and its headers on the machine that runs the tests.
        cc({"-m32", "-shared", "-fPIC", "-Wl,-soname,libfoo32.so", "-o", "libfoo32.so", "foo.c"});
        // A copy loses its execute bits, not pie itself, because other tests need pie to stay
        // executable. Mode 0644 clears the bits for owner, group and others.
        ovcheck::run_command({"cp", dir / "pie", dir / "pie-noexec"});
        ::chmod((dir / "pie-noexec").c_str(), 0644);
        write_file(dir / "text.txt", "not an ELF file\n");
    }
    // Commands run inside the temporary directory, so the bare file names in the arguments, "-L."
    // and the version script path resolve there. The arguments are taken by value because "gcc" is
    // put in front of them.
    void cc(std::vector<std::string> args) {
        args.insert(args.begin(), "gcc");
        ovcheck::run_command(args, dir.path());
    }
};

// A function-local static is built on the first call and only once, even if several threads arrive
// together, so the compiler runs only for tests that ask for a fixture.
const Objects& objs() {
    static Objects o;
    return o;
}

// Order and duplicates are kept, so a test can compare the exact sequence the reader produced.
std::vector<std::string> caps(const std::vector<SOInfo>& list) {
    std::vector<std::string> out;
    for (auto& s : list) out.push_back(s.prov_soname());
    return out;
}

// The path goes in on standard input, one per line, and capabilities come back one per line.
// EXPECT is used because ASSERT can't return from a function with a result; after a nonzero status
// the lines are still returned.
std::vector<std::string> elfdeps(const std::string& mode, const std::string& path) {
    tool::SpawnOptions opts;
    opts.input = path + "\n";
    auto r = tool::run_process({"/usr/lib/rpm/elfdeps", mode}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return tool::py_splitlines(r.out);
}

// The dynamic symbols as binutils' readelf names them, split into (undefined, defined), each a
// set of name or name@version texts: an independent reading of the same tables.
std::pair<std::set<std::string>, std::set<std::string>> readelf_syms(const std::string& path) {
    // -W keeps long symbol names from being cut, which would break the comparison for C++
    // libraries.
    auto r = tool::run_process({"readelf", "--dyn-syms", "-W", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> und, def;
    for (auto& line : tool::py_splitlines(r.out)) {
        // A symbol without a name, such as the entry at index 0, yields only seven fields and is
        // skipped. The column header also ends its first field with a colon, hence the separate
        // test for "Num:".
        auto f = tool::py_split(line);
        // Num: Value Size Type Bind Vis Ndx Name [(version index)]
        if (f.size() < 8 || !f[0].ends_with(":") || f[0] == "Num:") continue;
        if (f[6] == "UND")
            und.insert(f[7]);
        else
            def.insert(f[7].substr(0, f[7].find('@')));  // a definition's version is not kept
    }
    return {und, def};
}

}  // namespace

TEST(ELFDeps, VersionedLibraryWithParentsAndGnuHash) {
    auto info = ELFDeps::execute("pkg-1-1.x86_64.rpm", objs() / "libfoo.so.1");
    EXPECT_EQ(info->app_path, "pkg-1-1.x86_64.rpm");
    EXPECT_EQ(info->elf_name, objs() / "libfoo.so.1");
    // The second FOO_1.0 comes from the parent entry of FOO_2.0, so duplicates are part of the
    // expected result. The unversioned capability comes last.
    EXPECT_EQ(caps(info->provides),
              (std::vector<std::string>{"libfoo.so.1(FOO_1.0)(64bit)", "libfoo.so.1(FOO_2.0)(64bit)",
                                        "libfoo.so.1(FOO_1.0)(64bit)", "libfoo.so.1()(64bit)"}));
    // The versioned need precedes the bare library it belongs to, and the loader's hash feature
    // closes the list without a "(64bit)" marker.
    EXPECT_EQ(caps(info->requires_),
              (std::vector<std::string>{"libc.so.6(GLIBC_2.2.5)(64bit)", "libc.so.6()(64bit)", "rtld(GNU_HASH)"}));
    EXPECT_EQ(info->soname, "libfoo.so.1");
    EXPECT_TRUE(info->is_dso);
    EXPECT_FALSE(info->interp);
    EXPECT_EQ(info->machine, "EM_X86_64");
    EXPECT_EQ(info->ei_osabi, "ELFOSABI_SYSV");
    EXPECT_EQ(info->marker, "(64bit)");
    // Undefined puts carries its version; defined symbols name a definition, never a need.
    const SymInfo* puts = nullptr;
    // The pointer refers to an element of info's own list and is valid only while info lives and
    // that list is unchanged.
    for (auto& s : info->und_syms)
        if (s.function_name == "puts") puts = &s;
    // ASSERT ends the test here if puts wasn't found, since the next lines dereference the
    // pointer.
    ASSERT_TRUE(puts);
    EXPECT_EQ(puts->prov_soname, "libc.so.6(GLIBC_2.2.5)(64bit)");
    EXPECT_EQ(puts->function_name_version, "puts@GLIBC_2.2.5");
    EXPECT_EQ(puts->st_shndx, "SHN_UNDEF");
    EXPECT_EQ(puts->bind, "STB_GLOBAL");
    EXPECT_EQ(puts->type, "STT_FUNC");
    bool foo1 = false;
    for (auto& s : info->self_syms) {
        EXPECT_FALSE(s.function_name.empty());
        if (s.function_name == "foo1") {
            foo1 = true;
            EXPECT_FALSE(s.prov_soname);
            EXPECT_EQ(s.function_name_version, "foo1");
            // An ordinary section index stays a number, while the reserved index of puts above
            // appears by name.
            EXPECT_TRUE(s.st_shndx.is_number());
        }
    }
    EXPECT_TRUE(foo1);
}

TEST(ELFDeps, FileKindsTable) {
    // Rows without a set soname expect the file name instead. Both plugin and pie expect empty
    // provisions although each has a soname: the first by fallback, the second from its dynamic
    // section.
    struct Row {
        const char* file;
        std::optional<std::string> soname;
        std::vector<std::string> provides;
        bool is_dso;
        bool rtld;
    } rows[] = {
        {"libnoso.so", "libnoso.so", {"libnoso.so()(64bit)"}, true, true},
        {"plugin", "plugin", {}, true, true},
        {"libboth.so", "libboth.so", {"libboth.so()(64bit)"}, true, false},
        {"libsysv.so", "libsysv.so", {"libsysv.so()(64bit)"}, true, false},
        {"pie", "libpie.so", {}, true, true},
    };
    for (auto& r : rows) {
        auto info = ELFDeps::execute("app", objs() / r.file);
        EXPECT_EQ(info->soname, r.soname) << r.file;
        EXPECT_EQ(caps(info->provides), r.provides) << r.file;
        EXPECT_EQ(info->is_dso, r.is_dso) << r.file;
        auto req = caps(info->requires_);
        // Counting, rather than searching, also catches an rtld(GNU_HASH) recorded twice.
        EXPECT_EQ(std::count(req.begin(), req.end(), "rtld(GNU_HASH)"), r.rtld ? 1 : 0) << r.file;
    }
    auto pie = ELFDeps::execute("app", objs() / "pie");
    EXPECT_TRUE(pie->dt_debug);
    EXPECT_EQ(pie->interp, "/lib64/ld-linux-x86-64.so.2");
    auto req = caps(pie->requires_);
    // main calls only foo2, which lives in the FOO_2.0 node, so that is the version the program
    // needs from libfoo.so.1.
    EXPECT_NE(std::find(req.begin(), req.end(), "libfoo.so.1(FOO_2.0)(64bit)"), req.end());
    // Without an execute bit a program with a loader records its needed libraries only.
    auto noexec = ELFDeps::execute("app", objs() / "pie-noexec");
    // The whole list is compared, so neither a versioned capability nor rtld(GNU_HASH) may appear,
    // and the libraries keep their link order.
    EXPECT_EQ(caps(noexec->requires_), (std::vector<std::string>{"libfoo.so.1()(64bit)", "libc.so.6()(64bit)"}));
    // Symbol versions are still read.
    bool versioned = false;
    for (auto& s : noexec->und_syms) versioned = versioned || s.function_name_version == "foo2@FOO_2.0";
    EXPECT_TRUE(versioned);
}

TEST(ELFDeps, RelocatableThirtyTwoBitAndFailures) {
    // An object file not yet linked has no dynamic section; its machine and OS ABI remain null
    // instead of being filled with names, and that isn't an error.
    auto obj = ELFDeps::execute("app", objs() / "foo.o");
    EXPECT_TRUE(obj->machine.is_null());
    EXPECT_TRUE(obj->ei_osabi.is_null());
    EXPECT_EQ(obj->marker, "");
    EXPECT_FALSE(obj->is_dso);
    EXPECT_FALSE(obj->interp);
    EXPECT_TRUE(obj->requires_.empty());

    // The 32-bit marker is the empty text, so capabilities end right after the version's closing
    // parenthesis: "libfoo32.so()" rather than "libfoo32.so()(64bit)".
    auto m32 = ELFDeps::execute("app", objs() / "libfoo32.so");
    EXPECT_EQ(m32->machine, "EM_386");
    EXPECT_EQ(m32->marker, "");
    for (auto& c : caps(m32->requires_)) EXPECT_TRUE(c.ends_with(")") && c.find("64bit") == std::string::npos) << c;
    EXPECT_EQ(caps(m32->provides), (std::vector<std::string>{"libfoo32.so()"}));
    // Symbols without a version have no capability at all, so the check applies only where one is
    // set.
    for (auto& s : m32->und_syms)
        if (s.prov_soname) {
            EXPECT_TRUE(s.prov_soname.view().ends_with(")") && s.prov_soname.view().find("64bit") == std::string::npos);
        }

    // Listing the directory may itself need a descriptor, but both counts are taken the same way,
    // so that cancels out and only descriptors left by the failed reads would change the number.
    size_t open_before = tool::fs::list_dir("/proc/self/fd").size();
    for (int i = 0; i < 5; ++i) EXPECT_THROW(ELFDeps::execute("app", objs() / "text.txt"), ovcheck::ParseELFError);
    EXPECT_EQ(tool::fs::list_dir("/proc/self/fd").size(), open_before);  // nothing left open by failures
    // A file that can't be opened raises a different error from one that opens but isn't ELF, so
    // callers can tell the two apart.
    EXPECT_THROW(ELFDeps::execute("app", objs() / "missing"), tool::OSError);
}

TEST(ELFDeps, IsSonameTable) {
    // Either a prefix or a ".so" part is enough: "ld-linux" and "libfoo" have no ".so", "foo.so"
    // has neither prefix. Plain "foo" and blank texts have none of these and fail.
    struct Row {
        const char* soname;
        bool want;
    } rows[] = {{"ld-linux-aarch64.so.1", true},
                {"ld64.so.2", true},
                {"ld-linux", true},
                {"libfoo", true},
                {"foo.so", true},
                {"foo.so.1", true},
                {"", false},
                {"  \t", false},
                {"foo", false}};
    for (auto& r : rows) {
        // The reader is constructed directly instead of through execute, so the test can put its
        // own soname into the record before asking. Each row gets a new reader.
        ELFDeps d("app", objs() / "libfoo.so.1");
        d.info->soname = r.soname;
        EXPECT_EQ(d.is_soname(), r.want) << "'" << r.soname << "'";
    }
}

// rpm writes a capability without version and marker as the bare soname; ours keeps "()".
std::vector<std::string> rpm_form(std::vector<std::string> list) {
    // Only a trailing "()" is dropped: "libfoo32.so()" becomes "libfoo32.so", while
    // "libc.so.6()(64bit)" ends in the marker and stays as it is.
    for (auto& c : list)
        if (c.ends_with("()")) c.resize(c.size() - 2);
    return list;
}

// Requirements equal in order, provisions as sets, on the fixtures and on host files (elfdeps
// skips a file without execute bits altogether, so pie-noexec is not among them).
TEST(ELFDeps, AgreesWithElfdeps) {
    std::vector<std::string> files;
    for (auto name : {"libfoo.so.1", "libboth.so", "libsysv.so", "libnoso.so", "plugin", "pie", "libfoo32.so"})
        files.push_back(objs() / name);
    // Host files that don't exist are left out, so the test also runs on systems laid out
    // differently.
    for (auto host : {"/usr/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libc.so.6",
                      "/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "/usr/bin/ls", "/usr/lib/rpm/elfdeps"})
        if (tool::ospath::exists(host)) files.push_back(tool::fs::real_path_lenient(host));
    for (auto& f : files) {
        auto info = ELFDeps::execute("app", f);
        EXPECT_EQ(rpm_form(caps(info->requires_)), elfdeps("--requires", f)) << f;
        auto ours = rpm_form(caps(info->provides));
        auto theirs = elfdeps("--provides", f);
        EXPECT_EQ(std::set<std::string>(ours.begin(), ours.end()), std::set<std::string>(theirs.begin(), theirs.end()))
            << f;
    }
}

// Names and name@version texts of every symbol of real libraries, with tens of thousands of
// symbols among them, as readelf shows them; and a symbol copied out of its record keeps its texts
// once the record is gone.
TEST(ELFDeps, SymbolTextsAgreeWithReadelf) {
    std::vector<std::string> files{objs() / "libfoo.so.1", objs() / "pie"};
    for (auto host : {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
                      "/usr/lib/x86_64-linux-gnu/libz.so.1"})
        if (tool::ospath::exists(host)) files.push_back(tool::fs::real_path_lenient(host));
    for (auto& f : files) {
        auto info = ELFDeps::execute("app", f);
        std::set<std::string> und, def;
        for (auto& s : info->und_syms) {
            und.insert(s.function_name_version);
            EXPECT_TRUE(std::string_view(s.function_name_version).starts_with(s.function_name)) << s.function_name;
            EXPECT_EQ(bool(s.prov_soname), s.function_name_version.size() != s.function_name.size()) << s.function_name;
        }
        for (auto& s : info->self_syms) def.insert(s.function_name_version);
        auto [want_und, want_def] = readelf_syms(f);
        EXPECT_EQ(und, want_und) << f;
        EXPECT_EQ(def, want_def) << f;
    }
    std::optional<SymInfo> kept;
    {
        auto info = ELFDeps::execute("app", objs() / "libfoo.so.1");
        for (auto& s : info->und_syms)
            if (s.function_name == "puts") kept = s;
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(tool::json_dumps(kept->as_dict()),
              R"J({"function_name": "puts", "st_shndx": "SHN_UNDEF", "bind": "STB_GLOBAL", "type": "STT_FUNC", )J"
              R"J("prov_soname": "libc.so.6(GLIBC_2.2.5)(64bit)", "function_name_version": "puts@GLIBC_2.2.5"})J");
}

// Readers on many threads at once give every file the record one reader gives it, and the same
// error for a file that is no ELF file.
TEST(ELFDeps, ConcurrentReadersAgreeWithOne) {
    // Positions matter: text.txt is the ninth fixture, so its result is want[8] below. New
    // fixtures belong after it, or that index must change.
    std::vector<std::string> files;
    for (auto name :
         {"libfoo.so.1", "libboth.so", "libsysv.so", "plugin", "pie", "pie-noexec", "foo.o", "libfoo32.so", "text.txt"})
        files.push_back(objs() / name);
    for (auto host : {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"})
        if (tool::ospath::exists(host)) files.push_back(tool::fs::real_path_lenient(host));
    // Failures become text, so they can be compared like records; an exception leaving a thread's
    // function would also end the whole process.
    auto read = [](const std::string& f) {
        try {
            return tool::json_dumps(ELFDeps::execute("app", f)->as_dict());
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    std::vector<std::string> want;
    // This single-threaded pass gives the reference results and opens the pool's work with the
    // fixtures already built.
    for (auto& f : files) want.push_back(read(f));
    // The last entry has to be a record with defined symbols, so at least one of the two host
    // libraries must be present; otherwise text.txt would be last.
    EXPECT_TRUE(want.back().find("\"self_syms\": [{") != std::string::npos);
    EXPECT_TRUE(want[8].starts_with("error: ")) << want[8];
    const size_t rounds = 4;
    // All slots exist before the threads start, so the vector never reallocates under them, and
    // each thread writes only to the slots it drew.
    std::vector<std::string> got(files.size() * rounds);
    std::atomic<size_t> next{0};
    {
        // The jthreads join when the pool goes out of scope at the closing brace, so every result
        // is complete before the comparison below.
        std::vector<std::jthread> pool;
        for (int t = 0; t < 8; ++t)
            pool.emplace_back([&] {
                // fetch_add hands each index to one thread. With 11 files there are 44 slots, and
                // indexes 0, 11, 22 and 33 read the same file; each of the 8 threads stops on its
                // first index past the end, leaving the counter at 52.
                for (size_t i; (i = next.fetch_add(1)) < got.size();) got[i] = read(files[i % files.size()]);
            });
    }
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i % files.size()]) << files[i % files.size()];
}
