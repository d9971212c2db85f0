/*
 * Checks how the system's name and release are worked out from os-release and a
 * product-information file. A fixture points the process-wide system root at a temporary directory
 * and puts the old one back afterwards, so the functions under test read only what each case
 * wrote. The cases go from the release text found in the product file, through the choice between
 * it and VERSION_ID, to the names and the second os-release location. Because the root is shared
 * state, these tests can't run beside others in the same process that depend on it.
 */
#include "ovcheck/utils/releasename.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/tempdir.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"

namespace {

/// A system root of its own: os-release and the product-information file live below it.
class FakeRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // The old root must be saved before it is replaced, or TearDown would restore the
        // temporary one.
        saved_ = tool::settings::system_root();
        tool::settings::set_system_root(root_.path());
    }
    void TearDown() override { tool::settings::set_system_root(saved_); }
    // The fixed path is appended as plain text, so it has to begin with a slash, as
    // "/etc/os-release" does.
    void write(const std::string& fixed, const std::string& text) {
        testsupport::write_file(root_.path() + fixed, text);
    }
    // Removing a file that isn't there is not an error for std::filesystem::remove, so tests can
    // clear files without checking for them.
    void remove(const std::string& fixed) { std::filesystem::remove(root_.path() + fixed); }

    testsupport::TempDir root_{"osroot"};
    std::string saved_;
};

TEST_F(FakeRoot, ProductInfoRelease) {
    // The text between the word and the next slash is taken, then spaces and parentheses are
    // dropped: "(7.1 B)" becomes "7.1B". Only the first letter of "Release" may change case, so
    // "RELEASE" finds nothing.
    const std::pair<std::string, std::string> cases[] = {
        {"Orvane Server Release (7.1 B)/(x86_64)\n", "7.1B"},
        {"release 7.1/\n", "7.1"},
        {"RELEASE 7.1/\n", ""},
        {"Release \t\n  7.1/x\n", "7.1"},                                      // white space may span lines
        {"Release 7.1\n/\n", ""},                                              // the group never does
        {"Release " + std::string(101, 'a') + "/\n", ""},                      // more than 100 characters
        {"Release " + std::string(101, 'a') + "/\nrelease 8 (SP2)/", "8SP2"},  // a later occurrence
        {"Release " + std::string(100, 'a') + "/", std::string(100, 'a')},
        {"PreRelease 5/", "5"},
        {"Release/", ""},
        {"Release 7.\t1/", "7.\t1"},                   // a tab stays
        {"Release\u3000 9/", "9"},                     // Python's \s is Unicode
        {"Release 7.1 (kernel 5/10)/", "7.1kernel5"},  // the shortest group
        {"no word here", ""},
    };
    for (const auto& [text, want] : cases) {
        write(ovcheck::PRODUCTINFO, text);
        EXPECT_EQ(ovcheck::_productinfo_info(), want) << text;
        EXPECT_EQ(ovcheck::_orvane_version(), want) << text;
    }
    remove(ovcheck::PRODUCTINFO);
    EXPECT_EQ(ovcheck::_productinfo_info(), "");
    // A missing file gives the empty text, but bytes that aren't valid UTF-8 raise an error; 0xff
    // can't occur in UTF-8.
    write(ovcheck::PRODUCTINFO, "Release \xff/");
    EXPECT_THROW(ovcheck::_productinfo_info(), tool::UnicodeDecodeError);
}

TEST_F(FakeRoot, VersionByDistribution) {
    struct Case {
        const char* name;
        const char* os_release;   // nullptr: none
        const char* productinfo;  // nullptr: none
        const char* want;
    };
    // The product file is used when ID is orvane in any case, unless ID_LIKE is exactly "debian";
    // otherwise VERSION_ID counts. An orvane system without the product file gives an empty text
    // and doesn't fall back to VERSION_ID.
    const Case cases[] = {
        {"Orvane in any case: the product release", "ID=Orvane\nVERSION_ID=22.03\n", "Release 7.1/", "7.1"},
        {"like text other than exactly debian", "ID=orvane\nID_LIKE=\"debian ubuntu\"\nVERSION_ID=22.03\n",
         "Release 7.1/", "7.1"},
        {"orvane like debian: the facility's version, product file unread",
         "ID=orvane\nID_LIKE=debian\nVERSION_ID=22.03\n", "Release \xff/", "22.03"},
        {"orvane without product file", "ID=\"orvane\"\nVERSION_ID=22.03\n", nullptr, ""},
        {"another distribution", "ID=debian\nVERSION_ID=\"12\"\n", "Release 7.1/", "12"},
        {"no os-release at all", nullptr, "Release 7.1/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one directory, so both files are cleared first; a leftover os-release
        // would spoil the row that expects none.
        remove("/etc/os-release");
        remove(ovcheck::PRODUCTINFO);
        if (c.os_release) write("/etc/os-release", c.os_release);
        if (c.productinfo) write(ovcheck::PRODUCTINFO, c.productinfo);
        EXPECT_EQ(ovcheck::releasenamesion(), c.want);
    }
}

TEST_F(FakeRoot, NameAndIdentifier) {
    write("/etc/os-release",
          "# comment\nNAME='Orvane Linux'\nID=Orvane\nPRETTY_NAME=\"Orvane \\\"LTS\\\"\"\nVERSION_ID=22.03\n\n");
    // The short form returns ID with its case as written, and the long form returns NAME without
    // its quotes.
    EXPECT_EQ(ovcheck::os_name(), "Orvane");
    EXPECT_EQ(ovcheck::os_name(true), "Orvane Linux");
    // /usr/lib/os-release when /etc has none.
    remove("/etc/os-release");
    write("/usr/lib/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n");
    EXPECT_EQ(ovcheck::os_name(), "debian");
    EXPECT_EQ(ovcheck::os_name(true), "Debian GNU/Linux");
    EXPECT_EQ(ovcheck::releasenamesion(), "12");
    auto rel = ovcheck::read_os_release();
    // This file has no ID_LIKE line, and the field is then empty rather than an error.
    EXPECT_EQ(rel.like, "");
    remove("/usr/lib/os-release");
    EXPECT_EQ(ovcheck::os_name(), "");
}

}  // namespace
