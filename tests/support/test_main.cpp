// Every test binary runs with its own system root, so no test touches the real fixed paths
// ("/etc/tarnixer.conf", "/tmp/orvane_tarnixer.log", ...). Child programs inherit it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/tempdir.hpp"
#include "tool/config/settings.hpp"

namespace testsupport {

namespace {
std::string root;
}

const std::string& test_root() { return root; }

}  // namespace testsupport

int main(int argc, char** argv) {
    std::string base = std::filesystem::temp_directory_path().string() + "/tarnixer-test-XXXXXX";
    if (!::mkdtemp(base.data())) return 2;
    testsupport::root = base;
    for (const char* d : {"/tmp", "/etc", "/usr/share/orvane-tarnixer/output", "/usr/share/orvane-tarnixer/workdir"})
        std::filesystem::create_directories(base + d);
    ::setenv("TARNIXER_SYSROOT", base.c_str(), 1);
    tool::settings::set_system_root(base);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    return rc;
}
