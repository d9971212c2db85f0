/*
 * Checks the type analysis and the change texts of the header comparison on hand-built tables,
 * without packages or parsing. Small builders make structure and enumeration nodes, and Exec holds
 * an executor whose typedef tables are filled directly. The tests follow the data upwards: type
 * text from tokens, typedef resolution, the differences of one type pair, their spread through
 * nested members, and the function and variable records. Expected values are mostly whole JSON
 * strings or line lists, so wording, blanks and order all count. Rendering a change description
 * leaves a mark in the executor, so the order of those calls matters within a test.
 */
#include <gtest/gtest.h>

#include "executor/hdrdiff.hpp"
#include "hdrdiff_support.hpp"
#include "tool/base/pyjson.hpp"

using namespace executor;

namespace {

using Tokens = std::vector<std::string>;

// Builds a field with defaults for the common case of a 4-byte base type at offset 0. The argument
// order differs from FieldNodeData, which takes offset and size before the two types. Passing
// "false" for is_base marks a type that is to be resolved through the typedef tables.
FieldNodeData member(const std::string& name, const std::string& d_type, const std::string& base_type,
                     long long offset = 0, long long size = 4, const std::string& is_base = "true") {
    return FieldNodeData(name, offset, size, d_type, base_type, is_base);
}

// The arguments after the fields are the same for every structure, so a reported difference can
// only come from the fields.
TypeNode structure(std::vector<FieldNodeData> fields) { return StructNodeData(std::move(fields), 8, 4, "a.h:1"); }

TypeNode enumeration(const std::vector<std::pair<std::string, long long>>& values, const std::string& location) {
    OrderedMap<MemNodeData> mems;
    // Members keep the order of the list, which is also the order in which changed members are
    // reported.
    for (const auto& [n, v] : values) mems.set(n, MemNodeData("int", v));
    return EnumNodeData(mems, 4, location);
}

/// An executor without packages whose typedef tables are given.
struct Exec {
    ApiCompareExecutor ex{nullptr, nullptr};
    explicit Exec(OrderedMap<BaseNodeData> origin = {}, OrderedMap<BaseNodeData> target = {}) {
        // Both sides are entered even when empty, because resolving a name on a side without a
        // table throws KeyError.
        ex.typedef_data.set("origin", std::move(origin));
        ex.typedef_data.set("target", std::move(target));
    }
};

// The fixed name "T" is the type name that shows up in the expected messages.
std::string item_json(const ApiCompareExecutor& ex, const TypeNode& o, const TypeNode& t) {
    return tool::json_dumps(ex._analyse_type_change_item("T", o, t).to_json());
}

}  // namespace

