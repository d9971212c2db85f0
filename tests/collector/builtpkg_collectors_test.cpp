// The binary package object on hand-made trees: its collectors, the file walk, the path
// dispatch, the names it derives, and new and remote objects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "builtpkg_support.hpp"
#include "collector/builtpkg.hpp"

using namespace builtpkgtest;

// ---------------------------------------------------------------- collectors on hand-made trees

TEST(BinaryRpmCollectors, JarLoopIsRecordedInsteadOfFailing) {
    // The package object is only given a name here; the tree below is built by hand and handed
    // over through extract_dir_name, so the collector runs on exactly these files.
    TempDir work;
    BinaryRpm pkg(rpm(kPlain), work.path());
    const std::string root = work / "_x_abc__rpm__";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/java").c_str(), 0755);
    // loop-a.jar and loop-b.jar point at each other, so resolving either never reaches a file, and
    // the system reports an error for such a path. The collector has to survive that.
    ASSERT_EQ(::symlink("loop-b.jar", (root + "/java/loop-a.jar").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a.jar", (root + "/java/loop-b.jar").c_str()), 0);
    ASSERT_EQ(::symlink("gone.jar", (root + "/java/dangling.jar").c_str()), 0);
    // A regular file with the extension in capitals. It is missing from the three results below,
    // so the match on the extension is case-sensitive.
    write_file(root + "/java/UPPER.JAR", "");
    pkg.extract_dir_name = root;
    ASSERT_NO_THROW(pkg._collect_jar_file());
    // Results are kept per package, with the package's path as the key.
    const PathList& jars = pkg._jar_files.at(rpm(kPlain));
    // Recorded paths are resolved ones, so the expected prefix must be resolved too, in case the
    // temporary folder itself lies behind a link.
    const std::string real = realpath_of(root) + "/java/";
    ASSERT_EQ(jars.size(), 3u);
    // A dangling link is recorded under the path it leads to, gone.jar, and not under its own
    // name, although nothing exists there.
    EXPECT_EQ(jars[0], real + "gone.jar");
    // Either name of the loop is accepted, since where resolving stops inside a cycle is not part
    // of what the test fixes.
    EXPECT_TRUE(jars[1].starts_with(real + "loop-")) << jars[1];
    EXPECT_TRUE(jars[2].starts_with(real + "loop-")) << jars[2];
}

TEST(BinaryRpmCollectors, EveryFileIsTypedOnceAndOnceMoreForTheElfTest) {
    // The library, static-library, configuration and header collectors all type the files
    // below the library roots; libmagic is asked once per file, and the ELF test of a name
    // holding ".so" is its one other question.
    TempDir work;
    BinaryRpm pkg(rpm(kPlain), work.path());
    const std::string root = work / "_x_abc__rpm__";
    // Six files, of which only libfoo.so.1 holds ".so" in its name. It alone costs a second
    // question, which gives the 6 + 1 below. All have the same text content, so their names are
    // what sets them apart.
    for (const char* file : {"usr/lib64/libfoo.so.1", "usr/lib64/libfoo.a", "usr/lib/python3/mod.py",
                             "usr/libexec/helper", "etc/x.conf", "usr/include/x.h"})
        write_file(root + "/" + file, "int x;\n");
    pkg.extract_dir_name = root;
    // The counter runs on across calls, so the test compares differences and never absolute
    // values.
    const uint64_t before = collector::magicfile::questions_asked();
    pkg._collect_config_file();
    pkg._collect_library_files();
    pkg._collect_header_files();
    pkg.search_elf_file();
    pkg._search_static_library_file();
    EXPECT_EQ(collector::magicfile::questions_asked() - before, 6u + 1u);
    // What the collectors typed is there for the header preparation without a new question.
    const uint64_t typed = collector::magicfile::questions_asked();
    // The left side answers from what the package object already holds, while the free function on
    // the right asks libmagic again. That right-hand call is the single question counted next.
    EXPECT_EQ(pkg.file_types().mime_type(root + "/usr/include/x.h"),
              collector::magicfile::mime_type(root + "/usr/include/x.h"));
    EXPECT_EQ(collector::magicfile::questions_asked() - typed, 1u);
}

TEST(BinaryRpmCollectors, LinkTargetsResolveAgainstTheLinksOwnDirectory) {
    TempDir work;
    BinaryRpm pkg(rpm(kPlain), work.path());
    const std::string root = work / "_x_abc__rpm__";
    ::mkdir(root.c_str(), 0755);
    std::filesystem::create_directories(root + "/usr/lib/pkg");
    std::filesystem::create_directories(root + "/usr/bin");
    // From /usr/lib/pkg, two steps up lead to /usr, so the target becomes /usr/bin/tool. The file
    // is not there: the result is worked out from the path and does not depend on the target
    // existing.
    ASSERT_EQ(::symlink("../../bin/tool", (root + "/usr/lib/pkg/tool").c_str()), 0);
    // Empty and "." parts vanish and "x/.." cancels out, which leaves sub/y below the link's own
    // directory.
    ASSERT_EQ(::symlink("./sub//x/../y", (root + "/usr/lib/pkg/rel").c_str()), 0);
    // An absolute target is tidied in the same way but keeps its own root: "b/.." cancels and
    // /opt/a/c remains, with no prefix from the unpack directory.
    ASSERT_EQ(::symlink("/opt//a/./b/../c", (root + "/usr/lib/pkg/abs").c_str()), 0);
    // This link leads to an existing directory, /usr/lib. It does not appear in the expected list,
    // so links to directories are left out.
    ASSERT_EQ(::symlink("../lib", (root + "/usr/bin/dirlink").c_str()), 0);
    pkg.extract_dir_name = root;
    // The working directory belongs to the whole process. If collecting links changed it and did
    // not restore it, relative paths used later would point elsewhere.
    char before[PATH_MAX];
    ASSERT_TRUE(::getcwd(before, sizeof before));
    pkg._collect_link_files();
    char after[PATH_MAX];
    ASSERT_TRUE(::getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);
    // Copying the pairs into a vector lets one comparison check the keys, the targets and their
    // order. Both sides of a pair are paths as seen inside the package, without the unpack
    // directory.
    std::vector<std::pair<std::string, std::string>> links(pkg._link_files.begin(), pkg._link_files.end());
    EXPECT_EQ(links, (std::vector<std::pair<std::string, std::string>>{
                         {"/usr/lib/pkg/abs", "/opt/a/c"},
                         {"/usr/lib/pkg/rel", "/usr/lib/pkg/sub/y"},
                         {"/usr/lib/pkg/tool", "/usr/bin/tool"},
                     }));
}

TEST(BinaryRpmCollectors, ModuleSymversDirectlyInTheUnpackDirectoryIsNotFound) {
    TempDir work;
    BinaryRpm pkg(rpm(kPlain), work.path());
    const std::string root = work / "_x_abc__rpm__";
    write_file(root + "/Module.symvers", "x\n");
    pkg.extract_dir_name = root;
    pkg._collect_module_files();
    EXPECT_TRUE(pkg._module_file.empty());
    // The first file stays in place. The second call on the same object must pick the nested one,
    // so a file directly in the root neither counts nor hides a deeper one.
    write_file(root + "/usr/src/Module.symvers", "x\n");
    pkg._collect_module_files();
    EXPECT_EQ(pkg.get_module_file(), root + "/usr/src/Module.symvers");
}

// A Module.symvers link is judged below the package alone: one that leads out of it is kept
// whatever the host has there (the kABI check refuses it with a log line), one that leads to
// nothing inside is not, and no folder reached through an absolute link is looked into.
TEST(BinaryRpmCollectors, ModuleSymversLinksAreJudgedBelowThePackage) {
    // Each row is the text stored in a Module.symvers link at /usr/src/k and whether the link is
    // kept. The relative row climbs more levels than the link has above it in the package, so it
    // leads outside. Of the two names beside the link, real.symvers exists and missing.symvers
    // does not.
    const struct {
        const char* target;
        bool kept;
    } cases[] = {
        {"/etc/passwd", true},  // a regular file on every host
        {"/tn-no-such-host-file", true},
        {"../../../../../../../../../../etc/passwd", true},
        {"/usr/src/k/real.symvers", true},  // the package's own file, but named as the host names it
        {"real.symvers", true},
        {"missing.symvers", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Every case gets a fresh folder and object, so a module file found for one target cannot
        // pass for the result of the next.
        TempDir work;
        BinaryRpm pkg(rpm(kPlain), work.path());
        const std::string root = work / "_x_abc__rpm__";
        write_file(root + "/usr/src/k/real.symvers", "x\n");
        std::filesystem::create_symlink(c.target, root + "/usr/src/k/Module.symvers");
        // An absolute link to a folder of the host. If the walk followed it, a Module.symvers
        // installed there could be found, and the outcome would depend on the machine.
        std::filesystem::create_symlink("/usr/src", root + "/hostsrc");
        pkg.extract_dir_name = root;
        pkg._collect_module_files();
        // What is kept is the path of the link itself, not the path it leads to.
        if (c.kept)
            EXPECT_EQ(pkg.get_module_file(), root + "/usr/src/k/Module.symvers");
        else
            EXPECT_TRUE(pkg._module_file.empty());
    }
}

// ---------------------------------------------------------------- the file walk

TEST(BinaryRpmWalk, SortsTheHeaderFileListByDescription) {
    TempDir work;
    BinaryRpm pkg(rpm(kMain), work.path());
    // The debug package gets a work directory of its own, so its tree can be told apart from the
    // main package's tree.
    auto debug = std::make_shared<DebugRpm>(rpm(kDebug), work / "debug");
    ::mkdir((work / "debug").c_str(), 0755);
    pkg.set_symbolpkg(debug);
    pkg.walk_files();
    const std::string base = work / "fixture-builtpkg-1.0-1.ov1_x86_64";
    // Besides returning the keys, this checks that each value is the key with the unpack directory
    // in front: keys are paths in the package, values are paths on disk.
    auto pairs = [&](const collector::PathMap& m) {
        std::vector<std::string> out;
        for (const auto& [k, v] : m) {
            EXPECT_EQ(v, base + k);
            out.push_back(k);
        }
        return out;
    };
    // Sorting follows the description and not the name: libnota.a is named like a static library
    // but counts as an ELF executable. In the next list, run.sh counts as a text executable
    // although it lies below /etc.
    EXPECT_EQ(pairs(pkg.elf_executable_files),
              (std::vector<std::string>{"/usr/bin/bptool", "/usr/lib64/libnota.a", "/usr/lib64/plugins/modbp"}));
    EXPECT_EQ(pairs(pkg.text_executable_files), (std::vector<std::string>{"/etc/builtpkg/run.sh", "/usr/bin/bpscript",
                                                                          "/usr/bin/sub/inner", "/usr/sbin/bpadmin"}));
    // /etc/builtpkg/empty.conf is absent here, while dispatch_files, which goes by path alone,
    // does list it.
    EXPECT_EQ(pairs(pkg.config_files),
              (std::vector<std::string>{"/etc/builtpkg/conf.d/extra.conf", "/etc/builtpkg/ld.so.conf",
                                        "/etc/builtpkg/main.conf"}));
    auto dirs = pairs(pkg.dirs);
    // Only some of the directories are checked. The last one is a directory despite its ".so"
    // name.
    for (const char* d : {"/etc/builtpkg", "/usr/bin/sub", "/usr/share/builtpkg/ro", "/usr/lib64/extras.so"})
        EXPECT_NE(std::find(dirs.begin(), dirs.end(), d), dirs.end()) << d;
    for (const char* link : {"/usr/local/bin", "/lib", "/usr/lib64/plugins.so"})
        EXPECT_EQ(std::find(dirs.begin(), dirs.end(), link), dirs.end()) << link;
    EXPECT_TRUE(exists(work / "debug/fixture-builtpkg-debuginfo-1.0-1.ov1_x86_64/usr/lib/debug"));
    // The walk's trees are not temporary: clean leaves them.
    pkg.clean();
    EXPECT_TRUE(exists(base + "/usr/bin/bptool"));
}

// ---------------------------------------------------------------- dispatch

TEST(BinaryRpmDispatch, PatternTable) {
    struct Case {
        const char* path;
        DispatchKind kind;
    };
    // The order of the patterns matters: /usr/bin/libx.so.1 also looks like a library but is a
    // command. Commands may lie at any depth below the bin folders, yet the folder /usr/bin itself
    // is none. Service names allow "-" and "_", but "@" or a further dot, even in a folder name,
    // rules the path out. A library may end in numeric version parts only, so "-rc1" and ".debug"
    // fail.
    const Case cases[] = {
        {"/usr/bin/ls", DispatchKind::cmd},
        {"/usr/bin", DispatchKind::none},
        {"/usr/local/sbin/tool", DispatchKind::cmd},
        {"/usr/sbin/deep/er/tool", DispatchKind::cmd},
        {"/bin/sh", DispatchKind::none},
        {"/usr/libexec/tool", DispatchKind::none},
        {"/usr/lib/systemd/system/sshd.service", DispatchKind::service},
        {"/usr/lib/systemd/system/sub_dir/a-b.service", DispatchKind::service},
        {"/usr/lib/systemd/system/getty@.service", DispatchKind::none},
        {"/usr/lib/systemd/system/foo.bar.service", DispatchKind::none},
        {"/usr/lib/systemd/system/multi-user.target.wants/foo.service", DispatchKind::none},
        {"/etc/foo.conf", DispatchKind::config},
        {"/etc/foo/bar.conf", DispatchKind::config},
        {"/etc/foo.conf.d", DispatchKind::none},
        {"/etc.conf", DispatchKind::config},  // zero directory levels
        {"/usr/share/foo.conf", DispatchKind::none},
        {"/usr/lib64/libz.so", DispatchKind::so},
        {"/usr/lib64/libz.so.1", DispatchKind::so},
        {"/usr/lib64/libz.so.1.2.13", DispatchKind::so},
        {"/usr/lib/debug/libz.so.1.debug", DispatchKind::none},
        {"/usr/lib64/libz.so.1.2-rc1", DispatchKind::none},
        {".so", DispatchKind::none},
        {"/usr/bin/libx.so.1", DispatchKind::cmd},
        {"/etc/ld.so.conf", DispatchKind::config},
        {"/usr/lib64/libz.so\n", DispatchKind::so},   // "$" also matches before a final line end
        {"/usr/lib64/lib\xff.so", DispatchKind::so},  // not UTF-8, still matched
    };
    for (const auto& c : cases) EXPECT_EQ(collector::dispatch_kind(c.path), c.kind) << c.path;
}

TEST(BinaryRpmDispatch, SortsTheFixtureFileListAndAppendsOnEveryCall) {
    TempDir work;
    BinaryRpm pkg(rpm(kMain), work.path());
    EXPECT_TRUE(pkg.dispatch_files());
    // Dispatch sees paths and not file types, so the directory /usr/bin/sub is listed as a command
    // next to the file inside it.
    EXPECT_EQ(pkg.get_simple_cmd_files(),
              (PathList{"/usr/bin/bpscript", "/usr/bin/bptool", "/usr/bin/bptool-abs", "/usr/bin/bptool-absmissing",
                        "/usr/bin/bptool-abspkg", "/usr/bin/bptool-dangling", "/usr/bin/bptool-rel", "/usr/bin/sub",
                        "/usr/bin/sub/inner", "/usr/sbin/bpadmin"}));
    EXPECT_EQ(pkg.get_simple_service_files(),
              (PathList{"/usr/lib/systemd/system/bp-alias.service", "/usr/lib/systemd/system/bp-hostalias.service",
                        "/usr/lib/systemd/system/bp-lostalias.service", "/usr/lib/systemd/system/bp.service"}));
    EXPECT_EQ(pkg.get_simple_config_files(), (PathList{"/etc/builtpkg/conf.d/extra.conf", "/etc/builtpkg/empty.conf",
                                                       "/etc/builtpkg/ld.so.conf", "/etc/builtpkg/main.conf"}));
    // extras.so appears here because of its name, though the walk test finds it to be a directory.
    EXPECT_EQ(pkg.get_simple_elf_files(),
              (PathList{"/usr/lib/libold.so.0", "/usr/lib64/extras.so", "/usr/lib64/libabs.so",
                        "/usr/lib64/libabspkg.so", "/usr/lib64/libbp.so", "/usr/lib64/libbp.so.1",
                        "/usr/lib64/libbp.so.1.2.3", "/usr/lib64/libext.so", "/usr/lib64/plugins.so"}));
    EXPECT_TRUE(pkg.dispatch_files());
    // The second call adds the same ten commands again without clearing the list. A caller that
    // wants each path once must dispatch once per object.
    EXPECT_EQ(pkg.get_simple_cmd_files().size(), 20u);
    // Dispatch must not unpack anything. When the unpack directory was never set, a path that does
    // not exist takes its place, so the check holds without reading an unset field.
    EXPECT_FALSE(exists(pkg.extract_dir_name.is_set() ? pkg.extract_dir_name.get() : work / "none"));

    BinaryRpm plain(rpm(kPlain), work.path());
    EXPECT_FALSE(plain.dispatch_files());
}

// ---------------------------------------------------------------- names

TEST(BinaryRpmNames, AnalyseName) {
    struct Case {
        const char* item;
        std::vector<std::string> expected;
    };
    // The result has three parts in every row; without a recognised operator the whole text is the
    // name and the others are empty. An operator needs white space on both sides, and "==" is not
    // one. With several operators the last one splits, so "a = b < c" gives "a = b". Only one
    // white space character goes with the operator, hence the name "x " from two spaces.
    const Case cases[] = {
        {"  glibc >= 2.28 \n", {"glibc", ">=", "2.28"}},
        {"foo=1", {"foo=1", "", ""}},
        {"a == 1", {"a == 1", "", ""}},
        {"x  < 3", {"x ", "<", "3"}},
        {"a = b < c", {"a = b", "<", "c"}},
        {"libc.so.6(GLIBC_2.34)(64bit)", {"libc.so.6(GLIBC_2.34)(64bit)", "", ""}},
        {"p\t!=\t1", {"p", "!=", "1"}},
        {"p\xe3\x80\x80<=\xe3\x80\x80"
         "2",
         {"p", "<=", "2"}},  // U+3000 is white space to Python
        {"a\n= b", {"a", "=", "b"}},
        {"a =\nb = c", {"a", "=", "b = c"}},  // "." stops at the line end
        {"", {"", "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(BinaryRpm::analyse_name(c.item), c.expected) << c.item;
}

TEST(BinaryRpmNames, SofileSimpleNameAndSoPattern) {
    EXPECT_EQ(BinaryRpm::get_sofile_simple_name_strict("libssl.so.3"), "libssl");
    EXPECT_EQ(BinaryRpm::get_sofile_simple_name_strict("libfoo.so"), "libfoo");
    // The cut is made at the last ".so", so an earlier one stays in the name: libfoo.so.so.1 gives
    // libfoo.so.
    EXPECT_EQ(BinaryRpm::get_sofile_simple_name_strict("libfoo.so.so.1"), "libfoo.so");
    EXPECT_EQ(BinaryRpm::get_sofile_simple_name_strict(".so.1"), "");
    // The strict form has no fallback: a name without ".so" raises ValueError instead of coming
    // back unchanged.
    EXPECT_THROW(BinaryRpm::get_sofile_simple_name_strict("libfoo.a"), tool::ValueError);
    // The pattern is not tied to the end of the name, so x.sock matches as well. It is looser than
    // the dispatch pattern, which rejects a bare ".so".
    for (const char* yes : {"libz.so.1", "libz.so", "x.sock", ".so"})
        EXPECT_TRUE(collector::so_pattern_match(yes)) << yes;
    for (const char* no : {"libz.a", "libz.s", "a\n.so", "SO"}) EXPECT_FALSE(collector::so_pattern_match(no)) << no;
}

// ---------------------------------------------------------------- new and remote objects

TEST(BinaryRpmObject, NewObjectHasEmptyInventoriesAndNoUnpackDirectory) {
    TempDir work;
    BinaryRpm pkg(rpm(kMain), work.path());
    EXPECT_EQ(pkg.rpm_path, rpm(kMain));
    EXPECT_EQ(pkg._work_dir, work.path());
    EXPECT_TRUE(pkg.get_simple_cmd_files().empty());
    // The simple lists start out empty, but the header files start out unset, and reading them
    // early throws. Callers must not treat the two states alike.
    EXPECT_THROW(pkg.get_header_files(), collector::UnsetFieldError);
    EXPECT_FALSE(pkg.associate_symbolpkg());
    EXPECT_EQ(pkg._head_mime, (std::vector<std::string>{"text/x-c", "text/x-c++"}));
    EXPECT_EQ(pkg.get_library_files(), tool::Json::object());
    auto first = std::make_shared<DebugRpm>(rpm(kDebug), "");
    auto second = std::make_shared<DebugRpm>(rpm(kDebug), "");
    pkg.set_symbolpkg(first);
    pkg.set_symbolpkg(second);
    // Setting a symbol package replaces the one before. Both were made from the same file, so
    // comparing the pointers is what tells them apart.
    EXPECT_EQ(pkg.associate_symbolpkg(), second);
}

TEST(BinaryRpmObject, RemoteObjectReadsNothingUntilFilled) {
    TempDir work;
    // The .invalid domain is reserved and never resolves, so this address cannot turn into a
    // download.
    BinaryRpm pkg("https://repo.invalid/Packages/fixture-builtpkg-1.0-1.ov1.x86_64.rpm", work.path());
    EXPECT_THROW(pkg.name(), collector::UnsetFieldError);
    EXPECT_THROW(pkg.is_header(), collector::UnsetFieldError);
    // Dispatch depends on the file list from the header, so on an unfilled remote object it throws
    // instead of returning false.
    EXPECT_THROW(pkg.dispatch_files(), collector::UnsetFieldError);
}
