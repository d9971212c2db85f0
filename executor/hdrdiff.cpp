// The frame of the header API comparison, the type change detection and the function and
// variable comparison that turn two sides' declaration tables into API symbol records.
#include "executor/hdrdiff.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include "executor/hdrdiff_internal.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"

namespace executor {

namespace {

unsigned default_parse_jobs() { return tool::settings::jobs("HDRDIFF_JOBS", 64); }

// "/usr/include/a.h" gives "a.h"; a text without a slash is returned whole, and one ending in a
// slash gives an empty string.
std::string last_component(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes two type texts comparable regardless of const: "const char *" and "char *" both give "char
// *". The word is cut as plain text, and only the outer blanks are trimmed.
std::string normalise(const std::string& type) { return tool::py_strip(detail::remove_all(type, "const")); }

// Starts from an explicit array so that an empty list is written as [] and not as null.
tool::Json lines_json(const std::vector<std::string>& lines) {
    tool::Json out = tool::Json::array();
    for (const auto& l : lines) out.push_back(l);
    return out;
}

tool::Json::object_t& object_of(tool::Json& j) { return j.get_ref<tool::Json::object_t&>(); }

/// An API symbol record; the "changed" variable record has its change type before its description.
// The description is moved into the record; clang-tidy 14 does not see a move through the
// piecewise emplace of the object's map and takes it for a read.
// NOLINTBEGIN(performance-unnecessary-value-param)
tool::Json api_record(const std::string& symbol, const tool::Json& source_rpm, const std::string& origin_defined,
                      const std::string& origin_location, const std::string& target_defined,
                      const std::string& target_location, tool::Json change_desc, const std::string& change_type,
                      bool type_before_desc = false) {
    // NOLINTEND(performance-unnecessary-value-param)
    tool::Json r = tool::Json::object();
    auto& o = object_of(r);
    o.emplace("symbol", symbol);
    o.emplace("source rpm", source_rpm);
    o.emplace("origin defined", origin_defined);
    o.emplace("origin location", origin_location);
    o.emplace("target defined", target_defined);
    o.emplace("target location", target_location);
    if (type_before_desc) {
        o.emplace("change type", change_type);
        o.emplace("change desc", std::move(change_desc));
    } else {
        o.emplace("change desc", std::move(change_desc));
        o.emplace("change type", change_type);
    }
    return r;
}

// Takes its argument by value, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

namespace detail {

std::string remove_all(std::string text, std::string_view word) {
    // An empty word would be found at the same position again and again, and the loop would never
    // advance.
    if (word.empty()) return text;
    std::string out;
    size_t start = 0;
    // The search resumes behind each match in the original text, so a word that only forms by
    // joining the remaining pieces is not removed: taking "ab" out of "aabb" leaves "ab".
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, start)) {
        out.append(text, start, at - start);
        start = at + word.size();
    }
    out.append(text, start, std::string::npos);
    return out;
}

// Drops what must not count as a change of an underlying type: const as a whole word in any letter
// case, and the array marks [] and [0]. "const int[0]" becomes " int", whose blank the callers
// strip, while "int[4]" keeps its length and "constant_t" stays whole.
std::string filter_underlying(const std::string& text) {
    // \bconst\b|\[\]|\[0\] with re.IGNORECASE, left to right.
    auto is_word = [](unsigned char c) { return c >= 0x80 || std::isalnum(c) || c == '_'; };
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // Both neighbours are looked up in the input, not in the output built so far, so removing
        // one piece cannot create a word boundary for the next. Bytes from 0x80 up count as word
        // characters, which keeps a const that touches a non-ASCII letter.
        if (i + 5 <= text.size() && tool::ascii_lower(text.substr(i, 5)) == "const" &&
            (i == 0 || !is_word(static_cast<unsigned char>(text[i - 1]))) &&
            (i + 5 == text.size() || !is_word(static_cast<unsigned char>(text[i + 5])))) {
            i += 5;
            continue;
        }
        if (text.compare(i, 2, "[]") == 0) {
            i += 2;
            continue;
        }
        if (text.compare(i, 3, "[0]") == 0) {
            i += 3;
            continue;
        }
        out += text[i++];
    }
    return out;
}

}  // namespace detail

