// Relative path patterns and the directory walk of the package collectors, on hand-made trees.
#include "collector/pathglob.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.hpp"

using collector::pathglob::is_regular_file;
using collector::pathglob::Links;
using collector::pathglob::match;
using collector::pathglob::walk;
using collector::pathglob::wildcard_match;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// ASSERT_EQ leaves only this helper, which is why it returns void: after a failed link the calling
// test runs on with the failure recorded. The target is stored as written and need not exist, so
// dangling links are made here too.
void symlink_at(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Cuts the root and the one "/" after it, so root must come without a trailing slash and each path
// must lie below it; a path equal to the root would make substr throw. The order is kept, so the
// tests compare the order of matches as well as their set.
std::vector<std::string> rel(const std::string& root, const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.substr(root.size() + 1));
    return out;
}

}  // namespace

// The pattern has to cover the whole name: "*.conf" fails on "a.conf.d" because ".d" is left over.
// Case counts, "*" may stand for nothing, and a leading dot gets no special treatment, unlike in a
// shell, so "*.h" takes ".h".
TEST(PathGlob, WildcardMatchTable) {
    struct Case {
        const char* pattern;
        const char* name;
        bool expected;
    };
    const Case cases[] = {
        // clang-format off
        {"*", "", true},          {"*", "anything", true},      {"*.h", ".h", true},
        {"*.h", "foo.h", true},   {"*.h", "foo.hpp", false},    {"*.h", "FOO.H", false},
        {"*.conf", "a.conf.d", false}, {"a*b*c", "aXXbYYc", true}, {"a*b*c", "aXXbYY", false},
        {"Module.symvers", "Module.symvers", true}, {"Module.symvers", "module.symvers", false},
        {"*.service", ".service", true}, {"**", "x", true},
        // clang-format on
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.expected) << c.pattern << " vs " << c.name;
}

// The files are created with b before a, so the expected order can only come from sorting by name.
// Within one directory the matching entries come first, and only then those of its subdirectories:
// a/deep and a/not.hpp both precede a/deep/low.h.
TEST(PathGlob, DoubleStarCoversTheDirectoryItselfAndEveryLevelInPreOrder) {
    TempDir t;
    const std::string root = t / "x__rpm__";
    write_file(root + "/top.h", "");
    write_file(root + "/b/mid.h", "");
    write_file(root + "/a/deep/low.h", "");
    write_file(root + "/a/.hidden.h", "");
    write_file(root + "/a/.h", "");
    write_file(root + "/a/not.hpp", "");
    EXPECT_EQ(rel(root, match(root, "**/*.h")),
              (std::vector<std::string>{"top.h", "a/.h", "a/.hidden.h", "a/deep/low.h", "b/mid.h"}));
    // A plain first component must be a directory; "**" then starts at it.
    EXPECT_EQ(rel(root, match(root, "a/**/*.h")), (std::vector<std::string>{"a/.h", "a/.hidden.h", "a/deep/low.h"}));
    // The last "*" produces directories too; the caller's file test removes them.
    EXPECT_EQ(rel(root, match(root, "a/**/*")),
              (std::vector<std::string>{"a/.h", "a/.hidden.h", "a/deep", "a/not.hpp", "a/deep/low.h"}));
}

// "*" uses up exactly one directory, while "**" may stand for none. So usr/Module.symvers matches
// with "**" empty, the one at the root has no directory for "*" to take, and the plain file named
// "file" is dropped because nothing can lie below it.
TEST(PathGlob, StarBeforeDoubleStarNeedsOneLevel) {
    TempDir t;
    const std::string root = t / "x__rpm__";
    write_file(root + "/Module.symvers", "");
    write_file(root + "/usr/src/kernels/6.1/Module.symvers", "");
    write_file(root + "/usr/Module.symvers", "");
    write_file(root + "/file", "");
    EXPECT_EQ(rel(root, match(root, "*/**/Module.symvers")),
              (std::vector<std::string>{"usr/Module.symvers", "usr/src/kernels/6.1/Module.symvers"}));
}

