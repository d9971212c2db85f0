// libclang cannot be loaded: every comparison with a package logs its error line and gives nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "executor/hdrdiff.hpp"
#include "hdrdiff_support.hpp"

namespace {
// Before the first use of libclang in this process.
const int library_setting = ::setenv("TARNIXER_LIBCLANG", "/nonexistent/libclang.so.17", 1);
}  // namespace

TEST(HeaderApiComparisonWithoutLibclang, EveryPairIsEmpty) {
    ASSERT_EQ(library_setting, 0);
    executor::HeaderListPackage empty_side({}, "demo-1.0-1", "demo-1.0-1.src.rpm");
    hdrtest::LogCapture logs;
    EXPECT_EQ(executor::ApiCompareExecutor(&empty_side, nullptr).compare(), tool::Json::object());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR demo-1.0-1 \xef\xbc\x8c"
                             "api comapre error: /nonexistent/libclang.so.17: ",
                             0),
              0u)
        << lines[0];
    // Nothing to parse: still no libclang, still no result, and no error line without a package.
    EXPECT_EQ(executor::ApiCompareExecutor(nullptr, nullptr).compare(), tool::Json::object());
    EXPECT_EQ(logs.lines().size(), 1u);
}
