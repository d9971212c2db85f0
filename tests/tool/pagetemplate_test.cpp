/*
 * Checks how templates with double and triple braces turn JSON values into text, both from a
 * string and from files in a folder. Values are added by name to one set, which the environment
 * then renders. The template's name matters as well as its text, because its ending decides
 * whether double braces escape HTML. The cases compare whole outputs, so spacing, number format
 * and key order count too.
 */
#include "tool/formats/pagetemplate.hpp"

#include <gtest/gtest.h>

#include "support/expect_error.hpp"
#include "support/tempdir.hpp"
#include "tool/exception.hpp"

using tool::Json;
using tool::TemplateEnvironment;
using tool::TemplateValues;

namespace {

// Goes through add() for each pair, so a name listed twice throws just as a direct second add()
// does.
TemplateValues values(std::initializer_list<std::pair<std::string, Json>> items) {
    TemplateValues v;
    for (const auto& [k, j] : items) v.add(k, j);
    return v;
}

}  // namespace

TEST(PageTemplate, EscapingFollowsTheTemplateName) {
    const std::string text = "{{x}}|{{{x}}}|{{&x}}";
    const std::string x = "<a href=\"u\">'&'</a>";
    // Both kinds of quote become numeric references, so a value can stand in an attribute quoted
    // either way.
    const std::string escaped = "&lt;a href=&#34;u&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;";
    struct Case {
        const char* name;
        bool escapes;
    } cases[] = {{"p.html", true}, {"P.HTML", true}, {"feed.xml", true}, {"x.Xml", true},
                 {"p.txt", false}, {"p.htm", false}, {"html", false},    {"p.html.in", false}};
    // Only the end of the name counts, in any letter case and with its dot: "P.HTML" escapes,
    // while "html" and "p.html.in" do not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tool::autoescape_for(c.name), c.escapes);
        std::string out = TemplateEnvironment::render_text(c.name, text, values({{"x", x}}));
        // Only the double-brace form depends on the name; triple braces and the ampersand form
        // give the raw value under every name.
        EXPECT_EQ(out, (c.escapes ? escaped : x) + "|" + x + "|" + x);
    }
}

TEST(PageTemplate, PlainDataAsTemplateValues) {
    Json doc = Json::parse(R"({"n": 2, "f": 1.0, "big": 1e16, "t": true, "no": false, "none": null,
        "empty": [], "rows": [{"name": "a", "v": 1}, {"name": "b", "v": 2.5}], "m": {"k": "deep"}})");
    TemplateValues v;
    // Each top-level key becomes a value of its own, so the texts say n or rows directly and reach
    // deeper with a dot, as in m.k.
    for (auto it = doc.begin(); it != doc.end(); ++it) v.add(it.key(), it.value());
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"{{n}} {{f}} {{big}}", "2 1.0 1e+16"},
        {"[{{t}}{{no}}{{none}}{{missing}}]", "[]"},
        {"{{#t}}yes{{/t}}{{#no}}no{{/no}}{{^none}}none{{/none}}{{^empty}}empty{{/empty}}", "yesnoneempty"},
        {"{{#rows}}{{name}}={{v}};{{/rows}}", "a=1;b=2.5;"},
        {"{{m.k}} {{#m}}{{k}}{{/m}}", "deep deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TemplateEnvironment::render_text("t.html", c.text, v), c.want);
    }
}

