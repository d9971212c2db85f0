/*
 * Turns a YAML file into a Json value and fills "${name}" placeholders in parts of it. Loading
 * decodes the file, has yaml-cpp parse it and converts the node tree recursively, typing plain
 * scalars by the regular expressions below and tagged ones by their tag. The result is kept in
 * config, which the lookups read, so a load has to succeed before a lookup can find anything.
 * Filling works on a copy, so one loaded document can serve many sets of variables.
 */
#include "tool/formats/yamlcheck.hpp"

// Must stand before pcre2.h, which uses it to map the unsuffixed pcre2_ names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>

#include "tool/base/fileio.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

namespace tool {

namespace {

// One compiled pattern shared by all threads; matching uses its own match data per call.
class Pattern {
public:
    explicit Pattern(const char* pattern) {
        int err = 0;
        PCRE2_SIZE off = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
        if (!code_) throw std::logic_error("bad pattern");
    }
    ~Pattern() { pcre2_code_free(code_); }
    // The anchoring comes from the patterns themselves: each is wrapped in \A and \z, and without
    // these a partial match would count. PCRE2 returns negative numbers for both no match and
    // errors, so either gives false.
    bool full_match(std::string_view text) const {
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
            pcre2_match_data_create_from_pattern(code_, nullptr), pcre2_match_data_free);
        return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(), nullptr) >= 0;
    }

private:
    pcre2_code* code_ = nullptr;
};

// The implicit resolvers of the YAML 1.1 safe loader.
const Pattern& bool_re() {
    static const Pattern p(R"(\A(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)\z)");
    return p;
}
const Pattern& null_re() {
    // The last alternative is empty, so an empty plain text is null too.
    static const Pattern p(R"(\A(?:~|null|Null|NULL|)\z)");
    return p;
}
const Pattern& int_re() {
    // An octal needs digits 0 to 7 after its leading zero, so "010" is an integer while "08"
    // matches nothing here and stays text.
    static const Pattern p(
        R"(\A(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)\z)");
    return p;
}
const Pattern& float_re() {
    // A float needs a dot, and an exponent needs a sign: "1.5e+3" is 1500.0, but "1e5" and "1.5e3"
    // stay text.
    static const Pattern p(
        R"(\A(?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9_]+(?:[eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))\z)");
    return p;
}

// Expects a word bool_re has accepted; whatever is not a true word counts as false.
bool is_true_word(const std::string& s) {
    std::string l = ascii_lower(s);
    return l == "yes" || l == "true" || l == "on";
}

// Expects text int_re has accepted. Underscores and the sign are taken off first, so the prefix
// tests see bare digits and the sign applies to the whole: "-1:30" is -(1 * 60 + 30) = -90.
Json make_int(std::string s) {
    std::string t;
    for (char c : s)
        if (c != '_') t += c;
    int sign = 1;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        if (t[0] == '-') sign = -1;
        t.erase(0, 1);
    }
    auto parse = [&](const std::string& digits, int base) -> Json {
        errno = 0;
        char* end = nullptr;
        unsigned long long v = std::strtoull(digits.c_str(), &end, base);
        // The test is on the magnitude, before the sign is applied. The text kept is the original
        // s, with its sign and underscores.
        if (errno == ERANGE || v > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return Json(s);  // beyond 64 bits: kept as its text
        return Json(sign * static_cast<long long>(v));
    };
    if (t == "0") return Json(0);
    if (t.starts_with("0b")) return parse(t.substr(2), 2);
    if (t.starts_with("0x")) return parse(t.substr(2), 16);
    if (t.find(':') != std::string::npos) {
        long long v = 0;
        for (auto& part : py_split(t, ":")) v = v * 60 + std::stoll(part);
        return Json(sign * v);
    }
    // A leading zero means octal, as in YAML 1.1: "010" gives 8.
    if (t[0] == '0') return parse(t, 8);
    return parse(t, 10);
}

