// Folders the programs write in, on a machine another user shares: what that user made or
// linked first is refused before anything is written; ordinary folders work as they did.
#include "tool/fs/trusteddir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/expect_error.hpp"
#include "support/otheruser.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"

namespace {

using tool::fs::UnsafeFolder;

// A test folder holding a sticky world-writable "shared" folder (a /tmp of its own) and a
// root-only "outside" folder that nothing may reach.
struct Shared {
    testsupport::TempDir t{"trusted"};
    std::string shared = t / "shared", outside = t / "outside";
    Shared() {
        std::filesystem::create_directories(shared);
        std::filesystem::create_directories(outside);
        ::chmod(shared.c_str(), 01777);
        ::chmod(outside.c_str(), 0700);
    }
    // A folder of the other user, as that user makes it in the shared folder.
    std::string their_dir(const std::string& name, mode_t mode) const {
        const std::string p = shared + "/" + name;
        EXPECT_EQ(::mkdir(p.c_str(), mode), 0);
        ::chmod(p.c_str(), mode);
        EXPECT_EQ(::lchown(p.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
        return p;
    }
    std::string their_link(const std::string& at, const std::string& to) const {
        EXPECT_EQ(::symlink(to.c_str(), at.c_str()), 0);
        EXPECT_EQ(::lchown(at.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
        return at;
    }
    bool outside_empty() const { return tool::fs::list_dir(outside).empty(); }
};

bool root_run() { return ::geteuid() == 0; }

// Each planted folder or link ends the making with an error naming the folder (or link) and its
// owner, and nothing is made where a link leads.
TEST(TrustedDir, PlantedFoldersAndLinksAreRefusedBeforeWriting) {
    if (!root_run()) GTEST_SKIP() << "needs root to give folders to another user";
    struct Case {
        const char* name;
        // Plants and returns the path a writer is given; `refused` is the folder the error names.
        std::function<std::string(const Shared&, std::string& refused)> plant;
        std::string owner_part;
        uid_t owner = testsupport::kOtherUser;
        // What the refusal tells the user to do: another user's folder can only be left.
        std::string remedy = "; use a folder of your own instead";
    } cases[] = {
        {"their open folder, made first",
         [](const Shared& s, std::string& refused) { return refused = s.their_dir("W", 0777); },
         "owned by nobody (uid 65534), mode 0777"},
        {"their closed folder", [](const Shared& s, std::string& refused) { return refused = s.their_dir("W", 0755); },
         "owned by nobody (uid 65534), mode 0755"},
        {"their folder further up",
         [](const Shared& s, std::string& refused) {
             refused = s.their_dir("up", 0755);
             std::filesystem::create_directories(refused + "/W");
             return refused + "/W/origin";
         },
         "owned by nobody (uid 65534), mode 0755"},
        {"root's folder that anyone may write",
         [](const Shared& s, std::string& refused) {
             refused = s.shared + "/W";
             ::mkdir(refused.c_str(), 0777);
             ::chmod(refused.c_str(), 0777);
             return refused;
         },
         "owned by root (uid 0), mode 0777", 0, "; close it with 'chmod g-w,o-w "},
        {"their link at the name, to a root-only folder",
         [](const Shared& s, std::string& refused) { return refused = s.their_link(s.shared + "/W", s.outside); },
         "link '", testsupport::kOtherUser, ""},
        {"their link inside root's folder",
         [](const Shared& s, std::string& refused) {
             const std::string w = s.t / "W";
             std::filesystem::create_directories(w);
             refused = s.their_link(w + "/origin", s.outside);
             return w + "/origin";
         },
         "link '", testsupport::kOtherUser, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool deeper : {false, true}) {
            Shared s;
            std::string refused;
            const std::string given = c.plant(s, refused) + (deeper ? "/rpms/x" : "");
            for (int how = 0; how < 3; ++how) {
                testsupport::expect_error<UnsafeFolder>(
                    [&] {
                        if (how == 0) tool::fs::make_missing_dir(given, {.any_entry = true});
                        if (how == 1) tool::fs::makedirs(given, 0777, true);
                        if (how == 2) tool::fs::check_dir_path(given);
                    },
                    [&](const UnsafeFolder& e) {
                        EXPECT_EQ(e.path, refused);
                        EXPECT_EQ(e.owner, c.owner);
                        const std::string text = e.what();
                        EXPECT_NE(text.find("'" + refused + "'"), std::string::npos) << text;
                        EXPECT_NE(text.find(c.owner_part), std::string::npos) << text;
                        if (!c.remedy.empty()) {
                            EXPECT_NE(text.find(c.remedy), std::string::npos) << text;
                        }
                        EXPECT_TRUE(text.starts_with("refusing to ")) << text;
                    },
                    "accepted " + given + " (" + std::to_string(how) + ")");
            }
            EXPECT_TRUE(s.outside_empty());
            EXPECT_FALSE(tool::ospath::lexists(refused + "/rpms"));
        }
    }
}

// What a run meets on a host of its own works as before: folders it makes (whatever the umask
// gives them), a sticky folder of root's, root's closed folders and root's links.
TEST(TrustedDir, OrdinaryFoldersWork) {
    if (!root_run()) GTEST_SKIP() << "the cases give folders to root";
    Shared s;
    tool::fs::make_missing_dir(s.shared + "/new");  // in the sticky folder, made new
    EXPECT_TRUE(tool::ospath::isdir(s.shared + "/new"));

    const mode_t before = ::umask(0);
    tool::fs::makedirs(s.t / "open/a", 0777, true);
    ::umask(before);
    struct stat st {};
    ASSERT_EQ(::stat((s.t / "open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u) << "the mode of today";
    tool::fs::make_missing_dir(s.t / "open/a/b");  // made by this run: safe though open
    EXPECT_TRUE(tool::ospath::isdir(s.t / "open/a/b"));

    const std::string kept = s.t / "kept";
    ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
    testsupport::write_file(kept + "/f", "x");
    tool::fs::make_missing_dir(kept);
    EXPECT_EQ(testsupport::read_file(kept + "/f"), "x");

    const std::string target = s.t / "real";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../real", (s.t / "kept/via").c_str()), 0);
    tool::fs::makedirs(s.t / "kept/via/x/../y", 0777, true);
    EXPECT_TRUE(tool::ospath::isdir(target + "/x"));  // as os.makedirs makes it
    EXPECT_TRUE(tool::ospath::isdir(target + "/y"));
}

// Errors keep os.makedirs's forms, and what os.path decides is left alone stays so.
TEST(TrustedDir, MakingFailsAsBefore) {
    testsupport::TempDir t;
    const std::string f = t / "f", dangling = t / "dangling", loop = t / "loop";
    testsupport::write_file(f, "x");
    ASSERT_EQ(::symlink((t / "nowhere").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(::symlink("loop", loop.c_str()), 0);
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"below a file", [&] { tool::fs::makedirs(f + "/x/y", 0777, true); },
         "[Errno 20] Not a directory: '" + f + "/x'"},
        {"a file at the name", [&] { tool::fs::makedirs(f, 0777, true); }, "[Errno 17] File exists: '" + f + "'"},
        {"there, not exist_ok", [&] { tool::fs::makedirs(t.path(), 0777, false); },
         "[Errno 17] File exists: '" + t.path() + "'"},
        {"a dangling link", [&] { tool::fs::make_missing_dir(dangling); },
         "[Errno 17] File exists: '" + dangling + "'"},
        {"a link loop", [&] { tool::fs::makedirs(loop + "/x", 0777, true); },
         "[Errno 40] Too many levels of symbolic links: '" + loop + "/x'"},
        {"one level, no parent", [&] { tool::fs::make_missing_dir(t / "a/b", {.parents = false}); },
         "[Errno 2] No such file or directory: '" + t / "a/b" + "'"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::expect_error<tool::OSError>(c.make, c.error, "made");
    }
    EXPECT_FALSE(tool::ospath::lexists(t / "nowhere"));
    tool::fs::make_missing_dir(dangling, {.any_entry = true});  // lexists finds it: left alone
    tool::fs::make_missing_dir(f);
    EXPECT_FALSE(tool::ospath::lexists(t / "nowhere"));
    EXPECT_EQ(testsupport::read_file(f), "x");
}

TEST(TrustedDir, OwnerAndModeJudgement) {
    struct Case {
        mode_t mode;
        bool closed;
    } cases[] = {{0755, true}, {0700, true}, {0775, false}, {0757, false}, {0777, false}, {01777, true}, {01770, true}};
    for (auto& c : cases) EXPECT_EQ(tool::fs::closed_mode(c.mode), c.closed) << std::oct << c.mode;
    EXPECT_TRUE(tool::fs::trusted_owner(0));
    EXPECT_TRUE(tool::fs::trusted_owner(::geteuid()));
    EXPECT_EQ(tool::fs::trusted_owner(testsupport::kOtherUser), ::geteuid() == testsupport::kOtherUser);
}

}  // namespace
