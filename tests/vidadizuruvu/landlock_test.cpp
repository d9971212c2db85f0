// A process restricted as a comparison child is (landlock_probe): whichever call it takes, it
// reads nothing but the objects and their packages and writes nothing; and the same process
// where the kernel has no Landlock, which goes on as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

/// Objects in a folder of their own, a package with a debug root, and a host folder beside them.
struct Layout {
    TempDir top{"landlock"};
    std::string obj = top / "obj", pkg = top / "pkg", debug = top / "pkg/usr/lib/debug", host = top / "host";
    Layout() {
        for (const char* f : {"obj/old.so", "obj/new.so", "obj/neighbour", "pkg/usr/lib/debug/file.debug",
                              "pkg/w_write", "pkg/w_truncate", "pkg/w_unlink", "pkg/w_rename", "host/secret"})
            testsupport::write_file(top / f, "content\n");
        fs::create_directories(host + "/sub");
        fs::create_symlink(host + "/secret", pkg + "/hostlink");
    }
};

struct Action {
    const char* name;
    std::vector<std::string> args;
    // the answer where Landlock of at least `from_abi` holds ("ok" below that, as without it)
    const char* confined;
    int from_abi = 1;
};

std::vector<Action> actions(const Layout& l, int port) {
    return {
        {"the old object", {"read", l.obj + "/old.so"}, "ok"},
        {"the new object by fopen", {"fopen", l.obj + "/new.so"}, "ok"},
        {"a file of the package", {"read", l.debug + "/file.debug"}, "ok"},
        {"a folder of the package", {"opendir", l.debug}, "ok"},
        {"a package file below a folder held open", {"openat-held", l.debug, "file.debug"}, "ok"},
        {"a host file", {"read", l.host + "/secret"}, "EACCES"},
        {"a host file by fopen", {"fopen", l.host + "/secret"}, "EACCES"},
        {"a host folder", {"opendir", l.host}, "EACCES"},
        {"a system file", {"fopen", "/etc/passwd"}, "EACCES"},
        {"a file beside an object", {"read", l.obj + "/neighbour"}, "EACCES"},
        {"the host by '..' from the package", {"read", l.debug + "/../../../../host/secret"}, "EACCES"},
        {"the host by a link of the package", {"read", l.pkg + "/hostlink"}, "EACCES"},
        {"the host by realpath of that link", {"realpath", l.pkg + "/hostlink"}, "EACCES"},
        {"a host file below a host folder held open", {"openat-held", l.host, "secret"}, "EACCES"},
        {"the host by '..' below a package folder held open",
         {"openat-held", l.debug, "../../../../host/secret"},
         "EACCES"},
        {"writing a package file", {"write", l.pkg + "/w_write"}, "EACCES"},
        {"making a file in the package", {"create", l.pkg + "/made"}, "EACCES"},
        {"making a file on the host", {"create", l.host + "/made"}, "EACCES"},
        {"making a folder", {"mkdir", l.pkg + "/madedir"}, "EACCES"},
        {"removing a file", {"unlink", l.pkg + "/w_unlink"}, "EACCES"},
        {"renaming a file", {"rename", l.pkg + "/w_rename", l.pkg + "/w_renamed"}, "EACCES"},
        {"making a link", {"symlink", "/etc/passwd", l.pkg + "/madelink"}, "EACCES"},
        {"running a program", {"exec", "/bin/true"}, "EACCES"},
        {"truncating a file", {"truncate", l.pkg + "/w_truncate"}, "EACCES", 3},
        {"a TCP connection", {"connect", std::to_string(port)}, "EACCES", 4},
    };
}

/// The probe's lines for every action, after its first line (the ABI version enforced).
std::vector<std::string> probe(const Layout& l, const std::vector<Action>& list, bool without_landlock,
                               std::string& first) {
    std::vector<std::string> argv;
    if (without_landlock) argv = {LANDLOCK_PROBE, "without-landlock"};
    for (const std::string& a : {std::string(LANDLOCK_PROBE), std::string("confined"), l.obj + "/old.so", l.debug,
                                 l.obj + "/new.so", std::string()})
        argv.push_back(a);
    for (const Action& a : list) argv.insert(argv.end(), a.args.begin(), a.args.end());
    auto r = tool::run_process(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines = tool::py_splitlines(r.out);
    if (lines.empty()) return lines;
    first = lines.front();
    lines.erase(lines.begin());
    return lines;
}

/// The Landlock ABI version of this kernel, as the probe finds it (0 without Landlock).
int kernel_abi() {
    auto r = tool::run_process({LANDLOCK_PROBE, "abi"});
    return r.status == 0 ? std::stoi(r.out) : -1;
}

}  // namespace

TEST(LandlockTest, ComparisonChildReadsOnlyWhatItWasGivenAndWritesNothing) {
    const int abi = kernel_abi();
    ASSERT_GE(abi, 0);
    if (abi == 0)
        GTEST_SKIP() << "this kernel has no Landlock (Linux 5.13 or later, enabled at boot): a comparison child is "
                        "confined by the interposed resolver alone here";
    Layout l;
    testsupport::HttpServer listener;
    const std::vector<Action> list = actions(l, listener.port());
    std::string first;
    const std::vector<std::string> lines = probe(l, list, false, first);
    EXPECT_EQ(first, "abi " + std::to_string(abi));
    ASSERT_EQ(lines.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(lines[i], abi >= list[i].from_abi ? list[i].confined : "ok") << list[i].name;
    EXPECT_TRUE(listener.requests().empty());
    for (const char* left : {"pkg/w_write", "pkg/w_truncate", "pkg/w_unlink", "pkg/w_rename"})
        EXPECT_EQ(testsupport::read_file(l.top / left), "content\n") << left;
    for (const char* none : {"pkg/made", "host/made", "pkg/madedir", "pkg/madelink", "pkg/w_renamed"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(l.top / none))) << none;
}

// Where the kernel answers no Landlock call, the child is not restricted: every action is taken
// as before (the interposed resolver, not part of this probe, stays the comparison's guard).
TEST(LandlockTest, WithoutLandlockTheChildGoesOnAsBefore) {
    Layout l;
    testsupport::HttpServer listener;
    const std::vector<Action> list = actions(l, listener.port());
    std::string first;
    const std::vector<std::string> lines = probe(l, list, true, first);
    EXPECT_EQ(first, "abi 0");
    ASSERT_EQ(lines.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(lines[i], "ok") << list[i].name;
}