Json make_float(const std::string& s) {
    std::string t;
    for (char c : s)
        if (c != '_') t += ascii_lower(std::string(1, c));
    double sign = 1;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        if (t[0] == '-') sign = -1;
        t.erase(0, 1);
    }
    if (t == ".inf") return Json(sign * std::numeric_limits<double>::infinity());
    if (t == ".nan") return Json(std::numeric_limits<double>::quiet_NaN());
    // Base 60 as for integers, with a fraction in the last part: "1:30.5" gives 1 * 60 + 30.5 =
    // 90.5.
    if (t.find(':') != std::string::npos) {
        double v = 0;
        for (auto& part : py_split(t, ":")) v = v * 60 + std::stod(part);
        return Json(sign * v);
    }
    return Json(sign * std::stod(t));
}

const std::string kTagPrefix = "tag:yaml.org,2002:";

// Types a scalar by its tag. yaml-cpp reports "?" for a plain scalar and "!" for a quoted one;
// only an untyped scalar is guessed from its text, while an explicit tag such as !!int demands
// text of that form and throws YamlError otherwise.
Json resolve_scalar(const std::string& value, const std::string& tag) {
    std::string kind;
    if (tag == "!") return Json(value);  // quoted: always text
    if (tag.starts_with(kTagPrefix))
        kind = tag.substr(kTagPrefix.size());
    else if (!tag.empty() && tag != "?")
        throw YamlError("could not determine a constructor for the tag '" + tag + "'");
    if (kind.empty()) {
        if (bool_re().full_match(value)) return Json(is_true_word(value));
        if (null_re().full_match(value)) return Json(nullptr);
        if (int_re().full_match(value)) return make_int(value);
        if (float_re().full_match(value)) return make_float(value);
        return Json(value);  // dates included
    }
    if (kind == "str" || kind == "timestamp") return Json(value);
    if (kind == "null") return Json(nullptr);
    if (kind == "bool") {
        if (!bool_re().full_match(value)) throw YamlError("invalid boolean: " + py_repr(value));
        return Json(is_true_word(value));
    }
    if (kind == "int") {
        if (!int_re().full_match(value)) throw YamlError("invalid integer: " + py_repr(value));
        return make_int(value);
    }
    if (kind == "float") {
        // An integer form is a valid float as well: "!!float 3" gives 3.0, though float_re would
        // refuse it for want of a dot.
        if (int_re().full_match(value)) return Json(static_cast<double>(make_int(value).get<long long>()));
        if (!float_re().full_match(value)) throw YamlError("could not convert string to float: " + py_repr(value));
        return make_float(value);
    }
    throw YamlError("could not determine a constructor for the tag '" + tag + "'");
}

// Json object keys are text, so a key keeps its spelling and is not typed: yes stays "yes", and 1
// and "1" are the same key.
std::string key_text(const YAML::Node& key) {
    if (key.IsNull()) return "None";
    if (!key.IsScalar()) throw YamlError("a mapping key is itself a list or a mapping");
    return key.Scalar();
}

Json convert(const YAML::Node& node, int depth = 0) {
    if (depth > 512) throw YamlError("document nested too deeply");
    switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            // An empty value tagged !!str is empty text, not null.
            if (node.Tag() == kTagPrefix + "str") return Json("");
            return Json(nullptr);
        case YAML::NodeType::Scalar: return resolve_scalar(node.Scalar(), node.Tag());
        case YAML::NodeType::Sequence: {
            Json out = Json::array();
            for (const auto& item : node) out.push_back(convert(item, depth + 1));
            return out;
        }
        case YAML::NodeType::Map: {
            Json merged = Json::object();
            Json own = Json::object();
            for (const auto& kv : node) {
                // Only a plain << merges; a quoted "<<" has the tag "!" and is an ordinary key.
                if (kv.first.IsScalar() && kv.first.Scalar() == "<<" && kv.first.Tag() == "?") {
                    Json src = convert(kv.second, depth + 1);
                    std::vector<Json> maps;
                    if (src.is_object())
                        maps.push_back(src);
                    else if (src.is_array())
                        for (auto& m : src) maps.push_back(m);
                    for (auto& m : maps) {
                        if (!m.is_object()) throw YamlError("expected a mapping for merging");
                        // The first mapping to give a key wins, and the node's own keys are laid
                        // over them at the end, wherever << stands. Merging [{a: 1}, {a: 2, b: 3}]
                        // beside an own a: 9 gives a = 9 and b = 3.
                        for (auto& [k, v] : m.items())
                            if (!merged.contains(k)) merged[k] = v;
                    }
                    continue;
                }
                own[key_text(kv.first)] = convert(kv.second, depth + 1);
            }
            for (auto& [k, v] : own.items()) merged[k] = v;
            return merged;
        }
    }
    return Json(nullptr);
}