// Whether a link is followed depends on which component of the pattern meets it. The produced
// paths keep the link's own name, bin/tool, and are not rewritten to usr/bin/tool.
TEST(PathGlob, LinksInsideTheTreeAreFollowedByNamesButNotEnteredByDoubleStar) {
    TempDir t;
    const std::string root = t / "x__rpm__";
    write_file(root + "/usr/bin/tool", "");
    write_file(root + "/usr/bin/sub/inner", "");
    ::mkdir((root + "/usr/sbin").c_str(), 0755);
    // Read from usr/sbin, the target is usr/bin/sub, a real directory holding "inner". The result
    // below has usr/sbin/linked but no usr/sbin/linked/inner, which shows that "**" stopped at the
    // link.
    symlink_at("../bin/sub", root + "/usr/sbin/linked");  // below "**": not entered
    symlink_at("usr/bin", root + "/bin");                 // a plain component: followed
    EXPECT_EQ(rel(root, match(root, "usr/sbin/**/*")), (std::vector<std::string>{"usr/sbin/linked"}));
    EXPECT_EQ(rel(root, match(root, "bin/**/*")), (std::vector<std::string>{"bin/sub", "bin/tool", "bin/sub/inner"}));
    // A wildcard component before the last follows links to directories inside the tree.
    EXPECT_EQ(rel(root, match(root, "*/tool")), (std::vector<std::string>{"bin/tool"}));
}

// The targets are directories that exist, so an empty result comes from the links leaving the root
// and not from a failed lookup.
TEST(PathGlob, LinksLeavingTheRootAreNotWalkedInto) {
    TempDir t;
    const std::string root = t / "x__rpm__";
    write_file(t / "outside/secret", "");
    write_file(root + "/usr/share/keep", "");
    ::mkdir((root + "/usr/local").c_str(), 0755);
    symlink_at(t / "outside", root + "/usr/local/bin");      // absolute, out of the tree
    // Counted from usr/share, the three ".." lead to usr, to the root and to the temporary
    // directory above it, where "outside" lies.
    symlink_at("../../../outside", root + "/usr/share/up");  // relative, climbs out
    // Followed through the system, this would make usr/host/bin list the programs of the machine
    // running the test.
    symlink_at("/usr", root + "/usr/host");
    EXPECT_TRUE(match(root, "usr/local/bin/**/*").empty());
    EXPECT_TRUE(match(root, "usr/share/up/*").empty());
    EXPECT_TRUE(match(root, "usr/host/bin/**/*").empty());
    EXPECT_TRUE(match(root, "usr/*/secret").empty());
    // The link itself is still produced as an entry of its directory.
    EXPECT_EQ(rel(root, match(root, "usr/local/*")), (std::vector<std::string>{"usr/local/bin"}));
}

// None of these cases is an error: a missing root, a root that is a file, a missing component and
// a file in the place of a directory each give an empty list.
TEST(PathGlob, MissingRootAndMissingComponentsProduceNothing) {
    TempDir t;
    EXPECT_TRUE(match(t / "missing", "**/*").empty());
    write_file(t / "file", "");
    EXPECT_TRUE(match(t / "file", "**/*").empty());
    EXPECT_TRUE(match(t.path(), "nothere/**/*").empty());
    EXPECT_TRUE(match(t.path(), "file/*").empty());
    // A last component without wildcards is produced when it exists, whatever its type; here a
    // plain file gives one full path.
    EXPECT_EQ(match(t.path(), "file"), (std::vector<std::string>{t / "file"}));
}

// The form with one argument asks the system, so a link counts as what it finally leads to, even
// outside the tree. A dangling link gives false and does not throw. The host link relies on
// /usr/bin/env being present on the machine.
TEST(PathGlob, FileTestFollowsLinks) {
    TempDir t;
    write_file(t / "f", "x");
    symlink_at("f", t / "to-file");
    symlink_at("missing", t / "dangling");
    symlink_at(t.path(), t / "to-dir");
    symlink_at("/usr/bin/env", t / "to-host");
    ::mkfifo((t / "fifo").c_str(), 0644);
    EXPECT_TRUE(is_regular_file(t / "f"));
    EXPECT_TRUE(is_regular_file(t / "to-file"));
    EXPECT_TRUE(is_regular_file(t / "to-host"));
    EXPECT_FALSE(is_regular_file(t / "dangling"));
    EXPECT_FALSE(is_regular_file(t / "to-dir"));
    EXPECT_FALSE(is_regular_file(t / "fifo"));
    EXPECT_FALSE(is_regular_file(t.path()));
}

