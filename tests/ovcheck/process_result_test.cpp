// The overall verdict, the grades and the summary texts of application check records.
#include <gtest/gtest.h>

#include "dbtest.hpp"
#include "ovcheck/app_check/process_result/recommand.hpp"
#include "ovcheck/app_check/process_result/tips.hpp"
#include "ovcheck/app_check/process_result/verdictcode.hpp"

using ovcheck::CheckState;
using ovcheck::Recommand;
using ovcheck::TipsEnum;
using tool::Json;

namespace {

// A record with library groups of the given results.
Json record(const std::string& path, std::vector<int> groups, int func, bool rpath) {
    // One group is made per number, and an empty list gives a record with no groups. The key order
    // counts too: has_rpath comes last, which the grade test relies on when it looks at the keys
    // added after it.
    Json list = Json::array();
    for (int r : groups) list.push_back(Json{{"pkg_name", "p"}, {"infos", Json::array()}, {"result", r}});
    return Json{{"app_path", path},
                {"interface_num", 0},
                {"func_deps_result", func},
                {"pkg_deps_list", list},
                {"func_deps_list", Json::array()},
                {"provides", Json::array()},
                {"requires", Json::array()},
                {"has_rpath", rpath}};
}

}  // namespace

TEST(CheckState, VerdictTable) {
    // State 1 means compatible and 0 incompatible. A single failing group or function result in
    // one record decides the whole list, and an empty list counts as compatible. The has_rpath
    // flag has no effect here, unlike in the grades further down.
    struct Case {
        const char* name;
        Json data;
        int state;
    } cases[] = {
        {"no records", Json::array(), 1},
        {"empty groups, functions fine", Json::array({record("/a", {}, 1, false)}), 1},
        {"rpath alone stays compatible", Json::array({record("/a", {1}, 1, true)}), 1},
        {"function failure", Json::array({record("/a", {1, 1}, 0, false)}), 0},
        {"library failure", Json::array({record("/a", {1, 0}, 1, false)}), 0},
        {"one of many",
         Json::array({record("/a", {1}, 1, false), record("/b", {0}, 1, false), record("/c", {}, 1, false)}), 0},
        {"several incompatible", Json::array({record("/a", {0}, 0, false), record("/b", {0}, 1, false)}), 0},
        {"true counts as 1, not 0",
         Json::array({Json{{"pkg_deps_list", {{{"result", true}}}}, {"func_deps_result", 1}}}), 1},
        {"false equals 0", Json::array({Json{{"pkg_deps_list", {{{"result", false}}}}, {"func_deps_result", 1}}}), 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects -2, so a state that was never assigned can't pass by chance.
        int state = -2;
        auto log = dbtest::logged([&] { state = CheckState::check(c.data); });
        EXPECT_EQ(state, c.state);
        // Exactly one opening line and one verdict line, however many records fail.
        std::vector<std::string> want{"INFO 检查评估结果",
                                      c.state ? "INFO 评估结果为兼容！！！" : "WARNING 评估结果为不兼容！！！"};
        EXPECT_EQ(log, want);
    }
}

TEST(CheckState, MalformedRecordsFailAfterTheOpeningLine) {
    struct Case {
        const char* name;
        Json data;
    } cases[] = {
        {"no pkg_deps_list", Json::array({Json{{"func_deps_result", 1}}})},
        {"no func_deps_result", Json::array({Json{{"pkg_deps_list", Json::array()}}})},
        {"group without result", Json::array({record("/a", {1}, 1, false)})},
        {"malformed after an incompatible record",
         Json::array({record("/a", {0}, 0, false), Json{{"func_deps_result", 1}}})},
    };
    // This case is finished after the table because record() gives each group a result. The added
    // group comes second, behind a good one, so the check must read past the first to find the
    // missing key.
    cases[2].data[0]["pkg_deps_list"].push_back(Json{{"pkg_name", "q"}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        // The exception is caught inside the logged callback, so logged returns normally with the
        // lines written before the failure.
        log = dbtest::logged([&] { EXPECT_THROW(CheckState::check(c.data), tool::KeyError); });
        // No verdict line may follow, not even in the last case, where the first record is already
        // incompatible: later records are still read before a verdict is given.
        EXPECT_EQ(log, std::vector<std::string>{"INFO 检查评估结果"});
    }
}

TEST(CheckState, ElemChkReadsEverySubItem) {
    CheckState s;
    // The first item already matches, yet the call must throw for the second, which has no
    // "result": a match doesn't end the scan.
    Json elem{{"l", {{{"result", 0}}, {{"other", 1}}}}};
    EXPECT_THROW(s._elem_chk(elem, "l", "result", 0), tool::KeyError);
    EXPECT_FALSE(s._elem_chk(Json{{"l", Json::array()}}, "l", "result", 0));
    // A match in the second place counts as well. Below, the text "0" doesn't equal the number 0,
    // and a missing list throws where an empty one simply gives false.
    EXPECT_TRUE(s._elem_chk(Json{{"l", {{{"result", 1}}, {{"result", 0}}}}}, "l", "result", 0));
    EXPECT_FALSE(s._elem_chk(Json{{"l", {{{"result", "0"}}}}}, "l", "result", 0));
    EXPECT_THROW(s._elem_chk(Json::object(), "l", "result", 0), tool::KeyError);
}

TEST(TipsEnum, Members) {
    struct Row {
        TipsEnum tip;
        int code;
        const char* message;
        const char* suggestion;
    } rows[] = {
        {TipsEnum::APP_COMPAT_RUN, 3001, "可兼容运行", "无"},
        {TipsEnum::APP_COMPAT_INSTALL, 3002, "可兼容安装",
         "程序中存在不兼容的外部接口\uFF0C程序存在崩溃的风险\uFF0C建议适配程序依赖或者在目标系统重编"},
        {TipsEnum::APP_COMPAT_WAIT, 3003, "待适配",
         "程序依赖的动态库缺失或找不到\uFF0C建议适配相关动态库\uFF0C同时保证接口满足依赖"},
        {TipsEnum::APP_COMPAT_WAIT_2, 3004, "待适配", "程序中绑定RUNPATH或RPATH\uFF0C无法正确分析兼容性"},
    };
    // The loop below indexes the members directly, so a wrong size has to end the test before it.
    ASSERT_EQ(TipsEnum::members().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(rows[i].code);
        EXPECT_EQ(TipsEnum::members()[i], rows[i].tip);
        EXPECT_EQ(rows[i].tip.code(), rows[i].code);
        EXPECT_EQ(rows[i].tip.message(), rows[i].message);
        EXPECT_EQ(rows[i].tip.suggestion(), rows[i].suggestion);
    }
    // Both members carry the same message, so equality can't rest on the message text.
    EXPECT_FALSE(TipsEnum(TipsEnum::APP_COMPAT_WAIT) == TipsEnum(TipsEnum::APP_COMPAT_WAIT_2));
}

TEST(Recommand, GradeTable) {
    // The rows fix the precedence: has_rpath first, then a library failure, then a function
    // failure. Thus groups {1, 0} with function result 0 give APP_COMPAT_WAIT, not
    // APP_COMPAT_INSTALL.
    struct Case {
        const char* name;
        Json record;
        TipsEnum tip;
    } cases[] = {
        {"rpath wins over both failures", record("/x/a", {0}, 0, true), TipsEnum::APP_COMPAT_WAIT_2},
        {"library and function failure", record("/x/a", {1, 0}, 0, false), TipsEnum::APP_COMPAT_WAIT},
        {"library failure", record("/x/a", {0}, 1, false), TipsEnum::APP_COMPAT_WAIT},
        {"function failure only", record("/x/a", {1}, 0, false), TipsEnum::APP_COMPAT_INSTALL},
        {"all fine", record("/x/a", {1}, 1, false), TipsEnum::APP_COMPAT_RUN},
        {"no groups", record("/x/a", {}, 1, false), TipsEnum::APP_COMPAT_RUN},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // grade writes into the array it is given, so each case works on an array of its own and
        // the table stays unchanged.
        Json data = Json::array({c.record});
        data[0]["message"] = "old";  // overwritten in place
        std::vector<std::string> texts;
        auto log = dbtest::logged([&] { texts = Recommand::grade(data); });
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(data[0]["message"], c.tip.message());
        EXPECT_EQ(data[0]["recommand"], c.tip.suggestion());
        ASSERT_EQ(texts.size(), 1u);
        // The path "/x/a" is shortened to "a" in the text, while the record keeps its full
        // app_path.
        EXPECT_EQ(texts[0], "应用软件: a\n分析结论: " + c.tip.message() + "\n操作建议: " + c.tip.suggestion() + "\n");
    }
    // Graded keys follow "has_rpath" on a fresh record.
    Json data = Json::array({record("/x/a", {1}, 1, false)});
    Recommand::grade(data);
    EXPECT_EQ(tool::json_dumps(data[0]).substr(tool::json_dumps(data[0]).find("\"has_rpath\"")),
              R"("has_rpath": false, "message": "\u53ef\u517c\u5bb9\u8fd0\u884c", "recommand": "\u65e0"})");
}

TEST(Recommand, OneSummaryPerNameAtItsFirstPlace) {
    // Two of the three paths end in "app", so three records give two summaries. The second "app"
    // fails on its library and replaces the text of the first, but its place ahead of "b" stays.
    Json data = Json::array({record("/one/app", {1}, 1, false), record("/b", {1}, 1, false),
                             record("/two/app", {0}, 1, false)});
    auto texts = Recommand::grade(data);
    // Both "app" records keep their own grade; the summary holds the later grade at the first place.
    EXPECT_EQ(data[0]["message"], "可兼容运行");
    EXPECT_EQ(data[2]["message"], "待适配");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0].starts_with("应用软件: app\n分析结论: 待适配\n")) << texts[0];
    EXPECT_TRUE(texts[1].starts_with("应用软件: b\n")) << texts[1];

    Json none = Json::array();
    // An empty list gives no summaries and stays an empty array rather than turning null.
    EXPECT_TRUE(Recommand::grade(none).empty());
    EXPECT_EQ(none, Json::array());
}

