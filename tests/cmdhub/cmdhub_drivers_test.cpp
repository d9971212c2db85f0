// The drivers as bound in the cmdhub target, called without the dispatch before them (no other
// test of this program rebinds them).
#include <gtest/gtest.h>

#include <filesystem>

#include "cmdhub.hpp"
#include "support/kojihub.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::KojiHub;
using tool::Json;

const std::string kTag = "q20-sp3";

// The driver itself, bound to "origin", without the dispatch's directory check before it.
TEST(TarnixerOrigin, DriverCreatesAMissingOutputDirectory) {
    KojiHub one, two;
    for (auto* hub : {&one, &two}) {
        hub->add_tag(kTag);
        hub->set_latest(kTag, Json::array(), Json::array());
    }
    testsupport::TempDir dir("origin-out");
    const std::string out = dir / "gone/out";
    std::vector<std::string> args = {"-output", out};
    for (auto& a : {std::string("origin"), std::string("-o"), one.base_url(), std::string("-t"), two.base_url(),
                    std::string("-tag"), kTag})
        args.push_back(a);
    cmdhub::Command command;
    tool::argparse::Namespace ns = command.parser.parse_args(args);
    ASSERT_TRUE(ns.func);
    EXPECT_EQ(ns.func->name, "run_origin");
    ASSERT_FALSE(fs::exists(out));
    ns.func->call(ns);
    EXPECT_EQ(testsupport::read_file(out + "/origin_compare.json"),
              "{\"same_version\": [], \"diff_version\": [], \"only_in_one\": [], \"only_in_two\": []}");
}

}  // namespace
