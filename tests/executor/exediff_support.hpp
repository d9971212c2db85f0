#pragma once
// What the package-pair and kABI tests share: the test binary's data directory (the shipped data
// with levels for the fixture packages), the stand-in ABI library, ksymcheck from the build tree
// (through the KSYMCHECK setting), fixture packages and the log.
#include <memory>
#include <string>
#include <vector>

#include "collector/builtpkg.hpp"

namespace exediff_test {

/// The data directory of this test binary (set before any test runs).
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
