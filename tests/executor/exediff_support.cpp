/*
 * Puts the package-pair suites on a known data directory and environment, and undoes that
 * afterwards. Suite set-up builds the directory on first use, notes the current setting and
 * variables in one shared record, then overrides them; tear-down replays the record. As there is a
 * single record, a suite's tear-down has to run before the next set-up.
 */
#include "executor/exediff_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/fs/dirs.hpp"

namespace exediff_test {

namespace {

std::string the_data_dir;

// The data directory, written once for the binary: the suites that stand on it share it.
void write_data_dir() {
    // A later suite stops here; going on would throw at create_directory_symlink, since the link
    // already exists.
    if (!the_data_dir.empty()) return;
    const std::string dir = testsupport::test_root() + "/exediff-data";
    std::filesystem::create_directories(dir);
    // The shipped levels (kernel-devel among them) and those of the fixture packages.
    tool::Json levels = tool::Json::parse(testsupport::read_file(std::string(TARNIXER_DATA_SOURCE) +
                                                                 "/compatibility_level.json"));
    // The fixture packages get a group of their own, so the shipped groups stay as they were read.
    levels["tarnixer-fixtures"] = {
        {"abidemo", "level2"}, {"fdiff", "level3"}, {"fdiff-bare", "level3"}, {"fixture-hello", "levelNA"}};
    testsupport::write_file(dir + "/compatibility_level.json", levels.dump());
    for (const char* name : {"compatibility_level_for_repo.json", "sys.yaml"})
        std::filesystem::copy_file(std::string(TARNIXER_DATA_SOURCE) + "/" + name, dir + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_directory_symlink(std::string(TARNIXER_DATA_SOURCE) + "/ksymcheck", dir + "/ksymcheck");
    // Assigned last, so a non-empty path means that every step above succeeded.
    the_data_dir = dir;
}

// What a suite found in the environment, given back after it.
struct Saved {
    std::string data_dir;
    // No value means the variable was unset, which is restored differently from one set to an
    // empty text.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};
Saved saved;

void set_env(const char* name, const std::string& value) {
    // Copied into a string before setenv runs, because setenv may invalidate the buffer that
    // getenv returned.
    const char* was = ::getenv(name);
    saved.env.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
}

}  // namespace

void FixtureDataTest::SetUpTestSuite() {
    write_data_dir();
    // Must come before the overrides: it keeps the old directory and starts an empty list for
    // set_env to fill.
    saved = {tool::settings::data_dir(), {}};
    tool::settings::set_data_dir(the_data_dir);
    set_env("TARNIXER_DATA_DIR", the_data_dir);
    set_env("TARNIXER_VIDADIZURUVU", ABISTUB_LIBRARY);
    set_env("TARNIXER_KSYMCHECK", KSYMCHECK_PROGRAM);
}

void FixtureDataTest::TearDownTestSuite() {
    tool::settings::set_data_dir(saved.data_dir);
    // Walked backwards so that, for a name set twice, the oldest value is written last and wins.
    for (auto it = saved.env.rbegin(); it != saved.env.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
    saved = {};
}

const std::string& data_dir() { return the_data_dir; }

std::shared_ptr<collector::BinaryRpm> package(const std::string& file, const std::string& repo,
                                              const std::string& work) {
    return std::make_shared<collector::BinaryRpm>(testsupport::fixture_rpm(file, repo), work);
}

size_t log_size() { return testsupport::log_text().size(); }

std::vector<std::string> log_lines_since(size_t from) { return testsupport::log_lines_since(from); }

// Sorted because directory order is unspecified and callers compare whole lists.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names = tool::fs::list_dir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace exediff_test