tool::Json ChangeDesc::to_json() const {
    tool::Json c = tool::Json::object();
    // Only the lines of each change entry are written; its sub_type serves the text formatter and
    // does not appear in the JSON.
    for (const auto& [key, items] : change) object_of(c).emplace(key, lines_json(items.lines));
    tool::Json out = tool::Json::object();
    auto& o = object_of(out);
    o.emplace("insertion", lines_json(insertion));
    o.emplace("deletion", lines_json(deletion));
    o.emplace("change", std::move(c));
    o.emplace("summary", lines_json(summary));
    return out;
}

ApiCompareExecutor::ApiCompareExecutor(ApiPackage* origin_rpm, ApiPackage* target_rpm)
    : CompareExecutor(std::string(), std::string(), std::vector<std::string>{"", ""}),
      origin_rpm(origin_rpm),
      target_rpm(target_rpm),
      parse_jobs(default_parse_jobs()),
      parse_budget(&tool::JobBudget::process()),
      reuse_parse_work(tool::settings::value("HDRDIFF_REUSE", "1") != "0") {}

// Works in two phases. The first, which may fail, fills the declaration tables of both sides from
// their header files; the second compares those tables in memory. An error in the first phase is
// logged and turned into an empty object, with compare_failed telling this apart from a comparison
// that found no symbols.
tool::Json ApiCompareExecutor::compare() {
    OrderedMap<BaseNodeData> origin_var_define, target_var_define;
    OrderedMap<FuncNodeData> origin_func_define, target_func_define;
    bool failed = false;
    std::string error_text;
    try {
        // Both sides are parsed with the same memo object, which lives until the try block ends.
        const std::shared_ptr<ParseMemo> memo = new_parse_memo();
        auto side = [&](ApiPackage* pkg, const char* lable, OrderedMap<TypeNode>& type_define,
                        OrderedMap<BaseNodeData>& var_define, OrderedMap<FuncNodeData>& func_define) {
            // An absent package counts as a side without declarations. With no origin, every
            // target function is reported as added; with no target, every origin function and
            // variable is reported as deleted. The tables are cleared explicitly because the type
            // tables are members and could hold entries from an earlier call.
            if (!pkg) {
                type_define.clear();
                var_define.clear();
                func_define.clear();
                typedef_data.set(lable, {});
                return;
            }
            pkg->run();
            // Overwritten by each side that is present, so with two packages the records carry the
            // target's source package.
            source_rpm = pkg->source_rpm();
            DeclTables t = extract_symbols(pkg->get_header_files(), pkg->file_types(), memo.get());
            type_define = std::move(t.type_define);
            var_define = std::move(t.var_define);
            func_define = std::move(t.func_define);
            typedef_data.set(lable, std::move(t.typedef_define));
        };
        // The target is not started when the origin throws, since both calls share one try block.
        side(origin_rpm, "origin", origin_type_define, origin_var_define, origin_func_define);
        side(target_rpm, "target", target_type_define, target_var_define, target_func_define);
    } catch (const std::exception& e) {
        failed = true;
        error_text = e.what();
    } catch (...) {
        failed = true;
        error_text = "unknown error";
    }
    if (failed)
        tool::logger().error((origin_rpm ? origin_rpm->nevr() : "") + " " + (target_rpm ? target_rpm->nevr() : "") +
                             "\xef\xbc\x8c"
                             "api comapre error: " +
                             error_text);
    // Reached after success and failure alike. Cleaning before the comparison is possible because
    // the tables already hold everything the second phase reads.
    if (origin_rpm) origin_rpm->clean();
    if (target_rpm) target_rpm->clean();
    compare_failed = failed;
    if (failed) return tool::Json::object();

    // Must come first: the function and variable comparisons look up changed types in
    // type_symbol_change_detail, which this call fills. Functions go before variables, so a nested
    // type already expanded for a function is only referred to as reported earlier in a variable's
    // text.
    type_define_detail();
    tool::Json result = func_define_detail(origin_func_define, target_func_define);
    tool::Json vars = var_define_detail(origin_var_define, target_var_define);
    // A variable that shares a function's name takes its record and keeps its place.
    auto& funcs = object_of(result);
    for (auto& [name, record] : object_of(vars)) funcs[name] = std::move(record);
    return result;
}

