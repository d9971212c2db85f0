// End to end over two versions of a -devel fixture package.
#include <gtest/gtest.h>

#include <filesystem>

#include "collector/builtpkg.hpp"
#include "collector/magicfile.hpp"
#include "executor/hdrdiff.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"

TEST(HeaderApiComparisonOfPackages, TwoDevelVersions) {
    testsupport::TempDir work("hdrwork");
    collector::BinaryRpm origin(testsupport::fixture_rpm("hdrdemo-devel-1.0-1.ov1.noarch.rpm", "hdrdiff"), work.path());
    collector::BinaryRpm target(testsupport::fixture_rpm("hdrdemo-devel-1.1-1.ov1.noarch.rpm", "hdrdiff"), work.path());
    tool::Json r = executor::ApiCompareExecutor(&origin, &target).compare();

    // Joining name and kind in iteration order checks both at once: names found in both versions
    // come first, then the added one, then the deleted one, and the variable hd_verbose comes
    // last.
    std::string kinds;
    for (const auto& [k, v] : r.items()) kinds += k + ":" + v["change type"].get<std::string>() + " ";
    EXPECT_EQ(kinds,
              "hd_area:changed hd_same:same hd_used:changed hd_modern:added hd_legacy:deleted hd_verbose:changed ");

    // Both sides share this prefix because a reported location starts at the installed path and
    // leaves out the unpack directory below work.
    const std::string L = "/usr/include/hdrdemo/hdrdemo.h:";
    // The count of 7 is made of five direct changes (type and size of used, offset of mode, size
    // and offset of box) plus one line each for the nested types hd_mode and hd_box_t; the
    // indented lines below hd_mode are not counted. Offsets are in bits and sizes in bytes: used
    // grows from 4 to 8 bytes, which moves mode from 32 to 64.
    EXPECT_EQ(
        tool::json_dumps(r["hd_used"]),
        R"x({"symbol": "hd_used", "source rpm": "hdrdemo-devel-1.1-1.ov1.src.rpm", )x"
        R"x("origin defined": "hd_size_t hd_used(const struct hd_ctx *)", "origin location": ")x" +
            L +
            R"x(6", )x"
            R"x("target defined": "hd_size_t hd_used(const struct hd_ctx *)", "target location": ")x" +
            L +
            R"x(6", )x"
            R"x("change desc": {"return type changed": ["the type of return has changed from unsigned int to )x"
            R"x(unsigned long"], "parameter 1 of type 'const struct hd_ctx *' underlying type 'hd_ctx' has )x"
            R"x(sub-type changes": ["7 data member changes", )x"
            R"x("struct hd_ctx data member 'hd_size_t used' underlying type has changed from 'unsigned int' to )x"
            R"x('unsigned long'", "struct hd_ctx data member 'hd_size_t used' type size has changed form '4' to '8'", )x"
            R"x("struct hd_ctx data member 'enum hd_mode mode' offset has changed from '32' to '64'", )x"
            R"x("struct hd_ctx data member 'hd_box_t box' type size has changed form '8' to '12'", )x"
            R"x("struct hd_ctx data member 'hd_box_t box' offset has changed from '64' to '96'", )x"
            R"x("struct hd_ctx data member 'enum hd_mode mode'  underlying type 'hd_mode' changed", )x"
            R"x("    1 data member changes", )x"
            R"x("    enum hd_mode enumeration member HD_ON' value has changed from 1 to 4", )x"
            // hd_area, compared first, expanded hd_box_t already.
            R"x("struct hd_ctx data member 'hd_box_t box'  underlying type 'hd_box_t' changed, as reported )x"
            R"x(earlier"]}, "change type": "changed"})x");
    EXPECT_EQ(tool::json_dumps(r["hd_verbose"]["change desc"]),
              R"({"variable type change": ["variable hd_verbose type changed from int to long"]})");

    // Both unpack directories are gone again.
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

TEST(HeaderApiComparisonOfPackages, HeadersAreTypedOnlyByTheInventory) {
    // The header preparation reuses the types the header inventory got: a comparison puts to
    // libmagic exactly the questions of unpacking both packages.
    testsupport::TempDir work("hdrwork");
    auto path = [](const char* file) { return testsupport::fixture_rpm(file, "hdrdiff"); };
    const char* files[] = {"hdrdemo-devel-1.0-1.ov1.noarch.rpm", "hdrdemo-devel-1.1-1.ov1.noarch.rpm"};
    uint64_t unpacking = 0;
    for (const char* file : files) {
        collector::BinaryRpm pkg(path(file), work.path());
        // The counter runs on from package to package, so only the difference around run() belongs
        // to this one.
        const uint64_t before = collector::magicfile::questions_asked();
        pkg.run();
        unpacking += collector::magicfile::questions_asked() - before;
        // Without header files the baseline would say nothing about typing them, and the equality
        // below would prove little.
        EXPECT_FALSE(pkg.get_header_files().empty());
        pkg.clean();
    }
    // New package objects, since compare() has to do its own unpacking for its count to match the
    // baseline.
    collector::BinaryRpm origin(path(files[0]), work.path());
    collector::BinaryRpm target(path(files[1]), work.path());
    const uint64_t before = collector::magicfile::questions_asked();
    tool::Json r = executor::ApiCompareExecutor(&origin, &target).compare();
    // The equality is strict: one further libmagic question for a single header would push the
    // difference above unpacking.
    EXPECT_EQ(collector::magicfile::questions_asked() - before, unpacking);
    // A record for hd_used shows that the headers were really compared, so the equal count does
    // not come from skipped work.
    EXPECT_TRUE(r.contains("hd_used"));
}