// type_from_tokens ends in one of three ways: a rebuilt type, nothing when libclang's spelling is
// kept, or an exception. The table covers all three, so each case tells which way its tokens go.
TEST(TypeText, TokenPath) {
    struct Case {
        const char* name;
        Tokens tokens;
        // compare_t is "ret" for a function result and "arg" for a parameter; the same tokens can
        // give different types for the two, as the EXPORT_API cases show.
        std::string decl, spelling, compare_t;
        std::optional<TypeResult> want;  // nothing: libclang's spelling stands
        bool fails = false;
    };
    // The tokens before the declared name form the type: FOO_T * p gives "FOO_T *" with base
    // "FOO_T". The cut is made at the last occurrence of the name, so p_t * p = p keeps "p_t * p
    // =". Two neighbouring stars are joined, which turns three of them into "** *". The word enum
    // is taken out as plain text, so my_enum_t has the base "my__t" while the declared text keeps
    // its spelling.
    const std::vector<Case> cases = {
        {"extern goes to libclang", {"extern", "FOO_T", "*", "p"}, "p", "int *", "arg", std::nullopt},
        {"unknown type rebuilt", {"FOO_T", "*", "p"}, "p", "int *", "arg", TypeResult{1, "FOO_T *", "FOO_T", "false"}},
        {"upper-case macro dropped from a result",
         {"EXPORT_API", "bar_t", "*", "get", "(", "void", ")"},
         "get",
         "int *",
         "ret",
         TypeResult{1, "bar_t *", "bar_t", "false"}},
        {"macro kept for an argument",
         {"EXPORT_API", "bar_t", "*", "get", "(", "void", ")"},
         "get",
         "int *",
         "arg",
         TypeResult{1, "EXPORT_API bar_t *", "EXPORT_API bar_t", "false"}},
        {"enum removed inside a name",
         {"const", "my_enum_t", "*", "p"},
         "p",
         "int *",
         "arg",
         TypeResult{1, "const my_enum_t *", "const my__t", "false"}},
        {"head equals the spelling", {"int", "*", "p"}, "p", "int *", "arg", std::nullopt},
        {"last occurrence of the name",
         {"p_t", "*", "p", "=", "p"},
         "p",
         "int *",
         "arg",
         TypeResult{1, "p_t * p =", "p_t  p =", "false"}},
        {"stars merge in pairs", {"T", "*", "*", "*", "p"}, "p", "int *", "arg", TypeResult{1, "T ** *", "T", "false"}},
        {"star after a dropped macro fails",
         {"FILE", "*", "open_it", "(", "void", ")"},
         "open_it",
         "int *",
         "ret",
         std::nullopt,
         true},
        {"unnamed parameter fails", {"FOO_T", "*"}, "", "int *", "arg", std::nullopt, true},
        {"two pointer levels never rebuilt", {"FOO_T", "*", "*", "p"}, "p", "int **", "arg", std::nullopt},
        {"const int pointer never rebuilt", {"FOO_T", "p"}, "p", "const int *", "arg", std::nullopt},
        {"a head ending in int", {"unsigned", "int", "p"}, "p", "int *", "arg", std::nullopt},
        {"no tokens", {}, "p", "int *", "arg", std::nullopt},
    };
    for (const auto& c : cases) {
        // Failing cases are handled first: their want is empty too, and comparing it would mix
        // them up with cases where the spelling stands.
        if (c.fails) {
            EXPECT_ANY_THROW(ApiCompareExecutor::type_from_tokens(c.tokens, c.decl, c.spelling, c.compare_t)) << c.name;
            continue;
        }
        EXPECT_EQ(ApiCompareExecutor::type_from_tokens(c.tokens, c.decl, c.spelling, c.compare_t), c.want) << c.name;
    }
}

// Resolution follows the table of one side from name to name and returns the last name reached
// together with its flag.
TEST(TypeText, TypedefChains) {
    OrderedMap<BaseNodeData> origin;
    // In origin the chain runs from u32 through uint32_t to unsigned int, where the flag "true"
    // ends it.
    origin.set("u32", BaseNodeData("", "uint32_t", "false"));
    origin.set("uint32_t", BaseNodeData("", "unsigned int", "true"));
    // The two names point at each other, so following them without a check for visited names would
    // never end.
    origin.set("loop_a", BaseNodeData("", "loop_b", "false"));
    origin.set("loop_b", BaseNodeData("", "loop_a", "false"));
    OrderedMap<BaseNodeData> target;
    // The target table has no entry for uint32_t, so the same start stops one step earlier, with
    // the flag "false".
    target.set("u32", BaseNodeData("", "uint32_t", "false"));
    Exec e(origin, target);
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(e.ex._typedef_match("u32", "origin"), (P{"unsigned int", "true"}));
    EXPECT_EQ(e.ex._typedef_match("u32", "target"), (P{"uint32_t", "false"}));
    // A name without an entry comes back unchanged with "false", even when it is a built-in type
    // such as int.
    EXPECT_EQ(e.ex._typedef_match("int", "origin"), (P{"int", "false"}));
    EXPECT_EQ(e.ex._typedef_match("loop_a", "origin"), (P{"loop_a", "false"}));  // a cycle ends
    // Only the sides set up by Exec exist, so another side name is an error and not an empty
    // table.
    EXPECT_THROW(e.ex._typedef_match("u32", "middle"), tool::KeyError);
}

