// The binary package object: unpacking a fixture package (and its debug package) into temporary
// directories, every inventory with its order, the path dispatch, and header fields read from a
// primary database.
#include "collector/builtpkg.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collector/symbolpkg.hpp"
#include "collector/unpackdir.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/fs/filelock.hpp"
#include "tool/ospath.hpp"
#include "tool/settings.hpp"

using collector::BinaryRpm;
using collector::DebugRpm;
using collector::DispatchKind;
using collector::PathList;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string kMain = "fixture-builtpkg-1.0-1.ov1.x86_64.rpm";
const std::string kDebug = "fixture-builtpkg-debuginfo-1.0-1.ov1.x86_64.rpm";
const std::string kPlain = "fixture-builtpkg-plain-2.0-3.noarch.rpm";

std::string rpm(const std::string& file) { return testsupport::fixture_rpm(file, "builtpkg"); }

PathList under(const std::string& root, const PathList& rels) {
    PathList out;
    for (const auto& r : rels) out.push_back(root + "/" + r);
    return out;
}

/// Entries of `dir` (names only), sorted.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string realpath_of(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

/// A copy of `src` whose payload is cut short; the header stays readable.
std::string truncated_copy(const std::string& src, const std::string& dst) {
    std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(dst, std::filesystem::file_size(dst) - 1500);
    return dst;
}

using testsupport::log_text;

bool exists(const std::string& p) { return tool::ospath::lexists(p); }

}  // namespace

// ---------------------------------------------------------------- the whole run on the fixture

class FixtureRun : public ::testing::Test {
protected:
    void SetUp() override {
        pkg = std::make_unique<BinaryRpm>(rpm(kMain), work.path());
        pkg->set_symbolpkg(std::make_shared<DebugRpm>(rpm(kDebug), ""));
        pkg->run();
        root = pkg->extract_dir_name.get();
    }
    TempDir work{"builtpkg"};
    std::unique_ptr<BinaryRpm> pkg;
    std::string root;
};

TEST_F(FixtureRun, UnpackDirectoriesAreNamedAfterThePackageFilesAndRegisteredDebugFirst) {
    ASSERT_TRUE(pkg->debuginfo_extract_path);
    const std::string& debug_dir = *pkg->debuginfo_extract_path;
    for (const auto& [dir, file] : {std::pair{root, kMain}, std::pair{debug_dir, kDebug}}) {
        EXPECT_EQ(tool::ospath::dirname(dir), work.path());
        std::string base = tool::ospath::basename(dir);
        EXPECT_TRUE(base.starts_with("_" + file + "_")) << base;
        EXPECT_TRUE(base.ends_with("__rpm__")) << base;
        EXPECT_EQ(base.find("__rpm__"), base.size() - 7) << base;
    }
    std::vector<std::string> keys;
    for (const auto& [key, handle] : pkg->get_extract_info()) {
        keys.push_back(key);
        EXPECT_TRUE(handle);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{kDebug, kMain}));
    EXPECT_TRUE(exists(debug_dir + "/usr/lib/debug/usr/lib64/libbp.so.1.2.3-1.0-1.ov1.x86_64.debug"));
    EXPECT_NE(log_text().find("fixture-builtpkg-1.0-1.ov1:debuginfo_extract_path: " + debug_dir), std::string::npos);
}

TEST_F(FixtureRun, ContentInventories) {
    EXPECT_EQ(pkg->get_config_files(),
              under(root, {"etc/builtpkg/ld.so.conf", "etc/builtpkg/main.conf", "etc/builtpkg/conf.d/extra.conf"}));
    // Absolute aliases are units only when they lead to a unit of the package itself.
    EXPECT_EQ(pkg->get_service_files(),
              under(root, {"usr/lib/systemd/system/bp-alias.service", "usr/lib/systemd/system/bp.service",
                           "usr/lib/systemd/system/bp@.service",
                           "usr/lib/systemd/system/multi-user.target.wants/bp.service"}));
    EXPECT_EQ(pkg->get_header_files(), under(root, {"usr/include/bp/bp.h", "usr/include/bp/detail/impl.h"}));
    // usr/local/bin is an absolute directory link and is not walked into; bptool-abs leads to
    // /usr/bin/env, which every host has and the package lacks.
    EXPECT_EQ(pkg->get_cmd_files(), under(root, {"usr/bin/bpscript", "usr/bin/bptool", "usr/bin/bptool-abspkg",
                                                 "usr/bin/bptool-rel", "usr/bin/sub/inner", "usr/sbin/bpadmin"}));
    EXPECT_EQ(pkg->get_module_file(), root + "/usr/src/kernels/6.2.0-bp/Module.symvers");
    ASSERT_EQ(pkg->_jar_files.size(), 1u);
    EXPECT_EQ(pkg->_jar_files.at(rpm(kMain)), (PathList{realpath_of(root) + "/usr/share/java/bp.jar"}));
}