// The callback runs once for each directory, parents before children, with sorted names. What is
// not a directory counts as a file, so the FIFO and the dangling link are listed. A link to a
// directory appears in neither role: dirlink is absent from the root's files and has no line of
// its own.
TEST(PathGlob, WalkListsFilesThenSubdirectoriesAndNeverEntersLinks) {
    TempDir t;
    const std::string root = t / "r__rpm__";
    write_file(root + "/z", "");
    write_file(root + "/a/inner", "");
    write_file(root + "/b/deep/file", "");
    symlink_at("a", root + "/dirlink");
    symlink_at("z", root + "/filelink");
    symlink_at("nowhere", root + "/dangling");
    ::mkfifo((root + "/fifo").c_str(), 0644);
    std::vector<std::string> seen;
    walk(root, [&](const std::string& dir, const std::vector<std::string>& files) {
        // Only the temporary directory is cut off, so the line for the root still begins with its
        // name, r__rpm__.
        std::string line = dir.substr(t.path().size() + 1) + ":";
        for (const auto& f : files) line += " " + f;
        seen.push_back(line);
    });
    // Directory b holds only a subdirectory and is still reported, with an empty list. Callers can
    // rely on seeing directories that have no files.
    EXPECT_EQ(seen, (std::vector<std::string>{"r__rpm__: dangling fifo filelink z", "r__rpm__/a: inner",
                                              "r__rpm__/b:", "r__rpm__/b/deep: file"}));
    // The walks below append to the same vector, so the earlier lines must go first.
    seen.clear();
    walk(t / "missing", [&](const std::string& dir, const std::vector<std::string>&) { seen.push_back(dir); });
    EXPECT_TRUE(seen.empty());
    // A root given with its trailing "/" gives no doubled "/" below it.
    walk(root + "/b/", [&](const std::string& dir, const std::vector<std::string>&) { seen.push_back(dir); });
    // The root comes back exactly as the caller wrote it, slash included, while the paths below it
    // are joined with a single "/". A caller that compares dir with its root must use the same
    // spelling.
    EXPECT_EQ(seen, (std::vector<std::string>{root + "/b/", root + "/b/deep"}));
}

// Repeated slashes, "." components and a trailing slash vanish from the root, so that different
// spellings give equal path strings. A ".." has to stay: if the component before it were a link,
// dropping the pair would name another directory.
TEST(PathGlob, ProducedPathsCarryTheRootInTidyForm) {
    TempDir t;
    write_file(t / "r__rpm__/usr/x.h", "");
    struct Case {
        std::string root;
        std::string expected;
    };
    const Case cases[] = {
        {t / "r__rpm__", t / "r__rpm__/usr/x.h"},
        {t.path() + "//./r__rpm__/", t / "r__rpm__/usr/x.h"},
        {t.path() + "/r__rpm__/./.", t / "r__rpm__/usr/x.h"},
        {t.path() + "/r__rpm__/usr/..", t / "r__rpm__/usr/../usr/x.h"},  // ".." is not resolved
    };
    for (const auto& c : cases) EXPECT_EQ(match(c.root, "**/*.h"), (std::vector<std::string>{c.expected})) << c.root;
}

