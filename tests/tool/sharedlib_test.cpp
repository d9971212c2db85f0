/*
 * Loads libraries through SharedLibrary and checks what a caller sees after a failed load, an
 * absent symbol and the end of the object. The fixture is linked by no program, so still_loaded()
 * can ask the loader whether the object let it go. The kept library stays in the process, so the
 * check for unloading has to come before it.
 */
#include "tool/process/sharedlib.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "support/tempdir.hpp"

namespace {

using AnswerFn = int (*)();

// RTLD_NOLOAD gives a handle only for a library already present. That handle counts as a
// reference, so it is closed again, or the question itself would keep the library loaded.
bool still_loaded(const char* path) {
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

TEST(SharedLibrary, MissingLibraryGivesTheLoadersReason) {
    testsupport::TempDir tmp("sharedlib");
    std::string path = tmp / "libabsent.so.0";
    tool::SharedLibrary lib(path);
    EXPECT_FALSE(lib.loaded());
    EXPECT_EQ(lib.error(), path + ": cannot open shared object file: No such file or directory");
    AnswerFn fn = nullptr;
    EXPECT_FALSE(lib.bind(fn, "sharedlib_fixture_answer"));
    EXPECT_EQ(fn, nullptr);
}

TEST(SharedLibrary, BindsWhatItHasAndNamesTheFirstSymbolMissing) {
    tool::SharedLibrary lib(SHAREDLIB_FIXTURE);
    ASSERT_TRUE(lib.loaded()) << lib.error();
    EXPECT_EQ(lib.error(), "");
    AnswerFn answer = nullptr, first = nullptr, second = nullptr;
    EXPECT_TRUE(lib.bind(answer, "sharedlib_fixture_answer"));
    EXPECT_EQ(lib.missing(), "");
    // A failed bind does not spoil later ones, and missing() keeps the first absent name.
    EXPECT_FALSE(lib.bind(first, "sharedlib_fixture_absent"));
    EXPECT_FALSE(lib.bind(second, "sharedlib_fixture_gone"));
    EXPECT_TRUE(lib.bind(answer, "sharedlib_fixture_answer"));
    EXPECT_EQ(lib.missing(), "sharedlib_fixture_absent");
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(lib.find("sharedlib_fixture_gone"), nullptr);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
}

TEST(SharedLibrary, UnloadedWhenGoneUnlessKept) {
    { tool::SharedLibrary lib(SHAREDLIB_FIXTURE); }
    EXPECT_FALSE(still_loaded(SHAREDLIB_FIXTURE));
    AnswerFn answer = nullptr;
    {
        tool::SharedLibrary lib(SHAREDLIB_FIXTURE);
        ASSERT_TRUE(lib.bind(answer, "sharedlib_fixture_answer"));
        lib.keep();
    }
    EXPECT_TRUE(still_loaded(SHAREDLIB_FIXTURE));
    EXPECT_EQ(answer(), 42);  // the bound function outlives the object
}

}  // namespace