TEST(Recommand, MissingInputsFailAndEarlierGradesStay) {
    struct Case {
        const char* name;
        const char* drop;
    } cases[] = {{"has_rpath", "has_rpath"},
                 {"pkg_deps_list even with rpath", "pkg_deps_list"},
                 {"func_deps_result", "func_deps_result"},
                 {"app_path", "app_path"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second record has has_rpath set, which alone would decide its grade, yet the group
        // list and the function result must still be present.
        Json data = Json::array({record("/a", {1}, 1, false), record("/b", {1}, 1, true)});
        data[1].erase(c.drop);
        EXPECT_THROW(Recommand::grade(data), tool::KeyError);
        EXPECT_EQ(data[0]["message"], "可兼容运行");
        // No message is left on the failing record even when only app_path is missing, so the
        // inputs are read before the first key is written.
        EXPECT_FALSE(data[1].contains("message"));
    }
}

TEST(Recommand, ApplicationNames) {
    // The name is whatever follows the last slash: a path without one is kept whole, and a
    // trailing slash gives the empty text. Package suffixes aren't stripped.
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {{"/opt/app/bin/tool", "tool"},
                 {"tool", "tool"},
                 {"/opt/app/", ""},
                 {"", ""},
                 {"/pkgs/foo-1.0-1.x86_64.rpm", "foo-1.0-1.x86_64.rpm"},
                 {"/应用/程序", "程序"}};
    for (auto& c : cases) EXPECT_EQ(ovcheck::app_name(c.path), c.name) << c.path;
}
