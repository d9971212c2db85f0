#pragma once
// What the package-pair and kABI tests share: the test binary's data directory (the shipped data
// with levels for the fixture packages), the stand-in ABI library, ksymcheck from the build tree
// (through the KSYMCHECK setting), fixture packages and the log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collector/builtpkg.hpp"

namespace exediff_test {

/// The base of the suites that run on the fixture data: for the suite's time the data directory
/// (setting and TARNIXER_DATA_DIR) is the test binary's, the ABI library is the stand-in and
/// ksymcheck the one of the build tree; what was set before is given back after the suite.
class FixtureDataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
};

/// The data directory of FixtureDataTest's suites.
const std::string& data_dir();

/// A fixture package of `repo` built into a BinaryRpm working below `work`.
std::shared_ptr<collector::BinaryRpm> package(const std::string& file, const std::string& repo,
                                              const std::string& work);

/// The log lines written since `from` (a size of the log), each without its time stamp part.
std::vector<std::string> log_lines_since(size_t from);
size_t log_size();

/// Entries of a directory, sorted.
std::vector<std::string> entries(const std::string& dir);

}  // namespace exediff_test
