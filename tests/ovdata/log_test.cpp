// The collection's logger: its file, levels and layout, whole lines from many threads, and the
// failure of the store's first use before the logger exists.
#include "ovdata/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "ovdata/database.hpp"
#include "ovdata/singleton.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"

namespace {

using testsupport::TempDir;

TEST(CollectionLogger, MakesItsDirectoryAndWritesLevelledLines) {
    TempDir dir("log");
    // Neither deep nor er exists in the fresh temporary directory, so the logger has to make both
    // levels before it can open the file.
    const std::string file = dir / "deep/er/run.log";
    ovdata::Logger logger(file, "debug");
    auto& log = logger.get_logger();
    log.debug("first");
    log.info("second - with a dash");
    log.warning("third");
    log.error("fourth");
    const auto lines = tool::py_splitlines(testsupport::read_file(file));
    // Fatal on purpose: the loop below indexes lines by the positions of want, so a missing line
    // would be read out of bounds.
    ASSERT_EQ(lines.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"DEBUG", "first"}, {"INFO", "second - with a dash"}, {"WARNING", "third"}, {"ERROR", "fourth"}};
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // Only the middle of the layout is matched. The file name has to be that of the calling
        // source, so the logger records where it was called from; the line number is left open
        // because any edit above would shift it.
        EXPECT_NE(lines[i].find(" - " + want[i].first + " - log_test.cpp[line:"), std::string::npos);
        // Anchored at the end of the line, which shows that a message holding the separator
        // itself, as the second does, is written unchanged.
        EXPECT_TRUE(lines[i].ends_with("] - " + want[i].second));
    }
}

TEST(CollectionLogger, LevelNamesFilterAndUnknownOnesFail) {
    TempDir dir("log");
    // The level is spelled as a caller might pass it, in mixed case or as the short form warn;
    // kept lists the messages that must reach the file, in the order written.
    struct Case {
        const char* level;
        std::vector<std::string> kept;
    } cases[] = {
        {"debug", {"d", "i", "w", "e"}},
        {"INFO", {"i", "w", "e"}},
        {"Warning", {"w", "e"}},
        {"warn", {"w", "e"}},
        {"error", {"e"}},
        {"critical", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const std::string file = dir / (std::string(c.level) + ".log");
        ovdata::Logger logger(file, c.level);
        logger.get_logger().debug("d");
        logger.get_logger().info("i");
        logger.get_logger().warning("w");
        logger.get_logger().error("e");
        std::vector<std::string> kept;
        // Each message is a single letter, so the last " - " is the one before it: a line ending
        // in "] - i" yields "i".
        for (const auto& line : tool::py_splitlines(testsupport::read_file(file)))
            kept.push_back(line.substr(line.rfind(" - ") + 3));
        EXPECT_EQ(kept, c.kept);
    }
    try {
        ovdata::Logger bad(dir / "bad.log", "verbose");
        FAIL() << "no error";
    } catch (const tool::ValueError& e) {
        EXPECT_STREQ(e.what(), "Unknown level: 'verbose'");
    }
    // The level name is checked before the file is opened, so a refused one leaves no file behind.
    EXPECT_FALSE(tool::ospath::exists(dir / "bad.log"));
}

TEST(CollectionLogger, ManyThreadsLeaveWholeLines) {
    TempDir dir("log");
    ovdata::Logger logger(dir / "run.log", "debug");
    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) logger.get_logger().info("t" + std::to_string(t) + " " + payload);
        });
    for (auto& th : threads) th.join();
    const auto lines = tool::py_splitlines(testsupport::read_file(dir / "run.log"));
    ASSERT_EQ(lines.size(), 1600u);
    // With the count of 8 x 200 = 1600 lines, an intact tail on each one rules out lines split or
    // mixed by another thread.
    for (const auto& line : lines) ASSERT_TRUE(line.ends_with(" " + payload)) << line;
}

// Runs in a process of its own, where no Logger has been made.
TEST(CollectionLoggerDeathTest, StoreFailsBeforeTheLoggerExists) {
    // This style runs the test binary again for the child, so no logger made by an earlier test is
    // carried into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir("log");
    const std::string db = dir / "sub/x.sqlite";
    // The exit code tells the outcomes apart: 9 a logger already existed, 8 the database file was
    // created, 0 nothing was thrown, 3 the expected failure.
    EXPECT_EXIT(
        {
            if (ovdata::get_singleton<ovdata::Logger>()) _exit(9);
            try {
                ovdata::SqliteDB wrapper(db, ovdata::release_tables());
            } catch (const ovdata::LoggerMissingError& e) {
                fprintf(stderr, "%s: %s\n", e.kind(), e.what());
                // Nothing was created before the failure.
                _exit(tool::ospath::exists(db) ? 8 : 3);
            }
            _exit(0);
        },
        testing::ExitedWithCode(3),
        "AttributeError: the collection's logger is looked up before the data driver made it");
    EXPECT_EXIT(
        {
            try {
                ovdata::collection_log();
            } catch (const ovdata::LoggerMissingError&) {
                // Once the driver has made the logger, the same look-up succeeds.
                ovdata::singleton<ovdata::Logger>(db + ".log", "info");
                ovdata::database_log().info("now there");
                // Addresses are compared: 4 means both look-ups reach one and the same logger.
                _exit(&ovdata::collection_log() == &ovdata::get_singleton<ovdata::Logger>()->get_logger() ? 4 : 5);
            }
            _exit(0);
        },
        testing::ExitedWithCode(4), "");
}

}  // namespace