TEST(PathGlob, InAPackageAbsoluteLinksResolveBelowItsRootNeverOnTheHost) {
    // /etc and /etc/passwd exist on every host; the package has neither.
    TempDir t;
    const std::string root = t / "p__rpm__";
    write_file(root + "/usr/bin/tool", "");
    write_file(root + "/usr/lib/systemd/system/own.service", "");
    write_file(t / "outside/secret", "");
    ::mkdir((root + "/usr/local").c_str(), 0755);
    ::mkdir((root + "/usr/share").c_str(), 0755);
    // The package does have usr/bin/tool, so below its own root this link leads to a filled
    // directory. The empty matches further down therefore show a refusal to enter it, not a
    // missing target.
    symlink_at("/usr/bin", root + "/usr/local/bin");
    symlink_at("../../../outside", root + "/usr/share/up");
    // The opposite of pkgdir: the host has /etc but the package does not, so the two readings of
    // the link disagree about whether it names a directory.
    symlink_at("/etc", root + "/usr/share/hostdir");
    symlink_at("/usr/lib", root + "/usr/share/pkgdir");
    const std::string units = root + "/usr/lib/systemd/system/";
    symlink_at("/usr/lib/systemd/system/own.service", units + "alias-own.service");
    symlink_at("/etc/passwd", units + "alias-host.service");
    symlink_at("/usr/lib/systemd/system/tn-none.service", units + "alias-none.service");

    // Produced paths are read through the system later: an absolute directory link is not
    // entered in either mode.
    EXPECT_TRUE(match(root, "usr/local/bin/**/*", Links::package).empty());
    EXPECT_TRUE(match(root, "usr/local/bin/**/*").empty());
    EXPECT_TRUE(match(root, "usr/share/up/*", Links::package).empty());
    EXPECT_TRUE(match(root, "usr/share/hostdir/passwd", Links::package).empty());
    // Without Links::package the link is looked up on the host, where /etc/passwd exists, and the
    // plain last component is produced. With it the target is etc/passwd below the root, which is
    // missing, so the next line expects nothing.
    EXPECT_EQ(match(root, "usr/lib/systemd/system/alias-host.service").size(), 1u);
    EXPECT_TRUE(match(root, "usr/lib/systemd/system/alias-host.service", Links::package).empty());

    // Each row gives the answer of both forms of the file test. The alias of own.service tells
    // them apart: its target exists below the package root, but no host is expected to have a unit
    // of that name, so it is a file in the package and dangling on the host.
    struct Case {
        const char* name;
        bool in_package;
        bool on_host;
    } cases[] = {
        {"own.service", true, true},
        {"alias-own.service", true, false},
        {"alias-host.service", false, true},
        {"alias-none.service", false, false},
    };
    std::vector<std::string> found;
    // The file test takes the root too, so each link is judged by its target in the package. Two
    // of the four names remain. units ends with "/", so cutting its length leaves the bare name.
    for (const std::string& path : match(root, "usr/lib/systemd/system/**/*.service", Links::package))
        if (is_regular_file(root, path)) found.push_back(path.substr(units.size()));
    EXPECT_EQ(found, (std::vector<std::string>{"alias-own.service", "own.service"}));
    for (const Case& c : cases) {
        EXPECT_EQ(is_regular_file(root, units + c.name), c.in_package) << c.name;
        EXPECT_EQ(is_regular_file(units + c.name), c.on_host) << c.name;
    }
    EXPECT_FALSE(is_regular_file(root, t / "outside/secret"));  // not below the root at all

    // The walk sorts links into files and directories by what they name in the package: on this
    // host all three links name directories, in the package only pkgdir does.
    auto share_files = [&](Links links) {
        std::vector<std::string> out;
        walk(
            root,
            [&](const std::string& dir, const std::vector<std::string>& files) {
                // The walk reports other directories as well; just the listing of usr/share is
                // kept.
                if (dir == root + "/usr/share") out = files;
            },
            links);
        return out;
    };
    // Read through the host, /etc, /usr/lib and the directory outside are all directories, so none
    // of the three links counts as a file and the list is empty.
    EXPECT_EQ(share_files(Links::contained), std::vector<std::string>{});
    // In the package /etc is missing and "up" climbs out, so neither names a directory and both
    // are listed as files. pkgdir leads to the package's own usr/lib and is left out.
    EXPECT_EQ(share_files(Links::package), (std::vector<std::string>{"hostdir", "up"}));
}