TEST_F(FixtureRun, LinkMapHoldsInPackagePaths) {
    std::vector<std::pair<std::string, std::string>> links(pkg->get_link_files().begin(), pkg->get_link_files().end());
    const std::string outside = realpath_of(work.path()) + "/outside-target";
    EXPECT_EQ(links,
              (std::vector<std::pair<std::string, std::string>>{
                  {"/usr/bin/bptool-abs", "/usr/bin/env"},
                  {"/usr/bin/bptool-absmissing", "/usr/bin/fixture-builtpkg-nowhere"},
                  {"/usr/bin/bptool-abspkg", "/usr/bin/bptool"},
                  {"/usr/bin/bptool-dangling", "/usr/bin/bptool-missing"},
                  {"/usr/bin/bptool-rel", "/usr/bin/bptool"},
                  {"/usr/include/bp/alias.h", "/usr/include/bp/bp.h"},
                  {"/usr/lib/systemd/system/bp-alias.service", "/usr/lib/systemd/system/bp.service"},
                  {"/usr/lib/systemd/system/bp-hostalias.service", "/etc/passwd"},
                  {"/usr/lib/systemd/system/bp-lostalias.service",
                   "/usr/lib/systemd/system/fixture-builtpkg-nowhere.service"},
                  {"/usr/lib/systemd/system/multi-user.target.wants/bp.service", "/usr/lib/systemd/system/bp.service"},
                  {"/usr/lib64/libabs.so", "/usr/lib64/fixture-builtpkg-nowhere.so.1"},
                  {"/usr/lib64/libabspkg.so", "/usr/lib64/libbp.so.1.2.3"},
                  {"/usr/lib64/libbar-link", "/usr/lib64/libbar.a"},
                  {"/usr/lib64/libbp.so", "/usr/lib64/libbp.so.1"},
                  {"/usr/lib64/libbp.so.1", "/usr/lib64/libbp.so.1.2.3"},
                  {"/usr/lib64/libext.so", "/usr/lib64/libext.so.9"},
                  {"/usr/share/builtpkg/escape", outside},
                  {"/usr/share/java/bp-1.0.jar", "/usr/share/java/bp.jar"},
              }));
}

TEST_F(FixtureRun, LibraryElfAndStaticInventories) {
    // lib is a relative link to usr/lib inside the package, so libold.so.0 is reached twice.
    tool::Json expected = {
        {"data", under(root, {"lib/libold.so.0", "usr/libexec/bp/helper.so-run", "usr/libexec/bp/objs.ar",
                              "usr/lib/libold.so.0", "usr/lib64/libbp.so.1.2.3", "usr/lib64/objects.lib"})},
        {"link_file", tool::Json::array({tool::Json::array({"extras", "extras.so"}),
                                         tool::Json::array({"libabs.so", "/usr/lib64/fixture-builtpkg-nowhere.so.1"}),
                                         tool::Json::array({"libext.so", "libext.so.9"})})},
    };
    EXPECT_EQ(pkg->get_library_files(), expected) << pkg->get_library_files().dump(1);
    EXPECT_EQ(pkg->get_elf_files(),
              under(root, {"usr/lib/libold.so.0", "usr/lib64/libbp.so.1.2.3", "usr/libexec/bp/helper.so-run"}));
    EXPECT_EQ(pkg->get_static_library_files(), under(root, {"usr/lib64/libbp.a", "usr/lib64/objects.lib"}));
}

TEST(BinaryRpmRun, InventoriesDoNotDependOnWhatTheHostHas) {
    // The aliases' targets placed under the system root, or not: the package decides alone.
    // (bp-hostalias.service and bptool-abs lead to /etc/passwd and /usr/bin/env, which every
    // host has.)
    const std::string units = tool::settings::system_path("/usr/lib/systemd/system");
    auto inventories = [](const std::string& work) {
        BinaryRpm pkg(rpm(kMain), work);
        pkg.run();
        const std::string& root = pkg.extract_dir_name.get();
        std::vector<std::string> out;
        for (const PathList* list : {&pkg.get_service_files(), &pkg.get_cmd_files(), &pkg.get_config_files()})
            for (const std::string& path : *list) out.push_back(path.substr(root.size()));
        for (const auto& item : pkg.get_library_files()["link_file"]) out.push_back(item.dump());
        for (const auto& [link, target] : pkg.get_link_files()) out.push_back(link + " -> " + target);
        return out;
    };
    TempDir work;
    std::vector<std::string> without = inventories(work.path());
    for (const char* name : {"fixture-builtpkg-nowhere.service", "bp.service"})
        write_file(units + "/" + name, "[Service]\nExecStart=/usr/bin/host\n");
    std::vector<std::string> with = inventories(work.path());
    std::filesystem::remove_all(units);
    EXPECT_EQ(with, without);
    EXPECT_EQ(std::count(without.begin(), without.end(), "/usr/lib/systemd/system/bp-alias.service"), 1);
    for (const char* absent : {"/usr/lib/systemd/system/bp-hostalias.service",
                               "/usr/lib/systemd/system/bp-lostalias.service", "/usr/bin/bptool-abs"})
        EXPECT_EQ(std::count(without.begin(), without.end(), absent), 0) << absent;
}

TEST_F(FixtureRun, GettersHandOutTheStoredContainers) {
    EXPECT_EQ(&pkg->get_elf_files(), &pkg->sofiles);
    EXPECT_EQ(&pkg->get_header_files(), &pkg->_header_files.at(root));
    EXPECT_EQ(&pkg->get_library_files(), &pkg->_library_files);
    EXPECT_EQ(&pkg->get_link_files(), &pkg->_link_files);
    EXPECT_EQ(&pkg->get_static_library_files(), &pkg->_static_library_file.at(root));
    EXPECT_EQ(&pkg->get_simple_cmd_files(), &pkg->_cmdfiles);
    pkg->get_cmd_files().push_back("added");
    EXPECT_EQ(pkg->_cmd_files.at(root).back(), "added");
}

