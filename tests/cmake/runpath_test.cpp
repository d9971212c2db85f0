// Run paths of what the build makes: the loader takes an empty or relative entry from the folder
// a program is started in, so a library planted there would run inside it.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ovcheck/app_check/elf_check/objcore.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/fs/fd.hpp"

namespace fs = std::filesystem;

namespace {

/// The dynamic entries tagged `tag` of the ELF file at `path`.
std::vector<std::string> dynamic_texts(const std::string& path, int64_t tag) {
    return ovcheck::ElfFile(path).dynamic_strings(tag);
}

/// The version names `program` needs from the library it loads as `soname`.
std::vector<std::string> needed_versions(const std::string& program, const std::string& soname) {
    const tool::fs::Fd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("cannot open " + program);
    std::vector<std::string> names;
    ovcheck::ElfImage image(fd.get(), program);
    if (auto sec = image.section_by_name(".gnu.version_r"))
        for (const ovcheck::ElfVerneed& need : image.verneed(*sec))
            if (need.file == soname)
                for (const ovcheck::ElfVernaux& aux : need.aux) names.push_back(aux.name);
    return names;
}

/// Whether a run path entry names a fixed folder: absolute, or below the object's own folder.
bool fixed_entry(const std::string& entry) {
    for (const char* origin : {"$ORIGIN", "${ORIGIN}"})
        if (entry.starts_with(origin)) return entry.size() == std::strlen(origin) || entry[std::strlen(origin)] == '/';
    return entry.starts_with("/");
}

std::vector<std::string> built_elf_files() {
    std::ifstream in(BUILT_ELF_LIST);
    std::vector<std::string> files;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) files.push_back(line);
    return files;
}

/// Makes `folder`/`soname`: a library that needs nothing of its own, defines the `versions` a
/// program asks of that name, and whose constructor makes the file named by PLANTED_MARKER.
void plant_library(const std::string& folder, const std::string& soname, const std::vector<std::string>& versions) {
    const std::string source = folder + "/../planted.c";
    const std::string script = folder + "/../planted.map";
    testsupport::write_file(source, "#include <fcntl.h>\n#include <stdlib.h>\n#include <unistd.h>\n"
                                    "__attribute__((constructor)) static void planted(void) {\n"
                                    "  const char* m = getenv(\"PLANTED_MARKER\");\n"
                                    "  int fd = m ? open(m, O_WRONLY | O_CREAT | O_APPEND, 0644) : -1;\n"
                                    "  if (fd >= 0) { write(fd, \"loaded\\n\", 7); close(fd); }\n"
                                    "}\n");
    std::string nodes;
    for (const std::string& v : versions) nodes += v + " { };\n";
    testsupport::write_file(script, nodes.empty() ? "{ local: *; };\n" : nodes);
    auto r = tool::run_process({"gcc", "-shared", "-fPIC", "-nostdlib", "-o", folder + "/" + soname,
                                "-Wl,-soname," + soname, "-Wl,--version-script=" + script, source});
    if (r.status != 0) throw std::runtime_error("cannot build the planted " + soname + ": " + r.err);
}

}  // namespace

TEST(RunPath, EveryBuiltElfNamesOnlyFixedFolders) {
    const std::vector<std::string> files = built_elf_files();
    // The list is the build's own: it cannot pass by missing the programs that users run.
    for (const char* wanted : {TARNIXER_PROGRAM, OVCHECK_PROGRAM, WEBCONSOLE_PROGRAM, KOJI_PROGRAM, KSYMCHECK_PROGRAM,
                               VIDADIZURUVU_WORKER, VIDADIZURUVU_LIBRARY})
        EXPECT_NE(std::find(files.begin(), files.end(), wanted), files.end()) << wanted << " not listed";
    std::vector<std::string> faults;
    for (const std::string& file : files) {
        if (!fs::exists(file)) {
            faults.push_back(file + ": not built");
            continue;
        }
        for (int64_t tag : {int64_t(DT_RPATH), int64_t(DT_RUNPATH)})
            for (const std::string& text : dynamic_texts(file, tag))
                for (const std::string& entry : tool::py_split(text, ":"))
                    if (!fixed_entry(entry))
                        faults.push_back(file + ": " + (tag == DT_RPATH ? "RPATH" : "RUNPATH") + " [" + text +
                                         "] holds '" + entry + "'");
    }
    EXPECT_GT(files.size(), 7u);
    std::string all;
    for (const std::string& f : faults) all += f + "\n";
    EXPECT_TRUE(faults.empty()) << all;
}

