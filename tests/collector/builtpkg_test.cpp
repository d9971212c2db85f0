// The binary package object: unpacking a fixture package (and its debug package) into temporary
// directories and every inventory with its order.
#include "collector/builtpkg.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "builtpkg_support.hpp"
#include "support/httpserver.hpp"
#include "tool/base/ospath.hpp"
#include "tool/config/settings.hpp"

using namespace builtpkgtest;

// ---------------------------------------------------------------- the whole run on the fixture

class FixtureRun : public ::testing::Test {
protected:
    // The debug package has to be set before run(), which unpacks both. The root is stored as a
    // copy, so tests can still compare against it after clean() or after the object is destroyed.
    void SetUp() override {
        pkg = std::make_unique<BinaryRpm>(rpm(kMain), work.path());
        pkg->set_symbolpkg(std::make_shared<DebugRpm>(rpm(kDebug), ""));
        pkg->run();
        root = pkg->extract_dir_name.get();
    }
    // Declared before pkg and so destroyed after it: the package removes its unpack directories
    // while the work directory is still there.
    TempDir work{"builtpkg"};
    std::unique_ptr<BinaryRpm> pkg;
    std::string root;
};

// Both directories lie directly in the work directory and are called "_" + package file name +
// "_", then a part that differs between runs, then "__rpm__".
TEST_F(FixtureRun, UnpackDirectoriesAreNamedAfterThePackageFilesAndRegisteredDebugFirst) {
    ASSERT_TRUE(pkg->debuginfo_extract_path);
    const std::string& debug_dir = *pkg->debuginfo_extract_path;
    for (const auto& [dir, file] : {std::pair{root, kMain}, std::pair{debug_dir, kDebug}}) {
        EXPECT_EQ(tool::ospath::dirname(dir), work.path());
        std::string base = tool::ospath::basename(dir);
        EXPECT_TRUE(base.starts_with("_" + file + "_")) << base;
        EXPECT_TRUE(base.ends_with("__rpm__")) << base;
        // The marker is 7 characters long, so a first match at size - 7 means that it occurs once,
        // at the very end.
        EXPECT_EQ(base.find("__rpm__"), base.size() - 7) << base;
    }
    std::vector<std::string> keys;
    for (const auto& [key, handle] : pkg->get_extract_info()) {
        keys.push_back(key);
        EXPECT_TRUE(handle);
    }
    // The order is that of registration, not of the names: sorted keys would put kMain first,
    // since '1' comes before 'd' after the common "fixture-builtpkg-".
    EXPECT_EQ(keys, (std::vector<std::string>{kDebug, kMain}));
    EXPECT_TRUE(exists(debug_dir + "/usr/lib/debug/usr/lib64/libbp.so.1.2.3-1.0-1.ov1.x86_64.debug"));
    EXPECT_NE(log_text().find("fixture-builtpkg-1.0-1.ov1:debuginfo_extract_path: " + debug_dir), std::string::npos);
}

TEST_F(FixtureRun, ContentInventories) {
    // Order counts here. The files of a directory come sorted and before those of its
    // subdirectories, so main.conf precedes conf.d/extra.conf, which a plain sort of the paths
    // would put first.
    EXPECT_EQ(pkg->get_config_files(),
              under(root, {"etc/builtpkg/ld.so.conf", "etc/builtpkg/main.conf", "etc/builtpkg/conf.d/extra.conf"}));
    // Absolute aliases are units only when they lead to a unit of the package itself.
    EXPECT_EQ(pkg->get_service_files(),
              under(root, {"usr/lib/systemd/system/bp-alias.service", "usr/lib/systemd/system/bp.service",
                           "usr/lib/systemd/system/bp@.service",
                           "usr/lib/systemd/system/multi-user.target.wants/bp.service"}));
    // The link usr/include/bp/alias.h is no header entry of its own; it shows up in the link map
    // instead.
    EXPECT_EQ(pkg->get_header_files(), under(root, {"usr/include/bp/bp.h", "usr/include/bp/detail/impl.h"}));
    // usr/local/bin is an absolute directory link and is not walked into; bptool-abs leads to
    // /usr/bin/env, which every host has and the package lacks.
    EXPECT_EQ(pkg->get_cmd_files(), under(root, {"usr/bin/bpscript", "usr/bin/bptool", "usr/bin/bptool-abspkg",
                                                 "usr/bin/bptool-rel", "usr/bin/sub/inner", "usr/sbin/bpadmin"}));
    EXPECT_EQ(pkg->get_module_file(), root + "/usr/src/kernels/6.2.0-bp/Module.symvers");
    // The jar map is keyed by the package location as it was handed to the constructor, not by the
    // unpack directory, and its paths are resolved ones. That is why the expected value goes
    // through realpath_of(). The link bp-1.0.jar is not listed beside its target.
    ASSERT_EQ(pkg->_jar_files.size(), 1u);
    EXPECT_EQ(pkg->_jar_files.at(rpm(kMain)), (PathList{realpath_of(root) + "/usr/share/java/bp.jar"}));
}