// Enumeration members are matched by name, so a new position alone is no change, while a new value
// is.
TEST(TypeChangeItems, EnumerationsByName) {
    Exec e;
    auto o = enumeration({{"RED", 0}, {"GREEN", 1}, {"BLUE", 2}}, "/usr/include/paint/color.h:3");
    // BLACK is put at the end and BLUE and GREEN swap values: GREEN goes from 1 to 2 and BLUE from
    // 2 to 1, listed in origin order. The length goes from 3 to 4, and the summary shortens the
    // location to color.h:3.
    auto t = enumeration({{"RED", 0}, {"BLUE", 1}, {"GREEN", 2}, {"BLACK", 3}}, "/usr/include/paint/color.h:3");
    auto d = e.ex._analyse_type_change_item("color", o, t);
    EXPECT_EQ(tool::json_dumps(d.to_json()),
              R"({"insertion": ["enum color enumeration member BLACK' value 3 insertions"], "deletion": [], )"
              R"("change": {"self": ["enum color enumeration member GREEN' value has changed from 1 to 2", )"
              R"("enum color enumeration member BLUE' value has changed from 2 to 1"]}, )"
              R"("summary": ["enum color the length of enumerations has changed from 3 to 4 at color.h:3"]})");

    // A rename with the same value counts as one insertion and one deletion. Both sides still have
    // one member, so the summary stays empty.
    EXPECT_EQ(item_json(e.ex, enumeration({{"A", 1}}, "x.h:1"), enumeration({{"B", 1}}, "x.h:1")),
              R"({"insertion": ["enum T enumeration member B' value 1 insertions"], )"
              R"("deletion": ["enum T enumeration member A' value 1 deleted"], "change": {}, "summary": []})");
    // The same names and values in another order give an empty description.
    EXPECT_TRUE(e.ex._analyse_type_change_item("T", enumeration({{"A", 1}, {"B", 2}}, "x.h:1"),
                                               enumeration({{"B", 2}, {"A", 1}}, "x.h:1"))
                    .empty());
}

// Structure members are compared index by index, unlike enumeration members, so a reordering shows
// up as changes of name, type and size.
TEST(TypeChangeItems, StructuresByPosition) {
    OrderedMap<BaseNodeData> o_td, t_td;
    // cstr stands for different types on the two sides, so a field declared alike in both headers
    // can still have a changed underlying type.
    o_td.set("cstr", BaseNodeData("", "char const *", "true"));
    t_td.set("cstr", BaseNodeData("", "char *", "true"));
    Exec e(o_td, t_td);
    struct Case {
        const char* name;
        TypeNode o, t;
        std::string want;
    };
    // In the reordered case index 0 pairs a with b, which gives a new name, int to long and 4 to
    // 8; the offsets at each index are equal, so no offset line appears. Members past the shorter
    // list become deletions or insertions: from 3 to 1, b and c are deleted. A declared type is
    // reported when its word count differs, as with unsigned int against int, but not for const
    // alone. The origin offset -1 and size -2 are error values, so they are not compared with 32
    // and 8.
    const std::vector<Case> cases = {
        {"identical", structure({member("a", "int", "int")}), structure({member("a", "int", "int")}),
         R"({"insertion": [], "deletion": [], "change": {}, "summary": []})"},
        {"reordered", structure({member("a", "int", "int", 0), member("b", "long", "long", 64, 8)}),
         structure({member("b", "long", "long", 0, 8), member("a", "int", "int", 64)}),
         R"({"insertion": [], "deletion": [], "change": {"self": [)"
         R"("struct T data member name of 'T::a' changed to 'T::b' ", )"
         R"("struct T data member 'int a' underlying type has changed from 'int' to 'long'", )"
         R"("struct T data member 'int a' type size has changed form '4' to '8'", )"
         R"("struct T data member name of 'T::b' changed to 'T::a' ", )"
         R"("struct T data member 'long b' underlying type has changed from 'long' to 'int'", )"
         R"("struct T data member 'long b' type size has changed form '8' to '4'"]}, "summary": []})"},
        {"lost two", structure({member("a", "int", "int"), member("b", "int", "int"), member("c", "int", "int")}),
         structure({member("a", "int", "int")}),
         R"({"insertion": [], "deletion": ["struct T data member 'int b' deletions", )"
         R"("struct T data member 'int c' deletions"], "change": {}, )"
         R"("summary": ["struct T the length of has changed from 3 to 1"]})"},
        {"gained from none", structure({}), structure({member("x", "char *", "char")}),
         R"({"insertion": ["struct T data member 'char * x' insertions"], "deletion": [], "change": {}, )"
         R"("summary": ["struct T the length of has changed from 0 to 1"]})"},
        {"const is no declared change", structure({member("a", "const int", "const int")}),
         structure({member("a", "int", "int")}), R"({"insertion": [], "deletion": [], "change": {}, "summary": []})"},
        {"word count changed", structure({member("a", "unsigned int", "unsigned int")}),
         structure({member("a", "int", "int")}),
         R"({"insertion": [], "deletion": [], "change": {"self": [)"
         R"("struct T data member has changed from 'unsigned int a' to 'int a'", )"
         R"("struct T data member 'unsigned int a' underlying type has changed from 'unsigned int' to 'int'"]}, )"
         R"("summary": []})"},
        {"inner blanks stay", structure({member("s", "cstr", "cstr", 0, 8, "false")}),
         structure({member("s", "cstr", "cstr", 0, 8, "false")}),
         R"({"insertion": [], "deletion": [], "change": {"self": [)"
         R"("struct T data member 'cstr s' underlying type has changed from 'char const *' to 'char *'"]}, )"
         R"("summary": []})"},
        {"layout errors suppress size and offset", structure({member("a", "int", "int", -1, -2)}),
         structure({member("a", "int", "int", 32, 8)}),
         R"({"insertion": [], "deletion": [], "change": {}, "summary": []})"},
        {"arrays and const words", structure({member("a", "const int[]", "const int[]")}),
         structure({member("a", "int", "int [0]")}),
         R"({"insertion": [], "deletion": [], "change": {}, "summary": []})"},
    };
    // One executor serves all cases, so the cstr typedefs are in place for each of them, though
    // only one case uses them.
    for (const auto& c : cases) EXPECT_EQ(item_json(e.ex, c.o, c.t), c.want) << c.name;
}

// A changed enumerator has to reach every type that contains it, directly or through other types,
// even where those types have no change of their own.
TEST(TypeChangeDetection, PropagatesThroughNestedMembers) {
    Exec e;
    // The containers are entered before their contents, from C down to E, so a single pass in
    // table order would miss the change in E when looking at C.
    auto side = [](long long e_value, OrderedMap<TypeNode>& types) {
        // The field is a pointer, yet its base type "B" links it to the entry for B, so changes
        // spread through pointers as well.
        types.set("C", structure({member("p", "struct B *", "B", 0, 8)}));
        types.set("B", structure({member("a", "struct A", "A")}));
        types.set("A", structure({member("e", "enum E", "E")}));
        types.set("E", enumeration({{"X", e_value}}, "/usr/include/e.h:1"));
        types.set("only_here", structure({}));
    };
    side(0, e.ex.origin_type_define);
    side(1, e.ex.target_type_define);
    // A type known to one side only gets no entry; the expected text below holds just E, A, B and
    // C.
    e.ex.target_type_define.erase("only_here");
    // Compares the types the two tables have in common and fills type_symbol_change_detail, which
    // both the checks and the rendering below read.
    e.ex.type_define_detail();

    std::string got;
    for (const auto& [name, entry] : e.ex.type_symbol_change_detail)
        got += name + " " + tool::json_dumps(entry.change_desc.to_json()) + "\n";
    // Entries appear in the order in which the change is found, from E outwards to C. A direct
    // change is filed under "self", a nested one under the member's base type and name, such as "E
    // e".
    EXPECT_EQ(
        got, "E {\"insertion\": [], \"deletion\": [], \"change\": {\"self\": [\"enum E enumeration member X' value has "
             "changed from 0 to 1\"]}, \"summary\": []}\n"
             "A {\"insertion\": [], \"deletion\": [], \"change\": {\"E e\": [\"struct A data member 'enum E e'  "
             "underlying type 'E' changed\"]}, \"summary\": []}\n"
             "B {\"insertion\": [], \"deletion\": [], \"change\": {\"A a\": [\"struct B data member 'struct A a'  "
             "underlying type 'A' changed\"]}, \"summary\": []}\n"
             "C {\"insertion\": [], \"deletion\": [], \"change\": {\"B p\": [\"struct C data member 'struct B * p'  "
             "underlying type 'B' changed\"]}, \"summary\": []}\n");

    // Rendering: the first mention expands each nested type once.
    const auto& c = e.ex.type_symbol_change_detail.at("C").change_desc;
    // The last argument is the indentation level, and each nested type goes one level deeper by
    // four blanks. Each count covers the lines of its own level only, which is why it is 1 at
    // every step here.
    EXPECT_EQ(e.ex._change_detail_data_format("C", c, 0),
              (std::vector<std::string>{
                  "1 data member changes",
                  "struct C data member 'struct B * p'  underlying type 'B' changed",
                  "    1 data member changes",
                  "    struct B data member 'struct A a'  underlying type 'A' changed",
                  "        1 data member changes",
                  "        struct A data member 'enum E e'  underlying type 'E' changed",
                  "            1 data member changes",
                  "            enum E enumeration member X' value has changed from 0 to 1",
              }));
    // Rendering C has already expanded B, so B's member line now ends in "as reported earlier" and
    // the lines of A are left out. Swapping the two renderings would change both results.
    const auto& b = e.ex.type_symbol_change_detail.at("B").change_desc;
    EXPECT_EQ(e.ex._change_detail_data_format("B", b, 0),
              (std::vector<std::string>{
                  "1 data member changes",
                  "struct B data member 'struct A a'  underlying type 'A' changed, as reported earlier"}));
}

// A type can have changes of its own and changed member types together, and both have to appear in
// a fixed order.
TEST(TypeChangeDetection, OwnChangesKeepTheirPlaceBesideNestedOnes) {
    Exec e;
    // An unnamed structure keeps libclang's spelling, blanks included, as its type name.
    const std::string anon = "struct (unnamed at /x__rpm__/usr/include/a.h:3:1)";
    // Both tables use the very same spelling as key; that is what lets the two unnamed structures
    // be paired.
    e.ex.origin_type_define.set(anon, structure({member("v", "int", "int")}));
    e.ex.target_type_define.set(anon, structure({member("v", "long", "long", 0, 8)}));
    // Member in moves from 32 to 64 and y is added, while the type of in changes as well, so S
    // gets an insertion, an own change, a nested change and a length summary.
    e.ex.origin_type_define.set("S", structure({member("x", "int", "int"), member("in", "struct anon", anon, 32)}));
    e.ex.target_type_define.set("S", structure({member("x", "int", "int", 0, 4), member("in", "struct anon", anon, 64),
                                                member("y", "int", "int", 128)}));
    // The same name is a structure on one side and an enumeration on the other. Such a pair is not
    // compared and leaves no entry.
    e.ex.origin_type_define.set("mixed", structure({}));
    e.ex.target_type_define.set("mixed", enumeration({{"M", 1}}, "m.h:1"));
    e.ex.type_define_detail();
    ASSERT_FALSE(e.ex.type_symbol_change_detail.contains("mixed"));
    const auto& s = e.ex.type_symbol_change_detail.at("S").change_desc;
    // "self" comes before the nested key, which is the full unnamed spelling followed by the
    // member name.
    EXPECT_EQ(tool::json_dumps(s.to_json()),
              R"({"insertion": ["struct S data member 'int y' insertions"], "deletion": [], "change": {"self": [)"
              R"("struct S data member 'struct anon in' offset has changed from '32' to '64'"], )"
              R"("struct (unnamed at /x__rpm__/usr/include/a.h:3:1) in": ["struct S data member 'struct anon in'  )"
              R"(underlying type 'struct (unnamed at /x__rpm__/usr/include/a.h:3:1)' changed"]}, )"
              R"("summary": ["struct S the length of has changed from 2 to 3"]})");
    // The text starts with the summary, then the insertions, then the changes. The count of 2 is
    // one own change plus one nested one; the two lines for v belong to the nested type and have
    // their own count.
    EXPECT_EQ(e.ex._change_detail_data_format("S", s, 0),
              (std::vector<std::string>{
                  "struct S the length of has changed from 2 to 3",
                  "1 data member insertions",
                  "struct S data member 'int y' insertions",
                  "2 data member changes",
                  "struct S data member 'struct anon in' offset has changed from '32' to '64'",
                  "struct S data member 'struct anon in'  underlying type '" + anon + "' changed",
                  "    2 data member changes",
                  "    struct " + anon + " data member 'int v' underlying type has changed from 'int' to 'long'",
                  "    struct " + anon + " data member 'int v' type size has changed form '4' to '8'",
              }));
}

