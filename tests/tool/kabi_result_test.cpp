// The reader of ksymcheck's result files, over the five outcomes the checker writes.
#include <gtest/gtest.h>

#include "support/expect_error.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/rpm/kabiresult.hpp"

using namespace tool;
using testsupport::TempDir;
using testsupport::write_file;

namespace {
const std::string kSep = "*-----------------------------------------------------------*\n";

Json parse_text(const std::string& text) {
    TempDir dir;
    write_file(dir / "r.txt", text);
    return parse_compat_kabi_data(dir / "r.txt");
}
}  // namespace

TEST(KabiResult, TheFiveOutcomes) {
    struct Case {
        const char* name;
        std::string file;
        std::string record;  // compact JSON text
    } cases[] = {
        {"all incompatible", "compare_restult: -1\n符号都不兼容, 输入模块有误, 请检查模块！\n" + kSep,
         R"({"result": "-1", "not_com_count": 0, "uncontroll_count": 0, "desc": "\u7b26\u53f7\u90fd\u4e0d\u517c\u5bb9, \u8bf7\u68c0\u67e5", "compat_data": []})"},
        {"incompatible",
         "compare_restult: 2\n版本KABI 不 兼容!\n不兼容的符号有2个, 符号名称为：\nnot_com: sym_a\nnot_com: sym_b\n"
         "不在管控范围内的符号有1个, 符号名称为：\nout_inline: sym_c\n" +
             kSep,
         R"({"result": "2", "not_com_count": 2, "uncontroll_count": 1, "desc": "KABI\u4e0d\u517c\u5bb9", "compat_data": [{"name": "sym_a", "type": "2"}, {"name": "sym_b", "type": "2"}, {"name": "sym_c", "type": "1"}]})"},
        {"compatible", "compare_restult: 0\n版本KABI兼容!\n" + kSep,
         R"({"result": "0", "not_com_count": 0, "uncontroll_count": 0, "desc": "KABI\u517c\u5bb9", "compat_data": []})"},
        // Written with a blank before the colon: not recognised, so the result stays the number 0.
        {"all uncontrolled", "compare_restult : -1\n符号都不在管控范围内, 模块有误, 请检查!\n" + kSep,
         R"({"result": 0, "not_com_count": 0, "uncontroll_count": 0, "desc": "\u7b26\u53f7\u90fd\u4e0d\u5728\u7ba1\u63a7\u8303\u56f4\u5185, \u8bf7\u68c0\u67e5", "compat_data": []})"},
        {"partly uncontrolled",
         "compare_restult: 1\n管控范围内的3个符号KABI兼容，                                存在不在管控范围内的2个符号无法判断!\n"
         "管控范围外的符号有2个, 符号名称为：\nout_inline: u1\nout_inline: u2\n" +
             kSep,
         R"({"result": "1", "not_com_count": 0, "uncontroll_count": 2, "desc": "\u5b58\u5728\u4e0d\u5728\u7ba1\u63a7\u8303\u56f4\u5185\u7684\u7b26\u53f7\u65e0\u6cd5\u5224\u65ad", "compat_data": [{"name": "u1", "type": "1"}, {"name": "u2", "type": "1"}]})"},
    };
    for (auto& c : cases) EXPECT_EQ(json_dumps(parse_text(c.file)), c.record) << c.name;
}

TEST(KabiResult, LineRules) {
    // Only the separator: like the all-uncontrolled file.
    Json r = parse_text(kSep);
    EXPECT_EQ(r["result"], 0);
    EXPECT_EQ(r["desc"], "符号都不在管控范围内, 请检查");
    // The later result line wins; "-1" with uncontrolled entries is not the all-incompatible text.
    r = parse_text("compare_restult: 2\ncompare_restult: -1\nout_inline: x\n");
    EXPECT_EQ(r["result"], "-1");
    EXPECT_EQ(r["desc"], "符号都不在管控范围内, 请检查");
    // Blanks and carriage returns around a symbol line go; the value keeps everything after the
    // first ": "; keys must match exactly.
    r = parse_text("  not_com: sym_x \r\nnot_com: a: b\nnot_com:sym_y\nnot_com : sym_z\r\n\n");
    EXPECT_EQ(json_dumps(r["compat_data"]), R"([{"name": "sym_x", "type": "2"}, {"name": "a: b", "type": "2"}])");
    EXPECT_EQ(r["result"], 0);
    // Unknown result codes fall to the uncontrolled description.
    EXPECT_EQ(parse_text("compare_restult: 7\n")["desc"], "符号都不在管控范围内, 请检查");
}

TEST(KabiResult, FilesAndErrors) {
    EXPECT_EQ(kabi_module_result_file(1),
              settings::system_path("/usr/share/orvane-tarnixer/output/1_module_compare.txt"));
    EXPECT_EQ(kabi_sys_result_file(), settings::system_path("/usr/share/orvane-tarnixer/output/sys_comapre.txt"));
    write_file(kabi_sys_result_file(), "compare_restult: 0\n");
    EXPECT_EQ(parse_compat_kabi_data(kabi_sys_result_file())["desc"], "KABI兼容");
    testsupport::expect_error<OSError>([&] { parse_compat_kabi_data(kabi_module_result_file(9)); },
                                       [&](const OSError& e) { EXPECT_EQ(e.err, ENOENT); });
    TempDir dir;
    write_file(dir / "bad.txt", "not_com: \xff\n");
    EXPECT_THROW(parse_compat_kabi_data(dir / "bad.txt"), UnicodeDecodeError);
}
