// YAML check points and placeholder filling.
#include <gtest/gtest.h>

#include "support/expect_error.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/formats/yamlcheck.hpp"

using namespace tool;
using testsupport::TempDir;
using testsupport::write_file;

namespace {
// Checks how YAML check points load and how ${name} placeholders in them are filled. load() writes
// a text to a temporary folder and builds the parser from it. The folder is a local, so the tests
// that use the parser afterwards rely on the constructor having read the whole file. The
// placeholder tests call replace_placeholders directly, on single texts and on whole trees. The
// check point tests look up and fill sections through the parser, and expect bad files to throw
// while it is being built.
YamlParser load(const std::string& text) {
    TempDir dir;
    write_file(dir / "c.yaml", text);
    return YamlParser(dir / "c.yaml");
}
// Wraps the text as a JSON string and reads the result back as one, so a text that turned into a
// number or null by filling would throw here instead of comparing equal.
std::string fill_text(const std::string& text, const Json& vars) {
    return replace_placeholders(Json(text), vars).get<std::string>();
}
}  // namespace

TEST(Placeholders, TextCases) {
    // The value of "ref" is itself a placeholder for a known name, that of "late" one for a name
    // without an entry. They show when a filled value is looked at again.
    Json vars = {{"a", "x"},        {"b", "y"},       {"ref", "${b}"},
                 {"late", "${zz}"}, {"n", 3},         {"f", 1.5},
                 {"t", true},       {"nil", nullptr}, {"list", Json::array({"p", 1})}};
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"every occurrence", "${a} and ${a}", "x and x"},
        {"unknown name stays", "${missing}/${a}", "${missing}/x"},
        {"no closing brace", "${open", "${open"},
        {"extra brace", "${a}}", "x}"},
        {"empty name without key", "${}", "${}"},
        {"line break ends the search", "${a\n}", "${a\n}"},
        {"filled value filled again when b comes later", "${ref} ${b}", "y y"},
        {"filled value stays when its name is not in the text", "${late}", "${zz}"},
        {"nested: the name found is \"${a\"", "${${a}}", "${${a}}"},
        {"blanks in names", "${ a }", "${ a }"},
        {"non-text values", "${n} ${f} ${t} ${nil} ${list}", "3 1.5 True None [\"p\", 1]"},
        {"no placeholders", "plain $a {a}", "plain $a {a}"},
    };
    // In "${ref} ${b}", ref becomes "${b}" and filling b then replaces both places, hence "y y".
    // Non-text values take Python's spelling: True, None, and a list in JSON form.
    for (auto& c : cases) EXPECT_EQ(fill_text(c.in, vars), c.out) << c.name;
    EXPECT_EQ(fill_text("${}", Json{{"", "E"}}), "E");
    // Blanks belong to the name: "${ a }" matches the key " a " here, but not the key "a" in the
    // table above.
    EXPECT_EQ(fill_text("${ a }", Json{{" a ", "sp"}}), "sp");
}

TEST(Placeholders, TreesKeepKeysAndNonTextValues) {
    // "${a}" stands here both as a key and as a value, so a fill that touched keys would show at
    // once.
    Json tree = Json::parse(R"({"${a}": ["${a}", 1, 2.5, true, null, {"k": "v-${a}"}], "n": 0})");
    Json out = replace_placeholders(tree, Json{{"a", "x"}});
    // Comparing the dumped text also pins key order and number types: 1 stays an integer and 2.5 a
    // float.
    EXPECT_EQ(json_dumps(out), R"({"${a}": ["x", 1, 2.5, true, null, {"k": "v-x"}], "n": 0})");
    EXPECT_EQ(tree["${a}"][0], "${a}");  // the argument is not changed
    EXPECT_EQ(replace_placeholders(tree, Json::object()), tree);
}

TEST(YamlCheckPoints, LoadAndFill) {
    YamlParser p = load(
        "service:\n  - Type\n  - ExecStart\n"
        "files:\n  root: ${root}/etc\n  depth: 3\n  keep: yes\n  ratio: 0.5\n  none: ~\n  when: 2024-03-05\n"
        "  quoted: '12'\n  octal: 010\n  hex: 0x1F\n  sci: 1.0e+3\n  bare_e: 1e3\n  inf: -.inf\n");
    const Json* service = p.get_check_point("service");
    // Fatal, because the pointer is dereferenced on the next line.
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(*service, Json::array({"Type", "ExecStart"}));
    EXPECT_EQ(p.get_check_point("missing"), nullptr);
    // A name that is not in the document gives no value at all, even with variables at hand.
    EXPECT_EQ(p.set_check_point("missing", Json{{"root", "/r"}}), std::nullopt);

    // Two fills of one section with different roots: had the first written into the loaded
    // document, no placeholder would be left for the second and it would give "/a/etc" again.
    std::optional<Json> a = p.set_check_point("files", Json{{"root", "/a"}});
    std::optional<Json> b = p.set_check_point("files", Json{{"root", "/b"}});
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)["root"], "/a/etc");
    EXPECT_EQ((*b)["root"], "/b/etc");
    EXPECT_EQ((*p.get_check_point("files"))["root"], "${root}/etc");  // the loaded document stays
    // Scalars resolve as the YAML 1.1 safe loader does.
    EXPECT_EQ(json_dumps(*a),
              R"({"root": "/a/etc", "depth": 3, "keep": true, "ratio": 0.5, "none": null, "when": "2024-03-05", )"
              R"("quoted": "12", "octal": 8, "hex": 31, "sci": 1000.0, "bare_e": "1e3", "inf": -Infinity})");
}

TEST(YamlCheckPoints, DocumentShapes) {
    // Merge keys, duplicate keys (the last wins, in the first position), non-text keys as text.
    YamlParser p = load("base: &b {x: 1, y: 2}\nderived:\n  <<: *b\n  y: 3\n  z: 4\ndup: 1\n1: one\ndup: 2\n");
    // derived takes x from the merged mapping, while its own y: 3 beats the merged 2. dup holds
    // the later value 2 but stays ahead of "1", where it first appeared.
    EXPECT_EQ(json_dumps(p.config),
              R"({"base": {"x": 1, "y": 2}, "derived": {"x": 1, "y": 3, "z": 4}, "dup": 2, "1": "one"})");
    // An empty document has no mapping to look in; nor has a list.
    YamlParser empty = load("# nothing\n");
    EXPECT_TRUE(empty.config.is_null());
    // Loading such a document succeeds; only the lookup fails, with TypeError rather than the null
    // pointer a missing name gives.
    EXPECT_THROW(empty.get_check_point("service"), TypeError);
    EXPECT_THROW(load("- a\n- b\n").set_check_point("service", Json::object()), TypeError);
}

TEST(YamlCheckPoints, LoadFailures) {
    TempDir dir;
    testsupport::expect_error<OSError>([&] { YamlParser p(dir / "missing.yaml"); },
                                       [&](const OSError& e) { EXPECT_EQ(e.err, ENOENT); });
    // In turn: an unclosed list, a second document in the file, a Python object tag and an unknown
    // tag. Each must already fail in load().
    for (const char* bad : {"a: [1, 2\n", "a: 1\n---\nb: 2\n", "obj: !!python/object:os.system x\n", "a: !custom 1\n"})
        EXPECT_THROW(load(bad), YamlError) << bad;
}

TEST(YamlCheckPoints, PackageDataFile) {
    YamlParser p(settings::data_file("sys.yaml"));
    // The data file has to offer "service" as a list; a mapping or a single text there fails the
    // test.
    const Json* service = p.get_check_point("service");
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->is_array());
}