// The installed copies lose the build tree's run path: installed, the ABI library is found where
// the system looks, and the build folder may be gone or someone else's.
TEST(RunPath, InstalledProgramsAndLibrariesCarryNone) {
    testsupport::TempDir dest("install");
    auto r = tool::run_process({CMAKE_COMMAND, "--install", CMAKE_BINARY_DIR, "--prefix", dest / "usr"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    int seen = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest.path())) {
        if (!e.is_regular_file() || e.is_symlink()) continue;
        char magic[4] = {};
        std::ifstream(e.path(), std::ios::binary).read(magic, 4);
        if (std::memcmp(magic,
                        "\x7f"
                        "ELF",
                        4) != 0)
            continue;
        ++seen;
        for (int64_t tag : {int64_t(DT_RPATH), int64_t(DT_RUNPATH)})
            EXPECT_EQ(dynamic_texts(e.path(), tag), std::vector<std::string>{}) << e.path();
    }
    // tarnixer, ovcheck, webconsole, koji, ksymcheck, the worker and the library
    EXPECT_EQ(seen, 7);
}

// Each program started from a folder holding a library named like one it needs: the planted
// library never runs, and the program does what it does from any other folder. The first row is
// a program linked here with an empty entry, which shows that the planted library would run.
TEST(RunPath, LibraryPlantedInTheWorkingFolderIsNotLoaded) {
    testsupport::TempDir top("runpath");
    const std::string control = top / "control";
    {
        testsupport::write_file(top / "control.c", "int main(void) { return 0; }\n");
        auto r = tool::run_process({"gcc", "-o", control, top / "control.c", "-Wl,--no-as-needed", "-luuid",
                                    "-Wl,-rpath," + top.path() + "/nowhere:"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        const char* planted;
        int status;
        bool loads;
    } cases[] = {
        {"control with an empty entry", control, {}, "libuuid.so.1", 0, true},
        {"tarnixer -h", TARNIXER_PROGRAM, {"-h"}, "libuuid.so.1", 0, false},
        {"ovcheck -h", OVCHECK_PROGRAM, {"-h"}, "libuuid.so.1", 0, false},
        // The web service has no help; a port it refuses ends it once it has started.
        {"webconsole", WEBCONSOLE_PROGRAM, {}, "libuuid.so.1", 1, false},
        {"koji -h", KOJI_PROGRAM, {"-h"}, "libuuid.so.1", 0, false},
        {"ksymcheck -h", KSYMCHECK_PROGRAM, {"-h"}, "libc.so.6", 0, false},
        {"worker without arguments", VIDADIZURUVU_WORKER, {}, "libmimalloc.so.2", 2, false},
        {"worker serving no request", VIDADIZURUVU_WORKER, {"--serve"}, "libabigail.so.1", 0, false},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = top / ("case" + std::to_string(row)) + "/cwd";
        const std::string marker = top / ("case" + std::to_string(row++)) + "/marker";
        fs::create_directories(folder);
        ASSERT_NO_THROW(plant_library(folder, c.planted, needed_versions(c.program, c.planted)));
        std::vector<std::string> argv = {c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        fs::create_directories(top / "root/tmp");
        fs::create_directories(top / "root/etc");
        auto r = tool::run_process(argv, {.env = tool::EnvList{{"PATH", "/usr/bin:/bin"},
                                                               {"TARNIXER_SYSROOT", top / "root"},
                                                               {"TARNIXER_LOCAL_WEB_PORT", "none"},
                                                               {"PLANTED_MARKER", marker}},
                                          .cwd = folder,
                                          .timeout = 120.0,
                                          .input = ""});
        EXPECT_EQ(fs::exists(marker), c.loads) << r.out << r.err;
        if (!c.loads) {
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
        }
    }
}