// ---- type change detection ----

void ApiCompareExecutor::type_define_detail() {
    // Only names defined on both sides are candidates. A type that exists on one side alone gets
    // no entry of its own.
    std::vector<std::string> all_sym;
    for (const auto& entry : origin_type_define)
        if (target_type_define.contains(entry.first)) all_sym.push_back(entry.first);
    _type_change_compare(all_sym);
}

// Finds changed types in rounds. The first round compares each pair directly; later rounds look
// for structures whose members have a type already known as changed, until a round adds no name.
// If C changes, B holds a C and A holds a B, round one finds C, round two B, round three A, and
// round four adds nothing and ends. The loop terminates because each continued round adds at least
// one name from the finite list all_sym.
void ApiCompareExecutor::_type_change_compare(const std::vector<std::string>& all_sym) {
    std::set<std::string> impact_list;
    bool first_pass = true;
    for (;;) {
        std::set<std::string> impact_factor;
        for (const auto& t_sym : all_sym) {
            const TypeNode& o_t = origin_type_define.at(t_sym);
            const TypeNode& t_t = target_type_define.at(t_sym);
            // A name whose kind differs between the sides is passed over, because the two
            // analysers read the target as the same alternative as the origin.
            if (node_kind(o_t) != node_kind(t_t)) continue;
            // An empty impact_list marks the first round. It cannot be empty later, since a first
            // round without findings returns below.
            ChangeDesc desc = impact_list.empty() ? _analyse_type_change_item(t_sym, o_t, t_t)
                                                  : _analyse_type_change_deep(t_sym, o_t, t_t, impact_list);
            if (!desc.empty()) {
                impact_factor.insert(t_sym);
                _record_change_type(t_sym, std::move(desc));
            }
        }
        if (first_pass) {
            first_pass = false;
            if (impact_factor.empty()) return;
            impact_list = std::move(impact_factor);
            continue;
        }
        bool grew = std::any_of(impact_factor.begin(), impact_factor.end(),
                                [&](const std::string& s) { return !impact_list.count(s); });
        if (!grew) return;
        // Added to the list, not put in its place: a later round reports only structures with
        // affected members, so the types found directly in round one would otherwise be lost.
        impact_list.insert(impact_factor.begin(), impact_factor.end());
    }
}

