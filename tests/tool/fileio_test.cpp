#include "tool/fileio.hpp"

#include <sys/stat.h>

#include "tool/exception.hpp"
#include "tool/ospath.hpp"

#include <gtest/gtest.h>

#include "support/tempdir.hpp"

TEST(FileIo, MakedirsCreatesEveryMissingLevel) {
    testsupport::TempDir t;
    tool::makedirs(t / "a/b//c/");
    EXPECT_TRUE(tool::ospath::isdir(t / "a/b/c"));
    // A second call: exists already.
    try {
        tool::makedirs(t / "a/b/c");
        FAIL() << "no error";
    } catch (const tool::OSError& e) {
        EXPECT_EQ(e.err, EEXIST);
    }
    tool::makedirs(t / "a/b/c", 0777, true);
    tool::makedirs(t / "a/./d");
    EXPECT_TRUE(tool::ospath::isdir(t / "a/d"));
}

TEST(FileIo, MakedirsErrors) {
    testsupport::TempDir t;
    testsupport::write_file(t / "f", "x");
    struct Case {
        const char* name;
        std::string path;
        bool exist_ok;
        int err;
    } cases[] = {
        {"empty path", "", false, ENOENT},
        {"file in the way", t / "f/sub", true, ENOTDIR},
        {"file at the path", t / "f", true, EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            tool::makedirs(c.path, 0777, c.exist_ok);
            ADD_FAILURE() << "no error";
        } catch (const tool::OSError& e) {
            EXPECT_EQ(e.err, c.err);
        }
    }
}