namespace {

namespace pathglob = collector::pathglob;

// Every answer the package inventories take from a tree, in one text: the matches of their
// patterns with each path's file, link and leads-out tests, and the walk.
std::string inventory(const std::string& root, const pathglob::TreeView* view) {
    std::string out;
    for (const char* pattern : {"**/*.h", "*/**", "usr/lib/**/*", "lib/**/*", "usr/bin/**/*", "etc/**/*.conf",
                                "usr/lib/systemd/system/**/*.service", "*/tool", "usr/*/*.so*"}) {
        // The pattern is written even when nothing matches, so a path found under the wrong
        // pattern changes the text.
        out += std::string("pattern ") + pattern + "\n";
        for (const std::string& p : match(root, pattern, Links::package, view)) {
            // A null view sends these questions to the file system. The marks are joined to the
            // path, so a difference in one test for one path is enough to make two inventories
            // unequal.
            out += p + (pathglob::is_regular_file(root, p, view) ? " reg" : "") +
                   (pathglob::is_link(root, p, view) ? " link:" + pathglob::link_target(root, p, view) : "") +
                   (pathglob::leads_out(root, p, view) ? " out" : "") + "\n";
            // The name is tried below each match, including matches that are files or have no such
            // entry, so a view must also agree with the file system about paths that do not exist.
            const std::string symvers = p + "/Module.symvers";
            // A link can lead out without being a file: usr/src/Module.symvers in the test below
            // points at a missing file outside the package. Asking for either answer keeps such a
            // path in the text.
            if (pathglob::is_regular_file(root, symvers, view) || pathglob::leads_out(root, symvers, view))
                out += symvers + "\n";
        }
    }
    walk(
        root,
        [&](const std::string& dir, const std::vector<std::string>& files) {
            out += "dir " + dir + ":";
            for (const auto& f : files) out += " " + f + (pathglob::is_link(root, dir + "/" + f, view) ? "@" : "");
            out += "\n";
        },
        Links::package, view);
    return out;
}

}  // namespace

TEST(PathGlob, OneViewOfTheTreeAnswersAsTheFileSystemDoes) {
    TempDir t;
    const std::string root = t / "x__rpm__";
    write_file(t / "outside/secret.h", "");
    write_file(root + "/usr/include/a.h", "");
    write_file(root + "/usr/include/sub/b.h", "");
    write_file(root + "/usr/lib/libx.so.1.0", "x");
    write_file(root + "/usr/lib/systemd/system/x.service", "");
    write_file(root + "/usr/bin/tool", "");
    write_file(root + "/etc/x.conf", "");
    write_file(root + "/usr/src/k/Module.symvers", "");
    ::mkdir((root + "/usr/lib/empty").c_str(), 0755);
    ::mkfifo((root + "/usr/lib/fifo").c_str(), 0644);
    symlink_at("libx.so.1.0", root + "/usr/lib/libx.so.1");
    symlink_at("/usr/lib/libx.so.1.0", root + "/usr/lib/libx.so");        // absolute: in the package
    symlink_at("missing.so.2", root + "/usr/lib/libgone.so.2");           // dangling
    symlink_at("usr/lib", root + "/lib");                                 // a folder through a link
    symlink_at("../include", root + "/usr/lib/inc");                      // not entered by "**"
    symlink_at(t / "outside", root + "/usr/lib/host");                    // leaves the package
    symlink_at("../../../outside/secret.h", root + "/usr/include/up.h");  // climbs out
    symlink_at(t / "outside/Module.symvers", root + "/usr/src/Module.symvers");
    // The inventory without a view is the reference; the view has to reproduce it to the byte,
    // order included.
    const std::string alone = inventory(root, nullptr);
    const pathglob::TreeView view(root);
    // Checked before the comparison, which is meant to test a view that did list the tree.
    ASSERT_TRUE(view.listed());
    EXPECT_EQ(inventory(root, &view), alone);
    // A view of another root is not taken for this one.
    const pathglob::TreeView other(t.path());
    EXPECT_EQ(inventory(root, &other), alone);
}

TEST(PathGlob, AViewOfATreeWithoutLinksNeedsNoSecondLook) {
    TempDir t;
    const std::string root = t / "x__rpm__";
    write_file(root + "/usr/include/a.h", "");
    write_file(root + "/usr/lib/libx.so.1", "x");
    write_file(root + "/usr/src/k/Module.symvers", "");
    // The reference has to be taken while the tree is still on disk, and the view has to be built
    // before the removal too.
    const std::string alone = inventory(root, nullptr);
    const pathglob::TreeView view(root);
    // Gone from the disk, the tree still answers from its one reading.
    std::filesystem::remove_all(root);
    EXPECT_EQ(inventory(root, &view), alone);
    // Makes sure the removal worked, or the match above would prove nothing. The inventory of a
    // missing tree is not empty, as it still holds the nine pattern lines, so it is compared with
    // the reference and not with "".
    EXPECT_NE(inventory(root, nullptr), alone) << "the tree is still there";
}