// Function types are compared as text after const is removed and typedefs are resolved, and these
// cases fix where that text comparison draws the line.
TEST(FunctionComparison, TypePairRules) {
    OrderedMap<BaseNodeData> o_td, t_td;
    // Only origin knows handle_t, so it resolves to handle with "true", while hndl has no entry in
    // target and keeps "false". A pair with unequal flags is recorded as "same".
    o_td.set("handle_t", BaseNodeData("", "handle", "true"));
    Exec e(o_td, t_td);
    e.ex.source_rpm = "lib-2-1.src.rpm";
    // Each argument is declared as a pointer to the given base, but the messages name the base
    // alone: "short" and not "short *".
    auto fn = [](const std::string& ret_base, std::vector<std::string> arg_bases) {
        std::vector<BaseNodeData> args;
        for (auto& b : arg_bases) args.emplace_back(b + " *", b, "true");
        return FuncNodeData(args, BaseNodeData(ret_base, ret_base, "true"), "f()", "a.h:1");
    };
    struct Case {
        const char* name;
        FuncNodeData o, t;
        std::string want;  // the change map, or "" for a "same" record
    };
    // Removing const from "char const *" leaves two blanks, which differ from the single one in
    // "char *", so a change is reported. The same removal turns "constant_t" into "ant_t", which
    // then counts as equal. With 2 against 3 parameters only the new length is reported, although
    // the first one also goes from int to long; the result type is still compared.
    const std::vector<Case> cases = {
        {"const dropped", fn("const char *", {}), fn("char *", {}), ""},
        {"const moved leaves two blanks", fn("char const *", {}), fn("char *", {}),
         R"({"return type changed": ["the type of return has changed from char const * to char *"]})"},
        {"const inside a name", fn("constant_t", {}), fn("ant_t", {}), ""},
        {"flags differ", fn("handle_t", {}), fn("hndl", {}), ""},
        {"parameter direct", fn("int", {"int", "short"}), fn("int", {"int", "long"}),
         R"({"parameter 2 of type has changed from 'short' to 'long'": )"
         R"(["the type of the short has changed from short to long"]})"},
        {"length wins over parameters", fn("int", {"int", "int"}), fn("long", {"long", "int", "int"}),
         R"({"return type changed": ["the type of return has changed from int to long"], )"
         R"("parameters length has changed": ["the length of arguments has change from 2 to 3"]})"},
    };
    for (const auto& c : cases) {
        // Each case gets new tables holding only f, so no record of an earlier case can mix in.
        OrderedMap<FuncNodeData> o, t;
        o.set("f", c.o);
        t.set("f", c.t);
        auto rec = e.ex.func_define_detail(o, t)["f"];
        // An unchanged function still has a record, with an empty string and not an empty object
        // as its description.
        if (c.want.empty()) {
            EXPECT_EQ(rec["change type"], "same") << c.name;
            EXPECT_EQ(rec["change desc"], "") << c.name;
        } else {
            EXPECT_EQ(rec["change type"], "changed") << c.name;
            EXPECT_EQ(tool::json_dumps(rec["change desc"]), c.want) << c.name;
        }
    }
}