// Compares one type with its namesake by its own content. Enumerators are matched by name,
// structure members by position, and other kinds yield an empty description.
ChangeDesc ApiCompareExecutor::_analyse_type_change_item(const std::string& t_sym, const TypeNode& o_t,
                                                         const TypeNode& t_t) const {
    ChangeDesc d;
    // Creates the "self" entry with its first line only, so an unchanged type keeps an empty
    // change map and is not taken for a changed one.
    auto self = [&](std::string line) {
        ChangeItems* items = d.change.find("self");
        if (!items) items = &d.change.set("self", ChangeItems{});
        items->lines.push_back(std::move(line));
    };
    if (const auto* oe = std::get_if<EnumNodeData>(&o_t); oe && oe->n_type == "enum") {
        const auto& te = std::get<EnumNodeData>(t_t);
        for (const auto& [e_name, o_mem] : oe->mems) {
            std::string o_e_v = enum_value_text(o_mem.value);
            if (const MemNodeData* t_mem = te.mems.find(e_name)) {
                if (o_mem.value != t_mem->value)
                    self("enum " + t_sym + " enumeration member " + e_name + "' value has changed from " + o_e_v +
                         " to " + enum_value_text(t_mem->value));
            } else {
                d.deletion.push_back("enum " + t_sym + " enumeration member " + e_name + "' value " + o_e_v +
                                     " deleted");
            }
        }
        // A renamed enumerator gives one deletion and one insertion but no length line: {A, B}
        // against {A, C} has two members on both sides.
        if (oe->mems.size() != te.mems.size())
            d.summary.push_back("enum " + t_sym + " the length of enumerations has changed from " +
                                std::to_string(oe->mems.size()) + " to " + std::to_string(te.mems.size()) + " at " +
                                last_component(oe->location));
        for (const auto& [e_name, t_mem] : te.mems)
            if (!oe->mems.contains(e_name))
                d.insertion.push_back("enum " + t_sym + " enumeration member " + e_name + "' value " +
                                      enum_value_text(t_mem.value) + " insertions");
        return d;
    }
    const auto* os = std::get_if<StructNodeData>(&o_t);
    if (!os || os->n_type != "struct") return d;
    const auto& ts = std::get<StructNodeData>(t_t);
    const std::string head = "struct " + t_sym;
    size_t o_len = os->fields.size(), t_len = ts.fields.size();
    if (o_len != t_len)
        d.summary.push_back(head + " the length of has changed from " + std::to_string(o_len) + " to " +
                            std::to_string(t_len));
    // Because members are paired by index, an insertion in the middle shows up as renames followed
    // by an insertion at the end. For {a, b} against {a, x, b}, index 1 reports b changed to x,
    // and the second b is then listed as inserted.
    for (size_t si = 0; si < o_len; ++si) {
        const FieldNodeData& o_m = os->fields[si];
        const std::string o_decl = o_m.d_type + " " + o_m.name;
        if (si >= t_len) {
            d.deletion.push_back(head + " data member '" + o_decl + "' deletions");
            continue;
        }
        const FieldNodeData& t_m = ts.fields[si];
        // Compares only the number of blank-separated words in the declared types, so "unsigned
        // int" against "int" is reported here. "int" against "long" has one word each and is left
        // to the underlying type test below.
        if (tool::py_split(normalise(o_m.d_type)).size() != tool::py_split(normalise(t_m.d_type)).size())
            self(head + " data member has changed from '" + o_decl + "' to '" + t_m.d_type + " " + t_m.name + "'");
        // Each base type is resolved with the typedef table of its own side, since the same alias
        // may be defined differently in the two packages.
        auto [o_type, o_is_base] = _typedef_match(o_m.base_type, "origin");
        auto [t_type, t_is_base] = _typedef_match(t_m.base_type, "target");
        if (o_m.name != t_m.name)
            self(head + " data member name of '" + t_sym + "::" + o_m.name + "' changed to '" + t_sym +
                 "::" + t_m.name + "' ");
        // The texts are compared without const, [] and [0], and a difference counts only when both
        // sides resolved with the same base flag.
        if (tool::py_strip(detail::filter_underlying(o_type)) != tool::py_strip(detail::filter_underlying(t_type)) &&
            o_is_base == t_is_base)
            self(head + " data member '" + o_decl + "' underlying type has changed from '" + o_type + "' to '" +
                 t_type + "'");
        // A value of -2 on either side takes the size out of the comparison, as -1 does for the
        // offset below. If a first member grows from 4 to 8 bytes, it gets a size line, and a
        // second member that moves from bit 32 to bit 64 gets an offset line.
        if (o_m.size != t_m.size && o_m.size != -2 && t_m.size != -2)
            self(head + " data member '" + o_decl + "' type size has changed form '" + std::to_string(o_m.size) +
                 "' to '" + std::to_string(t_m.size) + "'");
        if (o_m.offset != t_m.offset && o_m.offset != -1 && t_m.offset != -1)
            self(head + " data member '" + o_decl + "' offset has changed from '" + std::to_string(o_m.offset) +
                 "' to '" + std::to_string(t_m.offset) + "'");
    }
    for (size_t ai = o_len; ai < t_len; ++ai)
        d.insertion.push_back(head + " data member '" + ts.fields[ai].d_type + " " + ts.fields[ai].name +
                              "' insertions");
    return d;
}

// Finds the indirect changes of a structure: members whose resolved type has the same name on both
// sides but is itself in impact_list. Members whose type name differs are skipped, since the
// direct comparison deals with them. Insertions, deletions and the summary stay empty here.
ChangeDesc ApiCompareExecutor::_analyse_type_change_deep(const std::string& t_sym, const TypeNode& o_t,
                                                         const TypeNode& t_t,
                                                         const std::set<std::string>& impact_list) const {
    ChangeDesc d;
    if (node_kind(o_t) != "struct") return d;
    const auto& os = std::get<StructNodeData>(o_t);
    const auto& ts = std::get<StructNodeData>(t_t);
    for (size_t i = 0; i < os.fields.size() && i < ts.fields.size(); ++i) {
        const FieldNodeData& o_m = os.fields[i];
        std::string o_type = _typedef_match(o_m.base_type, "origin").first;
        std::string t_type = _typedef_match(ts.fields[i].base_type, "target").first;
        if (normalise(o_type) != normalise(t_type) || !impact_list.count(o_type)) continue;
        // For a member b of changed type B the key is "B b", so two members of the same type get
        // separate entries. The type name is also stored as sub_type, by which the formatter finds
        // the nested description.
        std::string key = o_type + " " + o_m.name;
        ChangeItems* items = d.change.find(key);
        if (!items) items = &d.change.set(key, ChangeItems{o_type, {}});
        items->lines.push_back("struct " + t_sym + " data member '" + o_m.d_type + " " + o_m.name +
                               "'  underlying type '" + o_type + "' changed");
    }
    return d;
}