// Keys and in-package targets are written from the package's own "/", without the unpack root. A
// relative target is joined to the directory of its link, and a chain is followed for one step:
// libbp.so maps to libbp.so.1, not to libbp.so.1.2.3.
TEST_F(FixtureRun, LinkMapHoldsInPackagePaths) {
    std::vector<std::pair<std::string, std::string>> links(pkg->get_link_files().begin(), pkg->get_link_files().end());
    // This link climbs out of the unpack root into the work directory. No root can be cut from
    // such a target, so it is recorded as a resolved host path and has to be computed for the run.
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
    // In contrast to the link map, "link_file" keeps the bare link name and the target as written
    // in the link, so "libext.so.9" stays relative. Links that end at a library of the package,
    // such as libbp.so and libabspkg.so, are left out.
    EXPECT_EQ(pkg->get_library_files(), expected) << pkg->get_library_files().dump(1);
    // The ELF list names libold.so.0 once, by its path under usr/lib, although "data" above has it
    // twice. The order of the two lists differs as well.
    EXPECT_EQ(pkg->get_elf_files(),
              under(root, {"usr/lib/libold.so.0", "usr/lib64/libbp.so.1.2.3", "usr/libexec/bp/helper.so-run"}));
    // The static list overlaps "data" without being part of it: objects.lib is in both, libbp.a
    // only here and objs.ar only there.
    EXPECT_EQ(pkg->get_static_library_files(), under(root, {"usr/lib64/libbp.a", "usr/lib64/objects.lib"}));
}

TEST(BinaryRpmRun, InventoriesDoNotDependOnWhatTheHostHas) {
    // The aliases' targets placed under the system root, or not: the package decides alone.
    // (bp-hostalias.service and bptool-abs lead to /etc/passwd and /usr/bin/env, which every
    // host has.)
    const std::string units = tool::settings::system_path("/usr/lib/systemd/system");
    // Flattens one run into strings that can be compared with another run. The unpack root is cut
    // off because its name changes from run to run. Both runs still need the same work directory,
    // as the target of the "escape" link contains its path.
    auto inventories = [](const std::string& work) {
        BinaryRpm pkg(rpm(kMain), work);
        pkg.run();
        const std::string& root = pkg.extract_dir_name.get();
        std::vector<std::string> out;
        for (const PathList* list : {&pkg.get_service_files(), &pkg.get_cmd_files(), &pkg.get_config_files()})
            for (const std::string& path : *list) out.push_back(path.substr(root.size()));
        // Only "link_file" is taken from the library inventory: the paths under "data" begin with
        // the unpack root and would differ between the runs.
        for (const auto& item : pkg.get_library_files()["link_file"]) out.push_back(item.dump());
        for (const auto& [link, target] : pkg.get_link_files()) out.push_back(link + " -> " + target);
        return out;
    };
    TempDir work;
    // This run has to come before the unit files are written, or there would be no state without
    // them to compare with.
    std::vector<std::string> without = inventories(work.path());
    // The first name is the target of bp-lostalias.service, which the package lacks; the second is
    // the target of bp-alias.service, which the package has itself. So the host now offers both
    // kinds of target.
    for (const char* name : {"fixture-builtpkg-nowhere.service", "bp.service"})
        write_file(units + "/" + name, "[Service]\nExecStart=/usr/bin/host\n");
    std::vector<std::string> with = inventories(work.path());
    // Removed before the comparisons, so the units do not stay behind for later tests whatever the
    // outcome.
    std::filesystem::remove_all(units);
    EXPECT_EQ(with, without);
    // Equal lists could still be equally wrong, so the expected choice is pinned too. std::count
    // compares whole strings, hence the "link -> target" entries of the same names are not
    // counted.
    EXPECT_EQ(std::count(without.begin(), without.end(), "/usr/lib/systemd/system/bp-alias.service"), 1);
    for (const char* absent : {"/usr/lib/systemd/system/bp-hostalias.service",
                               "/usr/lib/systemd/system/bp-lostalias.service", "/usr/bin/bptool-abs"})
        EXPECT_EQ(std::count(without.begin(), without.end(), absent), 0) << absent;
}