std::string read_text_file(const std::string& path) { return decode_utf8_strict(read_file(path)); }

// str() of a variable's value as Python shows it.
std::string text_form(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_null()) return "None";
    // Floats are picked out before the general number case, so that they take Python's form.
    if (v.is_number_float()) return py_float_repr(v.get<double>());
    if (v.is_number()) return v.dump();
    return json_dumps(v);
}

std::string fill(const std::string& text, const Json& variables) {
    // Names as "\$\{(.*?)\}" finds them: no line break inside, non-overlapping, left to right.
    std::vector<std::string> names;
    size_t pos = 0;
    while ((pos = text.find("${", pos)) != std::string::npos) {
        size_t close = text.find_first_of("}\n", pos + 2);
        if (close == std::string::npos || text[close] == '\n') {
            // No closing brace on this line: the search resumes just past the "$", so a later "${"
            // is still found.
            pos += 1;
            continue;
        }
        names.push_back(text.substr(pos + 2, close - pos - 2));
        pos = close + 1;
    }
    std::string out = text;
    // Names come from the original text, but replacing works on the growing result, so a value
    // that holds a later name's placeholder has it filled in turn. Unknown names stay as written:
    // "${a}-${b}" with only a = 1 gives "1-${b}".
    for (auto& name : names) {
        auto it = variables.is_object() ? variables.find(name) : variables.end();
        if (it == variables.end()) continue;
        out = py_replace(out, "${" + name + "}", text_form(*it));
    }
    return out;
}

}  // namespace

YamlParser::YamlParser(const std::string& path) { load_yaml(path); }

void YamlParser::load_yaml(const std::string& path) {
    std::string text = read_text_file(path);
    std::vector<YAML::Node> docs;
    try {
        docs = YAML::LoadAll(text);
    } catch (const YAML::Exception& e) {
        throw YamlError(e.what());
    }
    if (docs.size() > 1) throw YamlError("expected a single document in the stream");
    // Assigned only once conversion has succeeded, so a failed load leaves the earlier config in
    // place. An empty stream gives null, on which get_check_point throws TypeError.
    config = docs.empty() ? Json(nullptr) : convert(docs[0]);
}

// The pointer leads into config and must not be used after another load_yaml. Null means the key
// is absent; a key present with a null value gives a pointer to that null.
const Json* YamlParser::get_check_point(const std::string& check_type) const {
    if (!config.is_object())
        throw TypeError("the check points of the document are not a mapping: " + std::string(config.type_name()));
    auto it = config.find(check_type);
    return it == config.end() ? nullptr : &*it;
}

std::optional<Json> YamlParser::set_check_point(const std::string& check_type, const Json& variables) const {
    const Json* entry = get_check_point(check_type);
    if (!entry) return std::nullopt;
    return replace_placeholders(*entry, variables);
}

// Rebuilds the value recursively, filling strings only; mapping keys are copied unfilled. A filled
// string stays a string: "${n}" with n = 5 becomes "5", not the number.
Json replace_placeholders(const Json& config, const Json& variables) {
    if (config.is_object()) {
        Json out = Json::object();
        for (auto& [k, v] : config.items()) out[k] = replace_placeholders(v, variables);
        return out;
    }
    if (config.is_array()) {
        Json out = Json::array();
        for (auto& v : config) out.push_back(replace_placeholders(v, variables));
        return out;
    }
    if (config.is_string()) return fill(config.get<std::string>(), variables);
    return config;
}

}  // namespace tool