// Stores the first description of a type whole and merges later ones into it. Only the change map
// is merged, because later rounds fill nothing else.
void ApiCompareExecutor::_record_change_type(const std::string& t_sym, ChangeDesc change_desc) {
    TypeChangeEntry* entry = type_symbol_change_detail.find(t_sym);
    if (!entry) {
        type_symbol_change_detail.set(t_sym, TypeChangeEntry{std::move(change_desc), std::nullopt});
        return;
    }
    OrderedMap<ChangeItems>& stored = entry->change_desc.change;
    for (auto& [key, items] : change_desc.change) {
        ChangeItems* have = stored.find(key);
        if (!have) {
            stored.set(key, std::move(items));
            continue;
        }
        // Every later round finds the same affected members again, so a line already stored must
        // be skipped or it would appear once per round.
        for (auto& line : items.lines)
            if (std::find(have->lines.begin(), have->lines.end(), line) == have->lines.end())
                have->lines.push_back(line);
    }
}

// Turns a type's description into indented lines and expands changed member types recursively,
// four blanks per level. It requires an entry for check_type in type_symbol_change_detail. A
// negative level is taken as 0, because converted to size_t it would ask for a huge string.
std::vector<std::string> ApiCompareExecutor::_change_detail_data_format(const std::string& check_type,
                                                                        const ChangeDesc& change_desc, int i) {
    const std::string tab_block(static_cast<size_t>(4 * std::max(i, 0)), ' ');
    std::vector<std::string> change_detail;
    // Marked before the members are visited, which ends the recursion for types that refer to each
    // other: with A to B to A, the second A is only mentioned as reported earlier. The mark
    // persists between calls. A type requested directly by a later symbol still prints its own
    // lines, but its nested types are no longer expanded.
    type_symbol_change_detail.at(check_type).is_expr = "true";
    for (const auto& s : change_desc.summary) change_detail.push_back(tab_block + s);
    if (!change_desc.insertion.empty()) {
        change_detail.push_back(tab_block + std::to_string(change_desc.insertion.size()) + " data member insertions");
        for (const auto& s : change_desc.insertion) change_detail.push_back(tab_block + s);
    }
    if (!change_desc.deletion.empty()) {
        change_detail.push_back(tab_block + std::to_string(change_desc.deletion.size()) + " data member deletions");
        for (const auto& s : change_desc.deletion) change_detail.push_back(tab_block + s);
    }
    if (change_desc.change.empty()) return change_detail;
    // "self" is one key but may hold several lines, each a change of its own. With three lines
    // under "self" and two affected members the map has 3 entries, and the count becomes 3 - 1 + 3
    // = 5.
    size_t change_len = change_desc.change.size();
    if (const ChangeItems* self = change_desc.change.find("self"); self && !self->lines.empty())
        change_len = change_desc.change.size() - 1 + self->lines.size();
    change_detail.push_back(tab_block + std::to_string(change_len) + " data member changes");
    for (const auto& [key, items] : change_desc.change) {
        if (key == "self") {
            for (const auto& s : items.lines) change_detail.push_back(tab_block + s);
            continue;
        }
        // front() on an empty list is undefined, so this case is raised as an error. Entries made
        // by the deep analysis receive a line as soon as they are created.
        if (items.lines.empty()) throw tool::PyError("list index out of range");
        const std::string& entry_text = items.lines.front();
        const std::string& sub_type = items.sub_type;
        if (sub_type == check_type) {
            change_detail.push_back(tab_block + entry_text + ", as reported earlier");
            continue;
        }
        // The lookup succeeds for entries of the deep analysis, because their sub_type comes from
        // impact_list and each name there was recorded first. The reference stays valid through
        // the recursion, which changes marks but inserts no entries.
        TypeChangeEntry& sub = type_symbol_change_detail.at(sub_type);
        if (sub.is_expr != "true") {
            change_detail.push_back(tab_block + entry_text);
            auto nested = _change_detail_data_format(sub_type, sub.change_desc, i + 1);
            change_detail.insert(change_detail.end(), nested.begin(), nested.end());
        } else {
            change_detail.push_back(tab_block + entry_text + ", as reported earlier");
        }
    }
    return change_detail;
}