// Addresses are compared, not contents: a getter must return a reference to the stored container.
// For the inventories kept per directory that is the entry of the current unpack root.
TEST_F(FixtureRun, GettersHandOutTheStoredContainers) {
    EXPECT_EQ(&pkg->get_elf_files(), &pkg->sofiles);
    EXPECT_EQ(&pkg->get_header_files(), &pkg->_header_files.at(root));
    EXPECT_EQ(&pkg->get_library_files(), &pkg->_library_files);
    EXPECT_EQ(&pkg->get_link_files(), &pkg->_link_files);
    EXPECT_EQ(&pkg->get_static_library_files(), &pkg->_static_library_file.at(root));
    EXPECT_EQ(&pkg->get_simple_cmd_files(), &pkg->_cmdfiles);
    // The reference is writable, so a caller that changes the list changes the package's
    // inventory.
    pkg->get_cmd_files().push_back("added");
    EXPECT_EQ(pkg->_cmd_files.at(root).back(), "added");
}

TEST_F(FixtureRun, CleanRemovesEveryTemporaryDirectoryAndKeepsTheInventories) {
    const std::string debug_dir = *pkg->debuginfo_extract_path;
    struct stat st;
    // The tree holds an entry with mode 0555, without any write bit. Checking that unpacking kept
    // this mode makes sure that clean() below really has such an entry to remove.
    ASSERT_EQ(::stat((root + "/usr/share/builtpkg/ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0555u);
    // A copy, since a reference to the stored list would later be compared with itself.
    PathList headers = pkg->get_header_files();
    pkg->clean();
    EXPECT_FALSE(exists(root));
    EXPECT_FALSE(exists(debug_dir));
    EXPECT_TRUE(listing(work.path()).empty());
    std::vector<std::string> keys;
    // Cleaning empties the handles but keeps their keys and order, so an entry in this map does
    // not mean that its directory exists.
    for (const auto& [key, handle] : pkg->get_extract_info()) {
        keys.push_back(key);
        EXPECT_FALSE(handle);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{kDebug, kMain}));
    EXPECT_EQ(pkg->get_header_files(), headers);
    EXPECT_EQ(pkg->extract_dir_name.get(), root);
    // A second clean() finds empty handles and must leave the two entries as they are.
    pkg->clean();
    EXPECT_EQ(pkg->get_extract_info().size(), 2u);
}

// No clean() is called here: the destructor alone has to remove both the main and the debug
// directory.
TEST_F(FixtureRun, DestroyingTheObjectRemovesItsDirectories) {
    pkg.reset();
    EXPECT_TRUE(listing(work.path()).empty());
}

TEST_F(FixtureRun, ASecondRunAddsKeysAndKeepsTheFirstLinkTargets) {
    // The values below are copies because the second run replaces what the getters refer to.
    const std::string first = root;
    const tool::Json first_libraries = pkg->get_library_files();
    const PathList first_objects = pkg->get_elf_files();
    // A marker that unpacking cannot produce. Were the second run to overwrite existing links,
    // "/usr/bin/bptool" would be back here.
    pkg->_link_files["/usr/bin/bptool-rel"] = "kept";
    // As between the header comparison's run and the pair's: the first tree is gone.
    pkg->clean();
    pkg->run();
    const std::string second = pkg->extract_dir_name.get();
    EXPECT_NE(first, second);
    // Header and command lists are keyed by unpack directory, so two runs leave two entries. The
    // extract info is keyed by package file name and stays at two, one for the main and one for
    // the debug package.
    EXPECT_EQ(pkg->_header_files.size(), 2u);
    EXPECT_EQ(pkg->_cmd_files.size(), 2u);
    EXPECT_EQ(pkg->_link_files.at("/usr/bin/bptool-rel"), "kept");
    EXPECT_EQ(pkg->get_extract_info().size(), 2u);
    // The current tree stays until clean.
    EXPECT_TRUE(exists(second + "/usr/bin/bptool"));
    EXPECT_EQ(pkg->get_header_files(), under(second, {"usr/include/bp/bp.h", "usr/include/bp/detail/impl.h"}));
    // The lists of files the ABI and library comparisons read name the second tree only, once.
    auto moved = [&](const std::string& path) { return second + path.substr(first.size()); };
    // The expected lists are the first run's with the root exchanged. A run that appended to the
    // old list instead of starting afresh would give twice the entries, half of them below the
    // deleted tree.
    PathList objects;
    for (const std::string& path : first_objects) objects.push_back(moved(path));
    EXPECT_EQ(pkg->get_elf_files(), objects);
    for (const std::string& path : pkg->get_elf_files()) EXPECT_TRUE(exists(path)) << path;
    // Only "data" needs the new root; "link_file" holds link names and raw targets, which are the
    // same in both runs.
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
    // Fatal on a mismatch, because the next line dereferences begin().
    ASSERT_EQ(pkg.get_extract_info().size(), 1u);
    EXPECT_EQ(pkg.get_extract_info().begin()->first, kPlain);
    // Nothing to inventory: the per-directory lists exist and are empty.
    EXPECT_TRUE(pkg.get_config_files().empty());
    EXPECT_TRUE(pkg.get_service_files().empty());
    EXPECT_TRUE(pkg.get_header_files().empty());
    EXPECT_TRUE(pkg.get_cmd_files().empty());
    EXPECT_TRUE(pkg.get_static_library_files().empty());
    // The module file is a single path with no empty form: a package without one makes the getter
    // throw, where the list getters return an empty list.
    EXPECT_THROW(pkg.get_module_file(), tool::KeyError);
    EXPECT_TRUE(pkg._jar_files.empty());
    EXPECT_TRUE(pkg.get_elf_files().empty());
    EXPECT_TRUE(pkg.get_link_files().empty());
    // Both keys are present with empty arrays, unlike the empty object that a debug package gives.
    EXPECT_EQ(pkg.get_library_files(), (tool::Json{{"data", tool::Json::array()}, {"link_file", tool::Json::array()}}));
    EXPECT_TRUE(exists(root + "/usr/share/doc/fixture-builtpkg-plain/README"));
}

TEST(BinaryRpmRun, DebugPackageOnItsOwnHasNoLibraryInventoryAndNoDebugFiles) {
    TempDir work;
    BinaryRpm pkg(rpm(kDebug), work.path());
    pkg.run();
    // An empty object, not one with two empty arrays: whoever reads the result cannot count on
    // "data" being there.
    EXPECT_EQ(pkg.get_library_files(), tool::Json::object());
    EXPECT_TRUE(pkg.get_elf_files().empty());
    EXPECT_TRUE(pkg.get_static_library_files().empty());
}

// A debug package gets no library inventory. The word "debuginfo" in the path above the unpack
// directory must not make an ordinary package look like one.
TEST(BinaryRpmRun, AWorkDirectoryNamedLikeDebugInfoDoesNotEmptyTheLibraryInventory) {
    TempDir base;
    std::string work = base / "debuginfo-work";
    ::mkdir(work.c_str(), 0755);
    BinaryRpm pkg(rpm(kMain), work);
    pkg.run();
    // Six is the full "data" list of this fixture, with libold.so.0 counted under both lib and
    // usr/lib.
    EXPECT_EQ(pkg.get_library_files()["data"].size(), 6u);
}

TEST(BinaryRpmRun, PatternInventoriesHoldTidyFullPaths) {
    // The unpack directory name keeps the work path as given; the pattern collectors record
    // full paths without "." components or doubled "/".
    TempDir base;
    BinaryRpm pkg(rpm(kMain), base.path() + "/./");
    pkg.run();
    const std::string& dir = pkg.extract_dir_name.get();
    // Fatal, because with an already tidy directory name the comparisons below would prove
    // nothing. For a base of /b the directory is /b/./_x, while the lists must say /b/_x.
    ASSERT_TRUE(dir.starts_with(base.path() + "/./_")) << dir;
    const std::string tidy = base / tool::ospath::basename(dir);
    EXPECT_EQ(pkg.get_header_files(), under(tidy, {"usr/include/bp/bp.h", "usr/include/bp/detail/impl.h"}));
    EXPECT_EQ(pkg.get_static_library_files(), under(tidy, {"usr/lib64/libbp.a", "usr/lib64/objects.lib"}));
    EXPECT_EQ(pkg.get_module_file(), tidy + "/usr/src/kernels/6.2.0-bp/Module.symvers");
}

TEST(BinaryRpmRun, AnUnpackablePackageFailsWith1013AndLeavesNoDirectory) {
    TempDir work;
    TempDir scratch;
    // The copy keeps the file name and a readable header, so the failure comes from the payload
    // and the message can still name the package.
    std::string broken = truncated_copy(rpm(kMain), scratch / kMain);
    BinaryRpm pkg(broken, work.path());
    try {
        pkg.run();
        // FAIL() records a failure and returns from the test; it does not throw, so the handler
        // below cannot swallow it.
        FAIL() << "run succeeded";
    } catch (const tool::BaseCustomException& e) {
        EXPECT_EQ(e.code, tool::ErrorCode("1013"));
        EXPECT_TRUE(
            e.message.starts_with("failed to obtain the list of rpm files: unpacking rpm: fixture-builtpkg error: "))
            << e.message;
    }
    // The directory name is set before unpacking and outlives the failure, so a set name does not
    // prove that the tree exists. Nothing is registered and no inventory is started.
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
    // Unlike a failed main package, a failed debug package keeps its directory and its
    // registration, and the main inventories are complete: three ELF files, as in the full run.
    ASSERT_TRUE(pkg.debuginfo_extract_path);
    EXPECT_TRUE(exists(*pkg.debuginfo_extract_path));
    EXPECT_EQ(pkg.get_extract_info().size(), 2u);
    EXPECT_EQ(pkg.get_elf_files().size(), 3u);
    EXPECT_NE(log_text().find("unpacking debuginfo rpm: " + kDebug + " error: "), std::string::npos);
}

TEST(BinaryRpmRun, AMissingWorkDirectoryFailsBeforeAnythingIsUnpacked) {
    TempDir base;
    // The directory is never created. The run fails before it has a name for the unpack directory,
    // which is how this case differs from a broken payload.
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
        // Takes the list by value, so cutting the root does not alter the inventory stored in the
        // package.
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
    // All objects exist before the first thread starts: the threads hold references to elements of
    // this vector, which growth would invalidate. They share one work directory, so the runs also
    // depend on distinct unpack names.
    for (int i = 0; i < 4; ++i) pkgs.push_back(std::make_unique<BinaryRpm>(rpm(kMain), work.path()));
    std::vector<std::thread> threads;
    for (auto& p : pkgs) threads.emplace_back([&p] { p->run(); });
    // Results may be read only after the joins. An exception that leaves run() inside a thread
    // would end the whole test program.
    for (auto& t : threads) t.join();
    for (auto& p : pkgs) EXPECT_EQ(inventories(*p), expected);
}

TEST(BinaryRpmRun, ARemotePackageIsDownloadedIntoItsUnpackDirectory) {
    testsupport::HttpServer server;
    // The reply has to be registered before run(), which does the download.
    server.on("/os/Packages/" + kMain, testsupport::HttpReply{200, {}, testsupport::read_file(rpm(kMain))});
    TempDir work;
    BinaryRpm pkg(server.url("/os/Packages/" + kMain), work.path());
    pkg.run();
    const std::string& root = pkg.extract_dir_name.get();
    EXPECT_TRUE(tool::ospath::basename(root).starts_with("_" + kMain + "_")) << root;
    ASSERT_EQ(pkg.get_extract_info().size(), 1u);
    EXPECT_EQ(pkg.get_extract_info().begin()->first, kMain);
    // The downloaded file lies inside the unpack root, next to the package's content, so clean()
    // removes it along with the tree.
    EXPECT_TRUE(tool::ospath::isfile(root + "/" + kMain));
    EXPECT_EQ(pkg.get_header_files(), under(root, {"usr/include/bp/bp.h", "usr/include/bp/detail/impl.h"}));
    // The jar map keeps the whole URL as its key, while the extract info above is keyed by the
    // file name alone.
    EXPECT_EQ(pkg._jar_files.begin()->first, server.url("/os/Packages/" + kMain));
    pkg.clean();
    EXPECT_TRUE(listing(work.path()).empty());
}
