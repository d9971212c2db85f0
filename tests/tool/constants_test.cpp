/*
 * Pins the string constants and lookup tables of the comparison code. Literal values are compared
 * with spelled-out text, the tables are checked against one another for gaps and duplicates, and
 * the three-character compatibility codes are checked against a verdict worked out here without
 * the tables. A changed literal, a missing row or a code placed in the wrong class fails a test.
 */
#include "tool/constants.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tool/rpm/leveldata.hpp"

namespace {

// The expected texts are written out because several differ from what the constant's name
// suggests: CMP_RESULT_DIFF is "chg", CMP_RESULT_LESS is "del" and CMP_RESULT_MORE is "add".
TEST(Constants, LiteralsThatReadersKeyOn) {
    struct Row {
        const char* name;
        std::string_view value;
        std::string_view expected;
    };
    const Row rows[] = {
        {"repository", tool::CMP_TYPE_REPOSITORY, "repository"},
        {"rpm", tool::CMP_TYPE_RPM, "rpm"},
        {"cmds", tool::CMP_TYPE_RPM_CMDS, "rpm cmds"},
        {"config", tool::CMP_TYPE_RPM_CONFIG, "rpm config"},
        {"services", tool::CMP_TYPE_RPM_SERVICES, "rpm services"},
        {"static", tool::CMP_TYPE_RPM_STATIC, "rpm static"},
        {"java", tool::CMP_TYPE_JAVA_ABI, "java abi"},
        {"abi", tool::CMP_TYPE_RPM_ABI, "elf abi"},
        {"abi ret", tool::CMP_TYPE_RPM_ABI_RET, "ret elf"},
        {"requires", tool::CMP_TYPE_RPM_REQUIRES, "rpm requires"},
        {"provides", tool::CMP_TYPE_RPM_PROVIDES, "rpm provides"},
        {"base requires", tool::CMP_TYPE_PKGCORE_REQUIRES_RET, "ret base requires"},
        {"other requires", tool::CMP_TYPE_RPM_OTHER_REQUIRES_RET, "ret other requires"},
        {"same", tool::CMP_RESULT_SAME, "same"},
        {"diff", tool::CMP_RESULT_DIFF, "chg"},
        {"less", tool::CMP_RESULT_LESS, "del"},
        {"more", tool::CMP_RESULT_MORE, "add"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.value, row.expected) << row.name;
}

TEST(Constants, VerdictAndCountKeys) {
    // This list serves twice: its pairs are the expected verdict labels, and its keys drive the
    // lookups in the count table further down.
    const std::vector<std::pair<std::string_view, std::string_view>> ret = {
        {tool::CMP_TYPE_RPM_CMDS, "ret cmds"},         {tool::CMP_TYPE_RPM_CONFIG, "ret config"},
        {tool::CMP_TYPE_RPM_SERVICES, "ret services"}, {tool::CMP_TYPE_RPM_ABI, "ret elf"},
        {tool::CMP_TYPE_RPM_STATIC, "ret static"},     {tool::CMP_TYPE_JAVA_ABI, "ret java"},
    };
    for (auto [key, value] : ret) EXPECT_EQ(tool::CMP_TYPE_RPM_RET.get(key), std::string(value)) << key;
    EXPECT_EQ(tool::CMP_TYPE_RPM_RET.get(tool::CMP_TYPE_RPM_ABI), std::string(tool::CMP_TYPE_RPM_ABI_RET));
    EXPECT_EQ(tool::CMP_TYPE_RPM_RET.get(tool::CMP_TYPE_JAVA_ABI), std::string(tool::CMP_TYPE_JAVA_ABI_RET));
    EXPECT_EQ(tool::CMP_TYPE_RPM_COUNT.get(tool::CMP_TYPE_JAVA_ABI), std::string(tool::CMP_TYPE_JAVA_ABI_COUNT));

    // Starts with the three verdict labels that have no row in the table. With the six from the
    // table the set reaches nine only if no two labels are equal.
    std::set<std::string_view> ret_values{"ret header", tool::CMP_TYPE_PKGCORE_REQUIRES_RET,
                                          tool::CMP_TYPE_RPM_OTHER_REQUIRES_RET};
    for (const auto& row : tool::CMP_TYPE_RPM_RET) ret_values.insert(row.value);
    EXPECT_EQ(ret_values.size(), 9u);

    // The same check for the count labels: two from outside the table and six from it give eight
    // if they are distinct.
    std::set<std::string_view> count_values{tool::CMP_TYPE_RPM_REQUIRES_COUNT, tool::CMP_TYPE_RPM_PROVIDES_COUNT};
    for (auto [key, value] : ret) {
        auto count = tool::CMP_TYPE_RPM_COUNT.find(key);
        // Stops the test before an empty result is dereferenced on the next line.
        ASSERT_TRUE(count) << key;
        count_values.insert(*count);
    }
    EXPECT_EQ(tool::CMP_TYPE_RPM_COUNT.size(), 6u);
    EXPECT_EQ(count_values.size(), 8u);

    // Unmapped keys give nothing rather than an error.
    EXPECT_FALSE(tool::CMP_TYPE_RPM_RET.get("rpm lib"));
    EXPECT_FALSE(tool::CMP_TYPE_RPM_COUNT.get(""));
}

TEST(Constants, GradeCollectionsAndVersionKinds) {
    // A set drops duplicates, so a size of four proves that the grades differ from one another.
    // The version kinds below are checked the same way.
    std::set<std::string_view> grades{tool::CMP_RESULT_SAME, tool::CMP_RESULT_DIFF, tool::CMP_RESULT_LESS,
                                      tool::CMP_RESULT_MORE};
    EXPECT_EQ(grades.size(), 4u);
    EXPECT_TRUE(tool::CMP_SAME_FILES.contains(tool::CMP_RESULT_SAME));
    EXPECT_FALSE(tool::CMP_SAME_FILES.contains(tool::CMP_RESULT_LESS));
    EXPECT_FALSE(tool::CMP_SAME_FILES.contains(tool::CMP_RESULT_MORE));
    EXPECT_FALSE(tool::CMP_SAME_FILES.contains(tool::CMP_RESULT_DIFF));
    EXPECT_TRUE(tool::CMP_DIFF_RESULT.contains(tool::CMP_RESULT_DIFF));
    EXPECT_FALSE(tool::CMP_DIFF_RESULT.contains(tool::CMP_RESULT_SAME));

    std::set<std::string_view> kinds{tool::VERSION_DEl, tool::VERSION_ADD, tool::VERSION_UP, tool::VERSION_DOWN,
                                     tool::VERSION_SAME};
    EXPECT_EQ(kinds.size(), 5u);
    EXPECT_NE(std::string_view(tool::CMP_TYPE_REPOSITORY), std::string_view(tool::CMP_TYPE_RPM));
}

// The verdict of a code, derived independently of the tables: the worst of its characters.
int code_verdict(const std::string& code) {
    // Handled first because the middle character is read as a digit below, and 'X' - '0' would
    // give 40.
    if (code == "XXX") return 1;
    int worst = -1;
    if (code[0] != 'X') worst = std::max(worst, code[0] - '0');
    worst = std::max(worst, code[1] - '0');
    // The last character has four grades for three verdicts: 1 and 2 both mean verdict 1, and 3
    // means verdict 2. So "012" gives max(0, 1, 1) = 1, and "003" gives max(0, 0, 2) = 2.
    const int abi[] = {0, 1, 1, 2};
    if (code[2] != 'X') worst = std::max(worst, abi[code[2] - '0']);
    return worst;
}

TEST(Constants, EveryCompatibilityCodeHasOneClassAndADescription) {
    std::vector<std::string> codes{"XXX"};
    for (char f : std::string("012X"))
        for (char d : std::string("012"))
            for (char a : std::string("0123X")) codes.push_back(std::string{f, d, a});
    // Four first characters, three middle ones and five last ones make 60 codes, and "XXX" is the
    // 61st.
    ASSERT_EQ(codes.size(), 61u);

    std::set<std::string_view> descriptions;
    for (const std::string& code : codes) {
        const int in_pass = tool::pass_code.contains(code), in_analyser = tool::analyser_code.contains(code),
                  in_error = tool::error_code.contains(code);
        // The three flags are 0 or 1, so a sum of 1 means that the code sits in exactly one class.
        EXPECT_EQ(in_pass + in_analyser + in_error, 1) << code;
        const int expected = code_verdict(code);
        // Turns the class back into a number, pass 0, analyser 1 and error 2, to compare it with
        // the computed verdict.
        EXPECT_EQ(in_pass ? 0 : in_analyser ? 1 : 2, expected) << code;
        auto desc = tool::tranfer_compatibility_dict.find(code);
        ASSERT_TRUE(desc) << code;
        EXPECT_FALSE(desc->empty()) << code;
        descriptions.insert(*desc);
    }
    // As many distinct descriptions as codes: no two codes share a text.
    EXPECT_EQ(descriptions.size(), 61u);
    // Nothing beyond the 61 codes.
    EXPECT_EQ(tool::tranfer_compatibility_dict.size(), 61u);
    // Every code was found in one class, so a total of 61 leaves no room for a stray entry.
    EXPECT_EQ(tool::pass_code.size() + tool::analyser_code.size() + tool::error_code.size(), 61u);
    EXPECT_EQ(*tool::tranfer_compatibility_dict.find("012"),
              "文件兼容，依赖有变更需分析，ABI有变更需分析(0-2级软件包)");
    // An X in the middle occurs only in "XXX", so this is not a code.
    EXPECT_FALSE(tool::tranfer_compatibility_dict.get("0X0"));
}

TEST(Constants, RetDescAreTheVerdictTexts) {
    // Both are indexed by verdict, 0 to 2, and must agree since the text can be taken from either.
    for (int verdict = 0; verdict < 3; ++verdict)
        EXPECT_EQ(tool::RET_DESC[verdict], tool::analyser_result().at(verdict)) << verdict;
}

}  // namespace