// ---- function and variable comparison ----

struct ApiCompareExecutor::PairTest {
    // The outcome for a pair of types: direct means that the resolved types differ, underlying
    // that the origin's resolved type has a recorded change. The resolved names are kept for the
    // message texts.
    enum Kind { none, direct, underlying } kind = none;
    std::string origin, target;
};

ApiCompareExecutor::PairTest ApiCompareExecutor::type_pair_test(const std::string& origin_type,
                                                                const std::string& target_type) {
    auto [o, o_flag] = _typedef_match(origin_type, "origin");
    auto [t, t_flag] = _typedef_match(target_type, "target");
    // The direct test goes first and wins when both apply. A const-only difference is none, and
    // types that differ with unequal base flags fall through to the lookup by the origin's name.
    if (normalise(o) != normalise(t) && o_flag == t_flag) return {PairTest::direct, o, t};
    if (type_symbol_change_detail.contains(o)) return {PairTest::underlying, o, t};
    return {PairTest::none, o, t};
}

tool::Json ApiCompareExecutor::_func_return_type_comapre(const FuncNodeData& func_origin,
                                                         const FuncNodeData& func_target) {
    tool::Json change = tool::Json::object();
    // The comparison uses the base types; the declared type appears only in the text of an
    // underlying change.
    PairTest p = type_pair_test(func_origin.result.base_type, func_target.result.base_type);
    if (p.kind == PairTest::direct) {
        object_of(change).emplace("return type changed", tool::Json::array({"the type of return has changed from " +
                                                                            p.origin + " to " + p.target}));
    } else if (p.kind == PairTest::underlying) {
        const ChangeDesc& desc = type_symbol_change_detail.at(p.origin).change_desc;
        object_of(change).emplace("return type of '" + func_origin.result.d_type + "' underlying type '" + p.origin +
                                      "' changed",
                                  lines_json(_change_detail_data_format(p.origin, desc, 0)));
    }
    return change;
}

tool::Json ApiCompareExecutor::_func_args_type_compare(const FuncNodeData& func_origin,
                                                       const FuncNodeData& func_target) {
    tool::Json change = tool::Json::object();
    size_t n = func_origin.args.size(), m = func_target.args.size();
    // With different counts the positions no longer correspond, so only the length change is
    // reported and no parameter is compared.
    if (n != m) {
        object_of(change).emplace("parameters length has changed",
                                  tool::Json::array({"the length of arguments has change from " + std::to_string(n) +
                                                     " to " + std::to_string(m)}));
        return change;
    }
    for (size_t k = 0; k < n; ++k) {
        const BaseNodeData& o_arg = func_origin.args[k];
        PairTest p = type_pair_test(o_arg.base_type, func_target.args[k].base_type);
        // Positions in the texts count from 1. They also keep the keys apart when two parameters
        // have the same type and the same change.
        std::string pos = std::to_string(k + 1);
        if (p.kind == PairTest::direct) {
            object_of(change).emplace("parameter " + pos + " of type has changed from '" + p.origin + "' to '" +
                                          p.target + "'",
                                      tool::Json::array({"the type of the " + o_arg.base_type + " has changed from " +
                                                         p.origin + " to " + p.target}));
        } else if (p.kind == PairTest::underlying) {
            const ChangeDesc& desc = type_symbol_change_detail.at(p.origin).change_desc;
            object_of(change).emplace("parameter " + pos + " of type '" + o_arg.d_type + "' underlying type '" +
                                          p.origin + "' has sub-type changes",
                                      lines_json(_change_detail_data_format(p.origin, desc, 0)));
        }
    }
    return change;
}