TEST_F(FixtureRun, CleanRemovesEveryTemporaryDirectoryAndKeepsTheInventories) {
    const std::string debug_dir = *pkg->debuginfo_extract_path;
    struct stat st;
    ASSERT_EQ(::stat((root + "/usr/share/builtpkg/ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0555u);
    PathList headers = pkg->get_header_files();
    pkg->clean();
    EXPECT_FALSE(exists(root));
    EXPECT_FALSE(exists(debug_dir));
    EXPECT_TRUE(listing(work.path()).empty());
    std::vector<std::string> keys;
    for (const auto& [key, handle] : pkg->get_extract_info()) {
        keys.push_back(key);
        EXPECT_FALSE(handle);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{kDebug, kMain}));
    EXPECT_EQ(pkg->get_header_files(), headers);
    EXPECT_EQ(pkg->extract_dir_name.get(), root);
    pkg->clean();
    EXPECT_EQ(pkg->get_extract_info().size(), 2u);
}

TEST_F(FixtureRun, DestroyingTheObjectRemovesItsDirectories) {
    pkg.reset();
    EXPECT_TRUE(listing(work.path()).empty());
}

TEST_F(FixtureRun, ASecondRunAddsKeysAndKeepsTheFirstLinkTargets) {
    const std::string first = root;
    const tool::Json first_libraries = pkg->get_library_files();
    const PathList first_objects = pkg->get_elf_files();
    pkg->_link_files["/usr/bin/bptool-rel"] = "kept";
    // As between the header comparison's run and the pair's: the first tree is gone.
    pkg->clean();
    pkg->run();
    const std::string second = pkg->extract_dir_name.get();
    EXPECT_NE(first, second);
    EXPECT_EQ(pkg->_header_files.size(), 2u);
    EXPECT_EQ(pkg->_cmd_files.size(), 2u);
    EXPECT_EQ(pkg->_link_files.at("/usr/bin/bptool-rel"), "kept");
    EXPECT_EQ(pkg->get_extract_info().size(), 2u);
    // The current tree stays until clean.
    EXPECT_TRUE(exists(second + "/usr/bin/bptool"));
    EXPECT_EQ(pkg->get_header_files(), under(second, {"usr/include/bp/bp.h", "usr/include/bp/detail/impl.h"}));
    // The lists of files the ABI and library comparisons read name the second tree only, once.
    auto moved = [&](const std::string& path) { return second + path.substr(first.size()); };
    PathList objects;
    for (const std::string& path : first_objects) objects.push_back(moved(path));
    EXPECT_EQ(pkg->get_elf_files(), objects);
    for (const std::string& path : pkg->get_elf_files()) EXPECT_TRUE(exists(path)) << path;
    tool::Json libraries = first_libraries;
    for (tool::Json& path : libraries["data"]) path = moved(path.get<std::string>());
    EXPECT_EQ(pkg->get_library_files(), libraries) << pkg->get_library_files().dump(1);
    pkg->clean();
    EXPECT_TRUE(listing(work.path()).empty());
}

// ---------------------------------------------------------------- other runs

TEST(BinaryRpmRun, WithoutDebugPackageOneDirectoryIsRegistered) {
    TempDir work;
    BinaryRpm pkg(rpm(kPlain), work.path());
    pkg.run();
    const std::string& root = pkg.extract_dir_name.get();
    EXPECT_FALSE(pkg.debuginfo_extract_path);
    ASSERT_EQ(pkg.get_extract_info().size(), 1u);
    EXPECT_EQ(pkg.get_extract_info().begin()->first, kPlain);
    // Nothing to inventory: the per-directory lists exist and are empty.
    EXPECT_TRUE(pkg.get_config_files().empty());
    EXPECT_TRUE(pkg.get_service_files().empty());
    EXPECT_TRUE(pkg.get_header_files().empty());
    EXPECT_TRUE(pkg.get_cmd_files().empty());
    EXPECT_TRUE(pkg.get_static_library_files().empty());
    EXPECT_THROW(pkg.get_module_file(), tool::KeyError);
    EXPECT_TRUE(pkg._jar_files.empty());
    EXPECT_TRUE(pkg.get_elf_files().empty());
    EXPECT_TRUE(pkg.get_link_files().empty());
    EXPECT_EQ(pkg.get_library_files(), (tool::Json{{"data", tool::Json::array()}, {"link_file", tool::Json::array()}}));
    EXPECT_TRUE(exists(root + "/usr/share/doc/fixture-builtpkg-plain/README"));
}

TEST(BinaryRpmRun, DebugPackageOnItsOwnHasNoLibraryInventoryAndNoDebugFiles) {
    TempDir work;
    BinaryRpm pkg(rpm(kDebug), work.path());
    pkg.run();
    EXPECT_EQ(pkg.get_library_files(), tool::Json::object());
    EXPECT_TRUE(pkg.get_elf_files().empty());
    EXPECT_TRUE(pkg.get_static_library_files().empty());
}

TEST(BinaryRpmRun, AWorkDirectoryNamedLikeDebugInfoDoesNotEmptyTheLibraryInventory) {
    TempDir base;
    std::string work = base / "debuginfo-work";
    ::mkdir(work.c_str(), 0755);
    BinaryRpm pkg(rpm(kMain), work);
    pkg.run();
    EXPECT_EQ(pkg.get_library_files()["data"].size(), 6u);
}

TEST(BinaryRpmRun, PatternInventoriesHoldTidyFullPaths) {
    // The unpack directory name keeps the work path as given; the pattern collectors record
    // full paths without "." components or doubled "/".
    TempDir base;
    BinaryRpm pkg(rpm(kMain), base.path() + "/./");
    pkg.run();
    const std::string& dir = pkg.extract_dir_name.get();
    ASSERT_TRUE(dir.starts_with(base.path() + "/./_")) << dir;
    const std::string tidy = base / tool::ospath::basename(dir);
    EXPECT_EQ(pkg.get_header_files(), under(tidy, {"usr/include/bp/bp.h", "usr/include/bp/detail/impl.h"}));
    EXPECT_EQ(pkg.get_static_library_files(), under(tidy, {"usr/lib64/libbp.a", "usr/lib64/objects.lib"}));
    EXPECT_EQ(pkg.get_module_file(), tidy + "/usr/src/kernels/6.2.0-bp/Module.symvers");
}

TEST(BinaryRpmRun, AnUnpackablePackageFailsWith1013AndLeavesNoDirectory) {
    TempDir work;
    TempDir scratch;
    std::string broken = truncated_copy(rpm(kMain), scratch / kMain);
    BinaryRpm pkg(broken, work.path());
    try {
        pkg.run();
        FAIL() << "run succeeded";
    } catch (const tool::BaseCustomException& e) {
        EXPECT_EQ(e.code, tool::ErrorCode("1013"));
        EXPECT_TRUE(
            e.message.starts_with("failed to obtain the list of rpm files: unpacking rpm: fixture-builtpkg error: "))
            << e.message;
    }
    EXPECT_TRUE(pkg.extract_dir_name.is_set());
    EXPECT_FALSE(exists(pkg.extract_dir_name.get()));
    EXPECT_TRUE(pkg.get_extract_info().empty());
    EXPECT_TRUE(pkg._header_files.empty());
    EXPECT_TRUE(listing(work.path()).empty());
    EXPECT_NE(log_text().find("unpacking rpm: fixture-builtpkg error: "), std::string::npos);
}

TEST(BinaryRpmRun, AFailedDebugUnpackIsAWarningAndTheRunGoesOn) {
    TempDir work;
    TempDir scratch;
    std::string broken = truncated_copy(rpm(kDebug), scratch / kDebug);
    BinaryRpm pkg(rpm(kMain), work.path());
    pkg.set_symbolpkg(std::make_shared<DebugRpm>(broken, ""));
    pkg.run();
    ASSERT_TRUE(pkg.debuginfo_extract_path);
    EXPECT_TRUE(exists(*pkg.debuginfo_extract_path));
    EXPECT_EQ(pkg.get_extract_info().size(), 2u);
    EXPECT_EQ(pkg.get_elf_files().size(), 3u);
    EXPECT_NE(log_text().find("unpacking debuginfo rpm: " + kDebug + " error: "), std::string::npos);
}

TEST(BinaryRpmRun, AMissingWorkDirectoryFailsBeforeAnythingIsUnpacked) {
    TempDir base;
    BinaryRpm pkg(rpm(kMain), base / "missing");
    EXPECT_THROW(pkg.run(), tool::OSError);
    EXPECT_FALSE(pkg.extract_dir_name.is_set());
    EXPECT_TRUE(pkg.get_extract_info().empty());
}

TEST(BinaryRpmRun, ParallelRunsGiveTheSequentialResults) {
    // No working-directory change and one libmagic handle per thread: objects run side by side.
    TempDir work;
    auto inventories = [](BinaryRpm& p) {
        const std::string& root = p.extract_dir_name.get();
        auto cut = [&](PathList list) {
            for (auto& s : list) s = s.substr(root.size());
            return list;
        };
        std::vector<PathList> out{cut(p.get_config_files()), cut(p.get_header_files()), cut(p.get_cmd_files()),
                                  cut(p.get_elf_files()), cut(p.get_static_library_files())};
        PathList links;
        for (const auto& [k, v] : p.get_link_files())
            links.push_back(k + " " + (v.find("outside") == std::string::npos ? v : ""));
        out.push_back(links);
        return out;
    };
    BinaryRpm reference(rpm(kMain), work.path());
    reference.run();
    auto expected = inventories(reference);
    std::vector<std::unique_ptr<BinaryRpm>> pkgs;
    for (int i = 0; i < 4; ++i) pkgs.push_back(std::make_unique<BinaryRpm>(rpm(kMain), work.path()));
    std::vector<std::thread> threads;
    for (auto& p : pkgs) threads.emplace_back([&p] { p->run(); });
    for (auto& t : threads) t.join();
    for (auto& p : pkgs) EXPECT_EQ(inventories(*p), expected);
}

TEST(BinaryRpmRun, ARemotePackageIsDownloadedIntoItsUnpackDirectory) {
    testsupport::HttpServer server;
    server.on("/os/Packages/" + kMain, testsupport::HttpReply{200, {}, testsupport::read_file(rpm(kMain))});
    TempDir work;
    BinaryRpm pkg(server.url("/os/Packages/" + kMain), work.path());
    pkg.run();
    const std::string& root = pkg.extract_dir_name.get();
    EXPECT_TRUE(tool::ospath::basename(root).starts_with("_" + kMain + "_")) << root;
    ASSERT_EQ(pkg.get_extract_info().size(), 1u);
    EXPECT_EQ(pkg.get_extract_info().begin()->first, kMain);
    EXPECT_TRUE(tool::ospath::isfile(root + "/" + kMain));
    EXPECT_EQ(pkg.get_header_files(), under(root, {"usr/include/bp/bp.h", "usr/include/bp/detail/impl.h"}));
    EXPECT_EQ(pkg._jar_files.begin()->first, server.url("/os/Packages/" + kMain));
    pkg.clean();
    EXPECT_TRUE(listing(work.path()).empty());
}

// ---------------------------------------------------------------- collectors on hand-made trees

TEST(BinaryRpmCollectors, JarLoopIsRecordedInsteadOfFailing) {
    TempDir work;
    BinaryRpm pkg(rpm(kPlain), work.path());
    const std::string root = work / "_x_abc__rpm__";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/java").c_str(), 0755);
    ASSERT_EQ(::symlink("loop-b.jar", (root + "/java/loop-a.jar").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a.jar", (root + "/java/loop-b.jar").c_str()), 0);
    ASSERT_EQ(::symlink("gone.jar", (root + "/java/dangling.jar").c_str()), 0);
    write_file(root + "/java/UPPER.JAR", "");
    pkg.extract_dir_name = root;
    ASSERT_NO_THROW(pkg._collect_jar_file());
    const PathList& jars = pkg._jar_files.at(rpm(kPlain));
    const std::string real = realpath_of(root) + "/java/";
    ASSERT_EQ(jars.size(), 3u);
    EXPECT_EQ(jars[0], real + "gone.jar");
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
    for (const char* file : {"usr/lib64/libfoo.so.1", "usr/lib64/libfoo.a", "usr/lib/python3/mod.py",
                             "usr/libexec/helper", "etc/x.conf", "usr/include/x.h"})
        write_file(root + "/" + file, "int x;\n");
    pkg.extract_dir_name = root;
    const uint64_t before = collector::magicfile::questions_asked();
    pkg._collect_config_file();
    pkg._collect_library_files();
    pkg._collect_header_files();
    pkg.search_elf_file();
    pkg._search_static_library_file();
    EXPECT_EQ(collector::magicfile::questions_asked() - before, 6u + 1u);
    // What the collectors typed is there for the header preparation without a new question.
    const uint64_t typed = collector::magicfile::questions_asked();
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
    ASSERT_EQ(::symlink("../../bin/tool", (root + "/usr/lib/pkg/tool").c_str()), 0);
    ASSERT_EQ(::symlink("./sub//x/../y", (root + "/usr/lib/pkg/rel").c_str()), 0);
    ASSERT_EQ(::symlink("/opt//a/./b/../c", (root + "/usr/lib/pkg/abs").c_str()), 0);
    ASSERT_EQ(::symlink("../lib", (root + "/usr/bin/dirlink").c_str()), 0);
    pkg.extract_dir_name = root;
    char before[PATH_MAX];
    ASSERT_TRUE(::getcwd(before, sizeof before));
    pkg._collect_link_files();
    char after[PATH_MAX];
    ASSERT_TRUE(::getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);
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
    write_file(root + "/usr/src/Module.symvers", "x\n");
    pkg._collect_module_files();
    EXPECT_EQ(pkg.get_module_file(), root + "/usr/src/Module.symvers");
}

// A Module.symvers link is judged below the package alone: one that leads out of it is kept
// whatever the host has there (the kABI check refuses it with a log line), one that leads to
// nothing inside is not, and no folder reached through an absolute link is looked into.
TEST(BinaryRpmCollectors, ModuleSymversLinksAreJudgedBelowThePackage) {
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
        TempDir work;
        BinaryRpm pkg(rpm(kPlain), work.path());
        const std::string root = work / "_x_abc__rpm__";
        write_file(root + "/usr/src/k/real.symvers", "x\n");
        std::filesystem::create_symlink(c.target, root + "/usr/src/k/Module.symvers");
        std::filesystem::create_symlink("/usr/src", root + "/hostsrc");
        pkg.extract_dir_name = root;
        pkg._collect_module_files();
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
    auto debug = std::make_shared<DebugRpm>(rpm(kDebug), work / "debug");
    ::mkdir((work / "debug").c_str(), 0755);
    pkg.set_symbolpkg(debug);
    pkg.walk_files();
    const std::string base = work / "fixture-builtpkg-1.0-1.ov1_x86_64";
    auto pairs = [&](const collector::PathMap& m) {
        std::vector<std::string> out;
        for (const auto& [k, v] : m) {
            EXPECT_EQ(v, base + k);
            out.push_back(k);
        }
        return out;
    };
    EXPECT_EQ(pairs(pkg.elf_executable_files),
              (std::vector<std::string>{"/usr/bin/bptool", "/usr/lib64/libnota.a", "/usr/lib64/plugins/modbp"}));
    EXPECT_EQ(pairs(pkg.text_executable_files), (std::vector<std::string>{"/etc/builtpkg/run.sh", "/usr/bin/bpscript",
                                                                          "/usr/bin/sub/inner", "/usr/sbin/bpadmin"}));
    EXPECT_EQ(pairs(pkg.config_files),
              (std::vector<std::string>{"/etc/builtpkg/conf.d/extra.conf", "/etc/builtpkg/ld.so.conf",
                                        "/etc/builtpkg/main.conf"}));
    auto dirs = pairs(pkg.dirs);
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
    EXPECT_EQ(pkg.get_simple_cmd_files(),
              (PathList{"/usr/bin/bpscript", "/usr/bin/bptool", "/usr/bin/bptool-abs", "/usr/bin/bptool-absmissing",
                        "/usr/bin/bptool-abspkg", "/usr/bin/bptool-dangling", "/usr/bin/bptool-rel", "/usr/bin/sub",
                        "/usr/bin/sub/inner", "/usr/sbin/bpadmin"}));
    EXPECT_EQ(pkg.get_simple_service_files(),
              (PathList{"/usr/lib/systemd/system/bp-alias.service", "/usr/lib/systemd/system/bp-hostalias.service",
                        "/usr/lib/systemd/system/bp-lostalias.service", "/usr/lib/systemd/system/bp.service"}));
    EXPECT_EQ(pkg.get_simple_config_files(), (PathList{"/etc/builtpkg/conf.d/extra.conf", "/etc/builtpkg/empty.conf",
                                                       "/etc/builtpkg/ld.so.conf", "/etc/builtpkg/main.conf"}));
    EXPECT_EQ(pkg.get_simple_elf_files(),
              (PathList{"/usr/lib/libold.so.0", "/usr/lib64/extras.so", "/usr/lib64/libabs.so",
                        "/usr/lib64/libabspkg.so", "/usr/lib64/libbp.so", "/usr/lib64/libbp.so.1",
                        "/usr/lib64/libbp.so.1.2.3", "/usr/lib64/libext.so", "/usr/lib64/plugins.so"}));
    EXPECT_TRUE(pkg.dispatch_files());
    EXPECT_EQ(pkg.get_simple_cmd_files().size(), 20u);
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
    EXPECT_EQ(BinaryRpm::get_sofile_simple_name_strict("libfoo.so.so.1"), "libfoo.so");
    EXPECT_EQ(BinaryRpm::get_sofile_simple_name_strict(".so.1"), "");
    EXPECT_THROW(BinaryRpm::get_sofile_simple_name_strict("libfoo.a"), tool::ValueError);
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
    EXPECT_THROW(pkg.get_header_files(), collector::UnsetFieldError);
    EXPECT_FALSE(pkg.associate_symbolpkg());
    EXPECT_EQ(pkg._head_mime, (std::vector<std::string>{"text/x-c", "text/x-c++"}));
    EXPECT_EQ(pkg.get_library_files(), tool::Json::object());
    auto first = std::make_shared<DebugRpm>(rpm(kDebug), "");
    auto second = std::make_shared<DebugRpm>(rpm(kDebug), "");
    pkg.set_symbolpkg(first);
    pkg.set_symbolpkg(second);
    EXPECT_EQ(pkg.associate_symbolpkg(), second);
}

TEST(BinaryRpmObject, RemoteObjectReadsNothingUntilFilled) {
    TempDir work;
    BinaryRpm pkg("https://repo.invalid/Packages/fixture-builtpkg-1.0-1.ov1.x86_64.rpm", work.path());
    EXPECT_THROW(pkg.name(), collector::UnsetFieldError);
    EXPECT_THROW(pkg.is_header(), collector::UnsetFieldError);
    EXPECT_THROW(pkg.dispatch_files(), collector::UnsetFieldError);
}

// ---------------------------------------------------------------- primary database

namespace {

struct Db {
    explicit Db(const std::string& path, int flags = SQLITE_OPEN_READONLY) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, flags, nullptr), SQLITE_OK);
    }
    ~Db() { sqlite3_close(db); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    }
    sqlite3* db = nullptr;
};

}  // namespace

TEST(BinaryRpmPrimary, ReadsHeaderFieldsFromCreaterepoDatabase) {
    TempDir work;
    Db db(testsupport::fixture_primary_db("builtpkg"));
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.db,
                                 "SELECT pkgKey, name, arch, version, release, epoch, rpm_sourcerpm, location_href "
                                 "FROM packages WHERE name = 'fixture-builtpkg'",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    auto col = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
    BinaryRpm pkg("https://repo.invalid/" + col(7), work.path());
    pkg.read_header_from_dbs(col(1), col(2), col(3), col(4), sqlite3_column_int64(st, 0), col(5), col(6), db.db);
    sqlite3_finalize(st);

    EXPECT_EQ(pkg.name(), "fixture-builtpkg");
    EXPECT_EQ(pkg.nvr(), "fixture-builtpkg-1.0-1.ov1");
    EXPECT_EQ(pkg.evr(), "0:1.0-1.ov1");
    EXPECT_EQ(pkg.nevr(), "fixture-builtpkg-0:1.0-1.ov1");
    EXPECT_EQ(pkg.vrd(), "1.0-1.ov1");
    EXPECT_EQ(pkg.dist(), "ov1");
    EXPECT_EQ(pkg.arch(), "x86_64");
    EXPECT_EQ(pkg.source_rpm(), std::optional<std::string>("fixture-builtpkg-1.0-1.ov1.src.rpm"));
    EXPECT_EQ(pkg.requires_(), (PathList{"fixture-dep = 1:2.0-1", "fixture-plain", "glibc >= 0:2.28"}));
    EXPECT_EQ(pkg.provides(), (PathList{"fixture-builtpkg = 0:1.0-1.ov1", "fixture-builtpkg(x86-64) = 0:1.0-1.ov1",
                                        "fixture-cap = 0:1.0"}));
    EXPECT_EQ(pkg.conflicts(), (PathList{"fixture-old < 0:0.5"}));
    EXPECT_EQ(pkg.obsoletes(), (PathList{"fixture-ancient <= 0:0.1"}));
    // The primary database lists only /etc and bin paths, directories included.
    EXPECT_EQ(pkg.file_lists(),
              (PathList{"/etc/builtpkg", "/etc/builtpkg/conf.d", "/etc/builtpkg/conf.d/extra.conf",
                        "/etc/builtpkg/empty.conf", "/etc/builtpkg/ld.so.conf", "/etc/builtpkg/main.conf",
                        "/etc/builtpkg/run.sh", "/usr/bin/bpscript", "/usr/bin/bptool", "/usr/bin/bptool-abs",
                        "/usr/bin/bptool-absmissing", "/usr/bin/bptool-abspkg", "/usr/bin/bptool-dangling",
                        "/usr/bin/bptool-rel", "/usr/bin/sub", "/usr/bin/sub/inner", "/usr/sbin/bpadmin"}));
    EXPECT_THROW(pkg.epoch(), collector::UnsetFieldError);
    EXPECT_FALSE(pkg.is_header().has_value());
    EXPECT_TRUE(pkg.dispatch_files());
    EXPECT_EQ(pkg.get_simple_config_files().size(), 4u);
}

TEST(BinaryRpmPrimary, DependencyTextsFromHandMadeRows) {
    TempDir t;
    Db db(t / "primary.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    for (const char* table : {"requires", "provides", "conflicts", "obsoletes"})
        db.exec(std::string("CREATE TABLE ") + table +
                " (name TEXT, flags TEXT, epoch TEXT, version TEXT, release TEXT, pkgKey INTEGER)");
    db.exec("CREATE TABLE files (name TEXT, type TEXT, pkgKey INTEGER)");
    db.exec(R"(INSERT INTO requires VALUES
        ('libc.so.6(GLIBC_2.34)(64bit)', NULL, NULL, NULL, NULL, 7),
        ('glibc', 'GE', '0', '2.28', NULL, 7),
        ('zlib', 'EQ', '0', '1.2.13', '3.ov10', 7),
        ('foo', 'LT', '1', '2.0', '1', 7),
        ('bar', 'GE', NULL, '2.0', NULL, 7),
        ('odd', 'XX', '', '1', '', 7),
        ('glibc', 'GE', '0', '2.28', NULL, 7),
        ('other', NULL, NULL, NULL, NULL, 8))");
    db.exec("INSERT INTO provides VALUES ('p', 'GT', '2', '1', '0', 7), ('q', 'LE', NULL, NULL, NULL, 7)");
    db.exec("INSERT INTO files VALUES ('/usr/bin/x', 'file', 7), ('/etc/d', 'dir', 7), ('/g', 'ghost', 7)");
    EXPECT_EQ(BinaryRpm::_query_deps_by_table("requires", 7, db.db),
              (PathList{"libc.so.6(GLIBC_2.34)(64bit)", "glibc >= 0:2.28", "zlib = 0:1.2.13-3.ov10", "foo < 1:2.0-1",
                        "bar >=2.0", "odd XX1", "glibc >= 0:2.28"}));
    EXPECT_EQ(BinaryRpm::_query_deps_by_table("provides", 7, db.db), (PathList{"p > 2:1-0", "q <="}));
    EXPECT_TRUE(BinaryRpm::_query_deps_by_table("conflicts", 7, db.db).empty());
    EXPECT_EQ(BinaryRpm::_query_filelist(7, db.db), (PathList{"/usr/bin/x", "/etc/d", "/g"}));
    EXPECT_TRUE(BinaryRpm::_query_filelist(99, db.db).empty());
    EXPECT_THROW(BinaryRpm::_query_deps_by_table("packages; DROP TABLE files", 7, db.db), tool::ValueError);

    struct Dist {
        const char* release;
        const char* dist;
    };
    for (const Dist& d : {Dist{"1", "1"}, Dist{"1.ov10.1", "1"}, Dist{"2.ov10", "ov10"}}) {
        BinaryRpm pkg("http://repo.invalid/a.rpm", t.path());
        pkg.read_header_from_dbs("bash", "x86_64", "5.1", d.release, 7, "0", "bash.src.rpm", db.db);
        EXPECT_EQ(pkg.dist(), d.dist) << d.release;
        EXPECT_EQ(pkg.nevr(), std::string("bash-0:5.1-") + d.release);
    }
    BinaryRpm pkg("http://repo.invalid/a.rpm", t.path());
    pkg.read_header_from_dbs("bash", "x86_64", "5.1", "2.ov10", 7, "0", "bash.src.rpm", db.db);
    EXPECT_EQ(pkg.evr(), "0:5.1-2.ov10");
    EXPECT_EQ(pkg.nvr(), "bash-5.1-2.ov10");

    // A missing table fails after the fields before it were set.
    db.exec("DROP TABLE obsoletes");
    BinaryRpm broken("http://repo.invalid/b.rpm", t.path());
    EXPECT_THROW(broken.read_header_from_dbs("b", "noarch", "1", "1", 7, "0", "b.src.rpm", db.db), tool::DatabaseError);
    EXPECT_EQ(broken.conflicts(), PathList{});
    EXPECT_THROW(broken.obsoletes(), collector::UnsetFieldError);
    EXPECT_THROW(broken.file_lists(), collector::UnsetFieldError);
}

TEST(BinaryRpmPrimary, IsHeaderByPackageName) {
    Db db(":memory:", SQLITE_OPEN_READWRITE);
    for (const char* table : {"requires", "provides", "conflicts", "obsoletes"})
        db.exec(std::string("CREATE TABLE ") + table +
                " (name TEXT, flags TEXT, epoch TEXT, version TEXT, release TEXT, pkgKey INTEGER)");
    db.exec("CREATE TABLE files (name TEXT, type TEXT, pkgKey INTEGER)");
    TempDir work;
    for (const auto& [name, header] : {std::pair{"zlib-devel", true}, std::pair{"zlib", false},
                                       std::pair{"kernel-devel-matched", true}, std::pair{"develop", false}}) {
        BinaryRpm pkg("https://repo.invalid/x.rpm", work.path());
        pkg.read_header_from_dbs(name, "x86_64", "1", "1", 1, "0", "x.src.rpm", db.db);
        auto answer = pkg.is_header();
        EXPECT_EQ(answer.has_value(), header) << name;
        if (answer) {
            EXPECT_TRUE(*answer);
        }
    }
    TempDir t;
    BinaryRpm local(rpm(kMain), t.path());
    EXPECT_FALSE(local.is_header().has_value());
}

// ---------------------------------------------------------------- unpack directories

TEST(UnpackDir, LongNamesStayWithinTheNameLimitAndReadOnlyTreesAreRemoved) {
    TempDir t;
    std::string prefix = "_" + std::string(300, 'p') + "\xc3\xa9.rpm_";
    std::string path;
    {
        auto dir = collector::UnpackDir::create(t.path(), prefix, "__rpm__");
        path = dir->path();
        std::string name = tool::ospath::basename(path);
        EXPECT_LE(name.size(), static_cast<size_t>(NAME_MAX));
        EXPECT_TRUE(name.ends_with("__rpm__"));
        EXPECT_TRUE(tool::ospath::isdir(path));
        write_file(path + "/ro/inner/file", "x");
        ::chmod((path + "/ro/inner").c_str(), 0500);
        ::chmod((path + "/ro").c_str(), 0500);
    }
    EXPECT_FALSE(exists(path));
    auto a = collector::UnpackDir::create(t.path(), "_same_", "__rpm__");
    auto b = collector::UnpackDir::create(t.path(), "_same_", "__rpm__");
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(tool::ospath::basename(a->path()).size(), std::string("_same_").size() + 8 + 7);
}

// Every tree handed to background removal is gone with its lock file once the removal ends, more
// trees than it queues included; a nested removal leaves the outer one in charge, and without one
// a handle removes its tree itself.
TEST(UnpackDir, BackgroundRemovalEndsWithEveryTreeGone) {
    TempDir t;
    std::vector<std::string> paths;
    auto make_tree = [&] {
        auto dir = collector::UnpackDir::create(t.path(), "_bg.rpm_", "__rpm__", true);
        for (int f = 0; f < 50; ++f) write_file(dir->path() + "/usr/share/doc/f" + std::to_string(f), "x");
        ::chmod((dir->path() + "/usr/share/doc").c_str(), 0500);
        paths.push_back(dir->path());
        return dir;
    };
    {
        collector::UnpackDir::BackgroundRemoval removal(2);
        {
            collector::UnpackDir::BackgroundRemoval nested(3);
            std::vector<std::thread> users;
            std::mutex mu;
            for (int k = 0; k < 4; ++k)
                users.emplace_back([&] {
                    for (int i = 0; i < 5; ++i) {
                        std::unique_ptr<collector::UnpackDir> dir;
                        std::lock_guard lk(mu);
                        dir = make_tree();
                    }
                });
            for (auto& u : users) u.join();
        }
    }
    ASSERT_EQ(paths.size(), 20u);
    for (const std::string& p : paths) {
        EXPECT_FALSE(exists(p)) << p;
        EXPECT_FALSE(exists(p + ".lock")) << p;
    }
    std::string alone;
    {
        auto dir = make_tree();
        alone = dir->path();
    }
    EXPECT_FALSE(exists(alone));
}

TEST(UnpackDir, ClaimedTreesAreReclaimedOnlyOnceTheirLockIsFree) {
    TempDir t;
    std::string live_path;
    auto live = collector::UnpackDir::create(t.path(), "_live.rpm_", "__rpm__", true);
    live_path = live->path();
    EXPECT_TRUE(exists(live_path + ".lock"));
    // A tree whose run was killed: the lock file is there, nobody holds it.
    const std::string dead = t / "_dead.rpm_abcd1234__rpm__";
    write_file(dead + "/usr/lib/x.so", "x");
    ::chmod((dead + "/usr/lib").c_str(), 0500);
    write_file(dead + ".lock", "");
    // A tree without a lock file, and a link that only looks like a tree.
    const std::string bare = t / "_bare.rpm_abcd1234__rpm__";
    write_file(bare + "/f", "x");
    const std::string outside = t / "outside";
    write_file(outside + "/keep", "x");
    ASSERT_EQ(::symlink(outside.c_str(), (t / "_link.rpm_abcd1234__rpm__").c_str()), 0);
    write_file(t / "_link.rpm_abcd1234__rpm__.lock", "");

    EXPECT_EQ(collector::UnpackDir::reclaim(t.path(), "__rpm__"), std::vector<std::string>{dead});
    EXPECT_FALSE(exists(dead));
    EXPECT_FALSE(exists(dead + ".lock"));
    EXPECT_TRUE(exists(live_path));
    EXPECT_TRUE(exists(bare + "/f"));
    EXPECT_TRUE(exists(outside + "/keep"));

    // Its own handle removes the tree with its lock file.
    live.reset();
    EXPECT_FALSE(exists(live_path));
    EXPECT_FALSE(exists(live_path + ".lock"));
    EXPECT_TRUE(collector::UnpackDir::reclaim(t.path(), "__rpm__").empty());
    EXPECT_TRUE(collector::UnpackDir::reclaim(t / "missing", "__rpm__").empty());

    // With its lock file the name still fits the limit.
    auto longer = collector::UnpackDir::create(t.path(), "_" + std::string(300, 'p') + ".rpm_", "__rpm__", true);
    EXPECT_LE(tool::ospath::basename(longer->path() + ".lock").size(), static_cast<size_t>(NAME_MAX));
}

// A killed run leaves lock files whose trees are gone: free ones go. Entries another user put at
// a lock path (a link, a FIFO, a folder) are no lock: their trees stay and nothing is made
// where a link leads.
TEST(UnpackDir, ReclaimTakesFreeLockFilesLeftAloneAndLeavesPlantedEntries) {
    TempDir t;
    const std::string made_through = t / "made-through";
    struct Case {
        const char* name;
        bool tree;
        std::function<void(const std::string& lock)> plant;
        bool held;
        bool gone;
    } cases[] = {
        {"a free lock file whose tree is gone", false, [](const std::string& l) { write_file(l, ""); }, false, true},
        {"a held lock file whose tree is not made yet", false, [](const std::string& l) { write_file(l, ""); }, true,
         false},
        {"a lock that is a link", true,
         [&](const std::string& l) { ASSERT_EQ(::symlink(made_through.c_str(), l.c_str()), 0); }, false, false},
        {"a lock file that is a FIFO", true, [](const std::string& l) { ASSERT_EQ(::mkfifo(l.c_str(), 0666), 0); },
         false, false},
        {"a lock file that is a folder", true, [](const std::string& l) { ASSERT_EQ(::mkdir(l.c_str(), 0777), 0); },
         false, false},
        {"a link without a tree", false,
         [&](const std::string& l) { ASSERT_EQ(::symlink(made_through.c_str(), l.c_str()), 0); }, false, false},
    };
    std::vector<std::unique_ptr<tool::fs::FileLock>> held;
    std::vector<std::string> trees;
    int n = 0;
    for (auto& c : cases) {
        const std::string tree = t / ("_c" + std::to_string(n++) + ".rpm_abcd1234__rpm__");
        trees.push_back(tree);
        if (c.tree) write_file(tree + "/f", "x");
        c.plant(tree + ".lock");
        ::lchown((tree + ".lock").c_str(), 65534, 65534);
        if (c.held) held.push_back(std::make_unique<tool::fs::FileLock>(tree + ".lock", 0));
    }
    EXPECT_TRUE(collector::UnpackDir::reclaim(t.path(), "__rpm__").empty()) << "no tree was reclaimed";
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(exists(trees[i] + ".lock"), !cases[i].gone);
        if (cases[i].tree) {
            EXPECT_TRUE(exists(trees[i] + "/f"));
        }
    }
    EXPECT_FALSE(exists(made_through));
}
