/*
 * Checks the script and HTML snippets built into the report code, first as text and then at work
 * in a browser. The text tests compare each snippet with its source file and look for labels and
 * markup the kernel module page must keep. The browser tests share a fixture that expands
 * placeholders in the page templates into a temporary folder, then hands that folder to a check
 * module through the browser harness.
 */
#include "result/report/scriptbits.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/browser/browser_check.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"

namespace {

using result::report::scriptbit;
using result::report::scriptbits;

// Names that start with a dot are left out, which also drops "." and "..". A folder that can't be
// opened gives an empty list, the same as an empty one.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* entry = readdir(d))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(d);
    return names;
}

TEST(Scriptbits, NineTextsCompiledInUnchanged) {
    // The order counts: entry i is compared with scriptbits()[i], so a new snippet needs its row
    // at the same position.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"ele_and_backtop_common_js", "ele_and_backtop_common.js"},
        {"anchor_common_js", "anchor_common.js"},
        {"switchrpm_and_abi_common_js", "switchrpm_and_abi_common.js"},
        {"repo_js", "repo.js"},
        {"repo_file_and_rpm", "repo_file_and_rpm.js"},
        {"env_js", "env.js"},
        {"module_js", "module.js"},
        {"table_pagination_common_js", "table_pagination_common.js"},
        {"module_html", "module.html"},
    };
    // Fatal on purpose, because the loop indexes scriptbits() by positions taken from files.
    ASSERT_EQ(scriptbits().size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].first);
        EXPECT_EQ(scriptbits()[i].name, files[i].first);
        const std::string text = testsupport::read_file(std::string(SCRIPTBITS_SCRIPTS) + "/" + files[i].second);
        EXPECT_EQ(scriptbits()[i].text, text);
        EXPECT_EQ(scriptbit(files[i].first), std::optional<std::string_view>(text));
        // Templates place the scripts inline: a closing tag inside would end the script early.
        EXPECT_EQ(text.find("</script"), std::string::npos);
    }
    EXPECT_EQ(scriptbit("module_css"), std::nullopt);
}

TEST(Scriptbits, KernelModulePageLabels) {
    // The raw strings use the delimiter x because labels such as onkeyup="searchPkg()" contain a
    // parenthesis followed by a quote, which would end a plain raw string. Labels written as
    // >text< match only when the text fills the space between two tags.
    const std::string_view html = result::report::module_html;
    // clang-format off
    for (const char* label : {
             R"x(class="content-item kabi-wrapper active")x", ">KABI兼容性：<", ">不兼容接口数量：<",
             ">非管控范围内接口数量：<", R"x(class="summary-wrappers kabi-compatible-result card-box")x",
             R"x(class="second-title">接口详情列表<)x", R"x(placeholder="按接口名称进行搜索")x",
             R"x(onkeyup="searchPkg()")x", R"x(id="select-filter" class="filter-pointer">接口类型<)x",
             R"x(fill="#1890ff")x", R"x(width="14" height="14")x", R"x(value="2">不兼容<)x",
             R"x(value="1">非管控内<)x", R"x(class="check-confirm">筛选<)x", R"x(class="check-reset">重置<)x",
             R"x(class="container list")x", R"x(id="pid" onchange="gradeChange()")x",
             R"x(value="8">8条/页<)x", R"x(value="20">20条/页<)x", R"x(value="50">50条/页<)x",
             R"x(class="goto goup">&laquo;<)x", R"x(class="goto godown">&raquo;<)x",
             R"x(class="num")x", R"x(class="go">跳转<)x", R"x(class="page-list")x", R"x(class="total")x"})
        // clang-format on
        EXPECT_NE(html.find(label), std::string_view::npos) << label;
    EXPECT_NE(result::report::module_js.find(R"x(["Q20SP3", "Q20SP3(2403)", "Q21"])x"), std::string_view::npos);
    EXPECT_NE(result::report::table_pagination_common_js.find("请输入值！"), std::string_view::npos);
}

/// The fixture pages with every "@@name@@" replaced by that snippet, in a fresh folder.
class ScriptbitsBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& name : list_dir(SCRIPTBITS_PAGES)) {
            std::string text = testsupport::read_file(std::string(SCRIPTBITS_PAGES) + "/" + name);
            for (const auto& bit : scriptbits())
                text = tool::py_replace(text, "@@" + std::string(bit.name) + "@@", bit.text);
            // Any "@@" left after the replacements, such as a placeholder whose name no snippet
            // has, stops the setup, and gtest then skips the test body.
            ASSERT_EQ(text.find("@@"), std::string::npos) << name;
            testsupport::write_file(pages_ / name, text);
        }
    }

    // checks is a file name inside SCRIPTBITS_CHECKS; the pages must already have been written by
    // SetUp.
    void run(const std::string& checks) {
        testsupport::BrowserOptions options;
        options.pages_dir = pages_.path();
        testsupport::expect_all_passed(testsupport::run_browser_checks(std::string(SCRIPTBITS_CHECKS) + "/" + checks,
                                                                       options));
    }

    // gtest builds a new fixture object for each test, so no pages carry over from one test to the
    // next.
    testsupport::TempDir pages_{"pages"};
};

TEST_F(ScriptbitsBrowser, BackToTopAnchorsTabsExpandersAndFunctionFilters) { run("common.mjs"); }

TEST_F(ScriptbitsBrowser, FourKindFiltersAndFileExpanders) { run("repo.mjs"); }

TEST_F(ScriptbitsBrowser, KernelModuleKabiPage) { run("module.mjs"); }

}  // namespace