TEST(FunctionComparison, RecordOrderAndVariables) {
    Exec e;
    // Without packages there is no source to take the name from, so it is set by hand; the records
    // below repeat it.
    e.ex.source_rpm = "lib-2-1.src.rpm";
    // The functions differ in location only. That alpha and zeta end up as "same" shows that a
    // moved declaration is no change.
    auto fn = [](const std::string& loc) {
        return FuncNodeData({}, BaseNodeData("void", "void", "true"), "void f()", loc);
    };
    OrderedMap<FuncNodeData> o, t;
    // The names are entered out of order on purpose, so that the sorting of the result can be
    // seen.
    for (const char* n : {"zeta", "gone_b", "alpha", "gone_a"}) o.set(n, fn(std::string("o.h:") + n));
    for (const char* n : {"new_b", "zeta", "alpha", "new_a"}) t.set(n, fn(std::string("t.h:") + n));
    tool::Json funcs = e.ex.func_define_detail(o, t);
    std::string order;
    for (const auto& [k, v] : funcs.items()) order += k + ":" + v["change type"].get<std::string>() + " ";
    // Functions in both sets come first, then added, then deleted ones, each group sorted by name
    // and not in table order.
    EXPECT_EQ(order, "alpha:same zeta:same new_a:added new_b:added gone_a:deleted gone_b:deleted ");
    // The side that lacks the function keeps its keys with empty strings, so added and deleted
    // records have the same shape as the others.
    EXPECT_EQ(
        tool::json_dumps(funcs["new_a"]),
        R"({"symbol": "new_a", "source rpm": "lib-2-1.src.rpm", "origin defined": "", "origin location": "", )"
        R"x("target defined": "void f()", "target location": "t.h:new_a", "change desc": "", "change type": "added"})x");
    EXPECT_EQ(tool::json_dumps(funcs["gone_a"]),
              R"x({"symbol": "gone_a", "source rpm": "lib-2-1.src.rpm", "origin defined": "void f()", )x"
              R"("origin location": "o.h:gone_a", "target defined": "", "target location": "", "change desc": "", )"
              R"("change type": "deleted"})");

    // The variables cover four situations: changed (count), equal (same), gone (lost) and new
    // (fresh).
    OrderedMap<BaseNodeData> ov, tv;
    ov.set("count", BaseNodeData("int", "int", "true", "o.h:3"));
    ov.set("same", BaseNodeData("int", "int", "true", "o.h:4"));
    ov.set("lost", BaseNodeData("char *", "char", "true", "o.h:5"));
    tv.set("count", BaseNodeData("long", "long", "true", "t.h:3"));
    tv.set("same", BaseNodeData("int", "int", "true", "t.h:4"));
    tv.set("fresh", BaseNodeData("int", "int", "true", "t.h:5"));
    // Variables follow other rules than functions: the deleted one comes first, and neither the
    // equal nor the new variable gets a record. In a changed record "change type" also stands
    // before "change desc", the reverse of the function records.
    EXPECT_EQ(tool::json_dumps(e.ex.var_define_detail(ov, tv)),
              R"({"lost": {"symbol": "lost", "source rpm": "lib-2-1.src.rpm", "origin defined": "char * lost", )"
              R"("origin location": "o.h:5", "target defined": "", "target location": "", "change desc": "", )"
              R"("change type": "deleted"}, "count": {"symbol": "count", "source rpm": "lib-2-1.src.rpm", )"
              R"("origin defined": "int count", "origin location": "o.h:3", "target defined": "long count", )"
              R"("target location": "t.h:3", "change type": "changed", "change desc": {"variable type change": )"
              R"(["variable count type changed from int to long"]}}})");
    // Two empty tables give an empty object and not null.
    EXPECT_EQ(e.ex.func_define_detail({}, {}), tool::Json::object());
}

