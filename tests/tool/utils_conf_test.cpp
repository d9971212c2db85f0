// The configuration file and the module data read at start-up.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/expect_error.hpp"
#include "support/tempdir.hpp"
#include "tool/config/conf.hpp"
#include "tool/config/settings.hpp"
#include "tool/formats/ini.hpp"
#include "tool/rpm/leveldata.hpp"

using namespace tool;

namespace {

// Tests here share the single path that settings::conf_file() returns, so each one must leave it
// absent for the next. TearDown ignores unlink's result because a test may never have created the
// file.
class ConfFile : public ::testing::Test {
protected:
    void TearDown() override { ::unlink(settings::conf_file().c_str()); }
    void write(const std::string& text) { testsupport::write_file(settings::conf_file(), text); }
};

// The angle brackets keep a real bool apart from text: bool false gives "<False>", while the
// string "False" stays "False". A value holding neither a bool nor a string makes std::get throw.
std::string text_of(const ConfValue& v) {
    if (auto* b = std::get_if<bool>(&v)) return *b ? "<True>" : "<False>";
    return std::get<std::string>(v);
}

}  // namespace

TEST_F(ConfFile, MissingFileGivesDefaults) {
    EXPECT_EQ(get_from_conf("tarnixer", "verifySSL"), std::nullopt);
    EXPECT_EQ(text_of(get_from_conf_with_default_value("tarnixer", "verifySSL", true)), "<True>");
    // Setting a key must not create the file: the call reports false, and the next check finds
    // nothing at the path.
    EXPECT_FALSE(set_to_conf("tarnixer", "verifySSL", "False"));
    EXPECT_FALSE(std::ifstream(settings::conf_file()).good());
}

TEST_F(ConfFile, ReadTable) {
    struct Case {
        const char* name;
        std::string file, key;
        // nullopt means the key was not found, while an empty string means it is there without a
        // value. Only the first lets the default through.
        std::optional<std::string> raw;
        // Just the exact words "True" and "False" turn into bools; "false" comes back as text. A
        // [DEFAULT] key counts only when the [tarnixer] header exists, even if that section is
        // empty.
        std::string with_default;  // default "DFLT"
    } cases[] = {
        {"false text", "[tarnixer]\nverifySSL = False\n", "verifySSL", "False", "<False>"},
        {"true text", "[tarnixer]\nmemory=True\n", "memory", "True", "<True>"},
        {"lower false stays text", "[tarnixer]\nverifySSL = false\n", "verifySSL", "false", "false"},
        {"key case ignored", "[tarnixer]\nVERIFYSSL: x\n", "verifySSL", "x", "x"},
        {"empty value", "[tarnixer]\nmemory =\n", "memory", "", ""},
        {"section case kept", "[Tarnixer]\nmemory = 1\n", "memory", std::nullopt, "DFLT"},
        {"default section seen", "[DEFAULT]\nmemory = 5\n[tarnixer]\n", "memory", "5", "5"},
        {"default without section", "[DEFAULT]\nmemory = 5\n", "memory", std::nullopt, "DFLT"},
        {"comments and hash in value", "# c\n; c\n[tarnixer]\nlogfile_name = a # b\n", "logfile_name", "a # b",
         "a # b"},
        {"continuation", "[tarnixer]\nk = a\n  b\n\n  c\nnext = 1\n", "k", "a\nb\n\nc", "a\nb\n\nc"},
        {"no substitution", "[tarnixer]\nk = %(x)s\n", "k", "%(x)s", "%(x)s"},
        {"first delimiter wins", "[tarnixer]\nk = a=b:c\n", "k", "a=b:c", "a=b:c"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file);
        EXPECT_EQ(get_from_conf("tarnixer", c.key), c.raw);
        // Wrapped in std::string because a bare literal is a pointer, which C++ can also convert
        // to bool.
        EXPECT_EQ(text_of(get_from_conf_with_default_value("tarnixer", c.key, std::string("DFLT"))), c.with_default);
    }
}