TEST(PageTemplate, JsonFilterGivesScriptSafeOriginalValues) {
    Json rows = Json::parse(R"([{"name": "</script><b>", "n": 2, "s": "2"}, {"name": "o'k&", "x": null}])");
    // A value named json stands beside the filter of that name: after the bar the word is the
    // filter, elsewhere the value.
    TemplateValues v = values({{"rows", rows}, {"json", "plain value named json"}});
    std::string out = TemplateEnvironment::render_text(
        "p.html", "<script>var r = {{{rows|json}}};{{#rows}} f({{{ . | json }}});{{/rows}}</script>{{json}}", v);
    // The filter works on the original JSON, so the number 2 and the string "2" stay distinct and
    // null is kept, though a plain tag prints nothing for null.
    EXPECT_EQ(out, R"(<script>var r = [{"name": "\u003c/script\u003e\u003cb\u003e", "n": 2, "s": "2"}, )"
                   R"({"name": "o\u0027k\u0026", "x": null}]; f({"name": "\u003c/script\u003e\u003cb\u003e", )"
                   R"("n": 2, "s": "2"}); f({"name": "o\u0027k\u0026", "x": null});</script>plain value named json)");
    // The template's own closing tag is followed by plain text, so this sequence could come only
    // from the data.
    EXPECT_EQ(out.find("</script><"), std::string::npos);
    // Escaped as well, for an attribute value.
    EXPECT_EQ(TemplateEnvironment::render_text("p.html", "<i data-n='{{json|json}}'>", v),
              "<i data-n='&#34;plain value named json&#34;'>");
}

TEST(PageTemplate, Failures) {
    TemplateValues v = values({{"x", 1}});
    // x exists, so the unknown filter name alone causes the error.
    EXPECT_THROW(TemplateEnvironment::render_text("p.html", "{{{x|tojson}}}", v), tool::TemplateError);
    // A missing name prints nothing in a plain tag but is an error once it is given to the filter.
    EXPECT_THROW(TemplateEnvironment::render_text("p.html", "{{{y|json}}}", v), tool::TemplateError);
    EXPECT_THROW(TemplateEnvironment::render_text("p.html", "{{#x}}unclosed", v), tool::TemplateError);
    EXPECT_THROW(TemplateEnvironment::render_text("p.html", "{{> part}}", v), tool::TemplateError);
    try {
        v.add("x", 2);
        FAIL() << "no error";
    } catch (const tool::TypeError& e) {
        EXPECT_STREQ(e.what(), "render() got multiple values for keyword argument 'x'");
    }
    // The refused add() leaves the set at one item.
    EXPECT_EQ(v.items().size(), 1u);
}

TEST(PageTemplate, LoaderReadsTheDirectoryAnew) {
    testsupport::TempDir t;
    testsupport::write_file(t / "tpl/page.html", "<p>{{x}}</p>\n");
    testsupport::write_file(t / "tpl/sub/inner.txt", "{{x}}");
    // This file exists, so "../outside.html" below is refused for its path and not for want of a
    // file.
    testsupport::write_file(t / "outside.html", "secret");
    testsupport::write_file(t / "tpl/bad.html", "\xff\xfe");
    TemplateEnvironment env(t / "tpl");
    TemplateValues v = values({{"x", "<ü>"}});
    EXPECT_EQ(env.render("page.html", v), "<p>&lt;ü&gt;</p>\n");
    // Empty and single-dot segments are accepted, and the .txt ending leaves the value unescaped.
    EXPECT_EQ(env.render("sub//./inner.txt", v), "<ü>");
    testsupport::write_file(t / "tpl/page.html", "changed {{x}}");
    EXPECT_EQ(env.render("page.html", v), "changed &lt;ü&gt;");

    // A double-dot segment is refused even where it leads back into the folder, as
    // "sub/../page.html" does; a folder's name counts as not found too.
    for (const char* name : {"missing.html", "../outside.html", "sub/../page.html", "", "sub"}) {
        SCOPED_TRACE(name);
        testsupport::expect_error<tool::TemplateNotFound>([&] { env.render(name, v); }, name);
    }
    EXPECT_THROW(env.render("bad.html", v), tool::UnicodeDecodeError);
}

// Templates are parsed once per thread and rendered again: each render sees only its own values,
// and a render that failed leaves the next one of the same text whole.
TEST(PageTemplate, RenderingAgainGivesEachRenderItsOwnPage) {
    const std::string text = "{{#rows}}<{{name}}>\n{{/rows}}{{^rows}}none\n{{/rows}}{{{y|json}}}";
    // Only the missing y makes this fail: the same text renders below once y is given.
    EXPECT_THROW(TemplateEnvironment::render_text("p.html", text, values({{"rows", Json::array()}})),
                 tool::TemplateError);
    struct Case {
        Json rows;
        const char* want;
    } cases[] = {
        {Json::parse(R"([{"name": "a"}, {"name": "b&"}])"), "<a>\n<b&amp;>\n7"},
        {Json::array(), "none\n7"},
        {Json::parse(R"([{"name": "c"}])"), "<c>\n7"},
    };
    // The row counts go 2, 0, 1 and then 2 again, so rows or the "none" branch left from the
    // render before would change the output.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases)
            EXPECT_EQ(TemplateEnvironment::render_text("p.html", text, values({{"rows", c.rows}, {"y", 7}})), c.want)
                << c.rows.dump();
}