TEST(ChangeDescriptionText, NestedTypesAreExpandedOnce) {
    Exec e;
    // node points to itself and changes a member; pair holds two members of the changed type leaf.
    auto side = [](const std::string& v_type, long long v_size, OrderedMap<TypeNode>& types) {
        // next stands before v, yet the expected text lists the changes of v first, since own
        // changes go ahead of nested ones whatever the member order.
        types.set("node",
                  structure({member("next", "struct node *", "node", 0, 8), member("v", v_type, v_type, 64, v_size)}));
        types.set("leaf", structure({member("v", v_type, v_type, 0, v_size)}));
        // Both offsets stay the same on the two sides, so only the size, 4 against 2, differs for
        // each member.
        types.set("pair", structure({member("a", "struct leaf", "leaf", 0, v_size),
                                     member("b", "struct leaf", "leaf", 64, v_size)}));
        types.set("quiet", structure({}));
    };
    side("int", 4, e.ex.origin_type_define);
    side("short", 2, e.ex.target_type_define);
    e.ex.type_define_detail();
    // This has to be a reference: the entry added for quiet further down must reach the executor
    // that renders it.
    auto& detail = e.ex.type_symbol_change_detail;

    const std::string own = "struct node data member 'int v' underlying type has changed from 'int' to 'short'";
    // node counts as expanded before its members are written, so the pointer to itself ends in "as
    // reported earlier" and does not recurse without end. The count of 3 is two own changes plus
    // the nested one.
    EXPECT_EQ(e.ex._change_detail_data_format("node", detail.at("node").change_desc, 0),
              (std::vector<std::string>{
                  "3 data member changes",
                  own,
                  "struct node data member 'int v' type size has changed form '4' to '2'",
                  "struct node data member 'struct node * next'  underlying type 'node' changed, as reported earlier",
              }));

    // Starting at level 1 indents the lines by four blanks and those of leaf by eight. The first
    // member, a, expands leaf and b refers back to it; the count of 4 is two size changes plus two
    // nested lines.
    EXPECT_EQ(e.ex._change_detail_data_format("pair", detail.at("pair").change_desc, 1),
              (std::vector<std::string>{
                  "    4 data member changes",
                  "    struct pair data member 'struct leaf a' type size has changed form '4' to '2'",
                  "    struct pair data member 'struct leaf b' type size has changed form '4' to '2'",
                  "    struct pair data member 'struct leaf a'  underlying type 'leaf' changed",
                  "        2 data member changes",
                  "        struct leaf data member 'int v' underlying type has changed from 'int' to 'short'",
                  "        struct leaf data member 'int v' type size has changed form '4' to '2'",
                  "    struct pair data member 'struct leaf b'  underlying type 'leaf' changed, as reported earlier",
              }));

    // Identical structures leave no entry, so an empty one is put in by hand to reach the
    // rendering of a type without changes.
    ASSERT_FALSE(detail.contains("quiet"));
    detail.set("quiet", TypeChangeEntry{});
    EXPECT_TRUE(e.ex._change_detail_data_format("quiet", detail.at("quiet").change_desc, 0).empty());
    // The mark for an expanded type is set even when the rendering has produced no lines.
    EXPECT_EQ(detail.at("quiet").is_expr, "true");
}