// One bad line spoils the whole file: reads and writes throw instead of returning nullopt, the
// default or false. Key names are compared without case, so "memory" and "Memory" are duplicates.
TEST_F(ConfFile, BrokenDialectFailsEveryRead) {
    struct Case {
        const char* name;
        std::string file, message_part;
    } cases[] = {
        {"duplicate key", "[tarnixer]\nmemory = 1\nMemory = 2\n",
         "option 'memory' in section 'tarnixer' already exists"},
        {"duplicate section", "[tarnixer]\n[tarnixer]\n", "section 'tarnixer' already exists"},
        {"key before section", "memory = 1\n[tarnixer]\n", "File contains no section headers."},
        {"no delimiter", "[tarnixer]\njustakey\n", "Source contains parsing errors"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file);
        testsupport::expect_error_containing<IniParseError>([&] { get_from_conf("tarnixer", "memory"); },
                                                            c.message_part, "no parse error");
        EXPECT_THROW(get_from_conf_with_default_value("tarnixer", "memory", true), IniParseError);
        EXPECT_THROW(set_to_conf("tarnixer", "memory", "1"), IniParseError);
    }
}

TEST_F(ConfFile, BadLineKeepsTheValueBeforeOpen) {
    // Only the bad line is listed: the indented line after it continues the value before.
    write("[tarnixer]\nk = v\nbad line\n  cont\n");
    testsupport::expect_error<IniParseError>(
        [&] { get_from_conf("tarnixer", "k"); },
        [&](const IniParseError& e) {
            EXPECT_TRUE(std::string(e.what()).ends_with("tarnixer.conf'\n\t[line  3]: 'bad line\\n'")) << e.what();
        },
        "no parse error");
}

TEST_F(ConfFile, SetRewritesExistingKeysOnly) {
    std::string original = "# comment\n[tarnixer]\nVerifySSL = True\nmemory: 1\n  more\n[other]\nx=1\n";
    write(original);
    EXPECT_FALSE(set_to_conf("tarnixer", "nokey", "v"));
    EXPECT_FALSE(set_to_conf("nosection", "x", "v"));
    // A refused set leaves the file byte for byte as it was, comment and spacing included.
    EXPECT_EQ(testsupport::read_file(settings::conf_file()), original);
    // A successful set writes the whole file out anew: the comment is lost, key names become lower
    // case, ":" becomes " = ", continuation lines start with a tab and a blank line ends each
    // section.
    EXPECT_TRUE(set_to_conf("tarnixer", "verifySSL", false));
    EXPECT_EQ(testsupport::read_file(settings::conf_file()),
              "[tarnixer]\nverifyssl = False\nmemory = 1\n\tmore\n\n[other]\nx = 1\n\n");
    EXPECT_EQ(text_of(get_from_conf_with_default_value("tarnixer", "verifySSL", true)), "<False>");
}

// The two literal rows guard against the pointer-to-bool conversion, which would write "1024" as
// True.
TEST_F(ConfFile, SetWritesTheTextFormOfTheValue) {
    struct Case {
        const char* name;
        std::function<bool()> set;
        std::string line;
    } cases[] = {
        {"literal text", [] { return set_to_conf("tarnixer", "memory", "False"); }, "memory = False"},
        {"literal number text", [] { return set_to_conf("tarnixer", "memory", "1024"); }, "memory = 1024"},
        {"std::string", [] { return set_to_conf("tarnixer", "memory", std::string("")); }, "memory = "},
        {"true", [] { return set_to_conf("tarnixer", "memory", true); }, "memory = True"},
        {"integer", [] { return set_to_conf("tarnixer", "memory", 5); }, "memory = 5"},
        {"long", [] { return set_to_conf("tarnixer", "memory", 268435456L); }, "memory = 268435456"},
        {"float", [] { return set_to_conf("tarnixer", "memory", 1.5); }, "memory = 1.5"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh for each case, because a set succeeds only on an existing key and the
        // previous case changed its value.
        write("[tarnixer]\nmemory = 1\n");
        EXPECT_TRUE(c.set());
        EXPECT_EQ(testsupport::read_file(settings::conf_file()), "[tarnixer]\n" + c.line + "\n\n");
    }
}

TEST(ModuleData, AnalyserResultAndLevelData) {
    EXPECT_EQ(analyser_result().at(1), "需人工分析");
    // These two check just the outer shape of the data; the last line looks up one entry through
    // both levels.
    EXPECT_TRUE(rpm_level_data().is_object());
    EXPECT_TRUE(rpm_level_data_for_repo().is_object());
    EXPECT_EQ(rpm_level_data()["bash"]["bash"], "level0");
}
