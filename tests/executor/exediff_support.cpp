#include "executor/exediff_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/ospath.hpp"
#include "tool/pyjson.hpp"
#include "tool/pytext.hpp"
#include "tool/settings.hpp"

namespace exediff_test {

namespace {

std::string the_data_dir;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        the_data_dir = testsupport::test_root() + "/exediff-data";
        std::filesystem::create_directories(the_data_dir);
        // The shipped levels (kernel-devel among them) and those of the fixture packages.
        tool::Json levels = tool::Json::parse(testsupport::read_file(std::string(TARNIXER_DATA_SOURCE) +
                                                                     "/compatibility_level.json"));
        levels["tarnixer-fixtures"] = {
            {"abidemo", "level2"}, {"fdiff", "level3"}, {"fdiff-bare", "level3"}, {"fixture-hello", "levelNA"}};
        testsupport::write_file(the_data_dir + "/compatibility_level.json", levels.dump());
        for (const char* name : {"compatibility_level_for_repo.json", "sys.yaml"})
            std::filesystem::copy_file(std::string(TARNIXER_DATA_SOURCE) + "/" + name, the_data_dir + "/" + name,
                                       std::filesystem::copy_options::overwrite_existing);
        std::filesystem::create_directory_symlink(std::string(TARNIXER_DATA_SOURCE) + "/ksymcheck",
                                                  the_data_dir + "/ksymcheck");
        tool::settings::set_data_dir(the_data_dir);
        ::setenv("TARNIXER_DATA_DIR", the_data_dir.c_str(), 1);

        ::setenv("TARNIXER_VIDADIZURUVU", ABISTUB_LIBRARY, 1);
        ::setenv("TARNIXER_KSYMCHECK", KSYMCHECK_PROGRAM, 1);
    }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

const std::string& data_dir() { return the_data_dir; }

std::shared_ptr<collector::BinaryRpm> package(const std::string& file, const std::string& repo,
                                              const std::string& work) {
    return std::make_shared<collector::BinaryRpm>(testsupport::fixture_rpm(file, repo), work);
}

size_t log_size() { return testsupport::log_text().size(); }

std::vector<std::string> log_lines_since(size_t from) { return testsupport::log_lines_since(from); }

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names = tool::fs::list_dir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace exediff_test