// Gives every function of either side a record, in the order common, added, deleted, each group
// sorted by name. Unlike variables, unchanged functions are listed too, as "same" with an empty
// description.
tool::Json ApiCompareExecutor::func_define_detail(const OrderedMap<FuncNodeData>& origin_func_define,
                                                  const OrderedMap<FuncNodeData>& target_func_define) {
    std::vector<std::string> common, added, deleted;
    for (const auto& entry : origin_func_define)
        (target_func_define.contains(entry.first) ? common : deleted).push_back(entry.first);
    for (const auto& entry : target_func_define)
        if (!origin_func_define.contains(entry.first)) added.push_back(entry.first);
    const tool::Json src = source_rpm ? tool::Json(*source_rpm) : tool::Json(nullptr);

    tool::Json result = tool::Json::object();
    auto& out = object_of(result);
    for (const auto& name : sorted(common)) {
        const FuncNodeData& o = origin_func_define.at(name);
        const FuncNodeData& t = target_func_define.at(name);
        tool::Json change = _func_return_type_comapre(o, t);
        tool::Json args_change = _func_args_type_compare(o, t);
        // Return and parameter findings go into one object, return first, and either of them alone
        // makes the function "changed".
        for (auto& [k, v] : object_of(args_change)) object_of(change).emplace(k, std::move(v));
        bool changed = !change.empty();
        // The state must be saved in changed beforehand, because change may be moved from in the
        // same call that still needs it for the change type.
        out.emplace(name, api_record(name, src, o.dispalyname, o.location, t.dispalyname, t.location,
                                     changed ? std::move(change) : tool::Json(""), changed ? "changed" : "same"));
    }
    for (const auto& name : sorted(added)) {
        const FuncNodeData& t = target_func_define.at(name);
        out.emplace(name, api_record(name, src, "", "", t.dispalyname, t.location, "", "added"));
    }
    for (const auto& name : sorted(deleted)) {
        const FuncNodeData& o = origin_func_define.at(name);
        out.emplace(name, api_record(name, src, o.dispalyname, o.location, "", "", "", "deleted"));
    }
    return result;
}

// Reports only deleted and changed variables, in that order. Variables found only in the target
// and variables without a type change get no record.
tool::Json ApiCompareExecutor::var_define_detail(const OrderedMap<BaseNodeData>& origin_var_define,
                                                 const OrderedMap<BaseNodeData>& target_var_define) {
    std::vector<std::string> common, deleted;
    for (const auto& entry : origin_var_define)
        (target_var_define.contains(entry.first) ? common : deleted).push_back(entry.first);
    const tool::Json src = source_rpm ? tool::Json(*source_rpm) : tool::Json(nullptr);

    tool::Json result = tool::Json::object();
    auto& out = object_of(result);
    for (const auto& name : sorted(deleted)) {
        const BaseNodeData& o = origin_var_define.at(name);
        out.emplace(name, api_record(name, src, o.d_type + " " + name, o.location, "", "", "", "deleted"));
    }
    for (const auto& name : sorted(common)) {
        const BaseNodeData& o = origin_var_define.at(name);
        const BaseNodeData& t = target_var_define.at(name);
        // Goes through the same test as results and parameters, so a variable also counts as
        // changed when its type keeps its name but has a recorded change.
        PairTest p = type_pair_test(o.base_type, t.base_type);
        tool::Json change = tool::Json::object();
        if (p.kind == PairTest::direct) {
            object_of(change).emplace(
                "variable type change",
                tool::Json::array({"variable " + name + " type changed from " + p.origin + " to " + p.target}));
        } else if (p.kind == PairTest::underlying) {
            const ChangeDesc& desc = type_symbol_change_detail.at(p.origin).change_desc;
            // Uses the same key as a direct change, which cannot collide because a pair has
            // exactly one kind.
            object_of(change).emplace("variable type change",
                                      lines_json(_change_detail_data_format(p.origin, desc, 0)));
        }
        if (change.empty()) continue;
        out.emplace(name, api_record(name, src, o.d_type + " " + name, o.location, t.d_type + " " + name, t.location,
                                     std::move(change), "changed", true));
    }
    return result;
}

}  // namespace executor
