/*
 * Reads INI text into ordered lists of sections and keys, answers lookups, and writes the lists
 * out again. parse goes line by line, holding pointers to the current section and to the value
 * still open, which decide whether a line continues a value or starts something new. DEFAULT lives
 * apart from the named sections; get falls back to it and set uses it to see that a key exists.
 * Comments are not stored, so a write after a read loses them.
 */
#include "tool/formats/ini.hpp"

#include <fstream>
#include <sstream>

#include "tool/base/pytext.hpp"

namespace tool {

namespace {

// Counts characters: a tab weighs as much as one space.
size_t indent_of(const std::string& line) {
    size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

// Pads line numbers in messages to two places: 7 becomes " 7", 12 stays.
std::string two_digits(size_t n) {
    std::string s = std::to_string(n);
    return s.size() < 2 ? " " + s : s;
}

}  // namespace

// The pointer leads into sections_ and holds only until another section is added.
IniFile::Section* IniFile::find(const std::string& name) {
    if (name == "DEFAULT") return &defaults_;
    for (auto& [n, s] : sections_)
        if (n == name) return &s;
    return nullptr;
}

// The cast only reaches the shared search, which changes nothing.
const IniFile::Section* IniFile::find(const std::string& name) const { return const_cast<IniFile*>(this)->find(name); }

IniFile IniFile::parse(const std::string& text, const std::string& source) {
    IniFile ini;
    Section* cur = nullptr;
    std::string cur_name;
    std::string* value = nullptr;  // the value being continued
    size_t key_indent = 0;
    size_t pending_blank = 0;  // blank lines inside a value are kept only if it continues
    std::vector<std::string> faults;
    std::vector<std::string> lines;
    {
        std::string norm = universal_newlines(text);
        size_t pos = 0;
        while (pos < norm.size()) {
            size_t nl = norm.find('\n', pos);
            // A last line without a newline ends at the last character: for "ab" nl is 1, and the
            // piece taken is "ab".
            if (nl == std::string::npos) nl = norm.size() - 1;
            lines.push_back(norm.substr(pos, nl - pos + 1));
            pos = nl + 1;
        }
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& raw = lines[i];
        std::string body = raw;
        if (body.ends_with('\n')) body.pop_back();
        std::string stripped = py_strip(body);
        size_t lineno = i + 1;
        // Tested before the indent, so a comment inside a continued value neither ends it nor adds
        // to it.
        if (!stripped.empty() && (stripped[0] == '#' || stripped[0] == ';')) continue;
        if (stripped.empty()) {
            if (value) ++pending_blank;
            continue;
        }
        size_t ind = indent_of(body);
        if (cur && value && ind > key_indent) {
            // "k = a", an empty line and "  b" give "a\n\nb": one newline for the blank line and
            // one for the continuation.
            for (; pending_blank; --pending_blank) *value += "\n";
            *value += "\n" + stripped;
            continue;
        }
        // The line is no continuation, so the blank lines before it belonged to no value. Its own
        // indent becomes the mark that later lines must exceed.
        pending_blank = 0;
        key_indent = ind;
        // Searching from index 2 demands at least one character of name, so "[]" is no header.
        if (stripped[0] == '[' && stripped.size() > 2 && stripped.find(']', 2) != std::string::npos) {
            // The name runs to the last bracket: "[a]b]" gives "a]b".
            std::string name = stripped.substr(1, stripped.rfind(']') - 1);
            if (name == "DEFAULT") {
                // DEFAULT may appear more than once; its keys gather in one list.
                cur = &ini.defaults_;
            } else {
                if (ini.find(name))
                    throw IniParseError("While reading from " + py_repr(source) + " [line " + two_digits(lineno) +
                                        "]: section " + py_repr(name) + " already exists");
                ini.sections_.emplace_back(name, Section{});
                // Taken anew after the insertion, which may have moved the sections.
                cur = &ini.sections_.back().second;
            }
            cur_name = name;
            // With no open value, an indented line right after a header is read as a key.
            value = nullptr;
            continue;
        }
        if (!cur)
            throw IniParseError("File contains no section headers.\nfile: " + py_repr(source) +
                                ", line: " + std::to_string(lineno) + "\n" + py_repr(raw));
        // The first of either sign splits the line: "url = a:b" gives "url" and "a:b".
        size_t delim = body.find_first_of("=:");
        if (delim == std::string::npos) {
            // The value before stays open: deeper lines still continue it, as configparser reads them.
            faults.push_back("\n\t[line " + two_digits(lineno) + "]: " + py_repr(raw));
            continue;
        }
        std::string key = ascii_lower(py_strip(body.substr(0, delim)));
        std::string val = py_strip(body.substr(delim + 1));
        if (key.empty()) {
            faults.push_back("\n\t[line " + two_digits(lineno) + "]: " + py_repr(raw));
            value = nullptr;
            continue;
        }
        for (auto& kv : *cur)
            if (kv.first == key)
                throw IniParseError("While reading from " + py_repr(source) + " [line " + two_digits(lineno) +
                                    "]: option " + py_repr(key) + " in section " + py_repr(cur_name) +
                                    " already exists");
        cur->emplace_back(key, val);
        // Adding a key may move the earlier ones, so the pointer is renewed with each key.
        value = &cur->back().second;
    }
    // Faulty lines are collected and reported together, while a duplicate or a missing header
    // throws at once and hides those found so far.
    if (!faults.empty()) {
        std::string msg = "Source contains parsing errors: " + py_repr(source);
        for (auto& f : faults) msg += f;
        throw IniParseError(msg);
    }
    return ini;
}

IniFile IniFile::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return IniFile{};
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Called for its check alone; the result is dropped and parse gets the bytes as read.
    decode_utf8_strict(text);
    return parse(text, path);
}

bool IniFile::has_section(const std::string& name) const {
    for (auto& [n, s] : sections_)
        if (n == name) return true;
    return false;
}

std::optional<std::string> IniFile::get(const std::string& section, const std::string& key) const {
    // DEFAULT is not in sections_, so asking for it by name gives nothing. The test also ensures
    // that find below does not return null.
    if (!has_section(section)) return std::nullopt;
    std::string k = ascii_lower(key);
    for (auto& kv : *find(section))
        if (kv.first == k) return kv.second;
    for (auto& kv : defaults_)
        if (kv.first == k) return kv.second;
    return std::nullopt;
}

bool IniFile::set(const std::string& section, const std::string& key, const std::string& value) {
    if (!has_section(section)) return false;
    std::string k = ascii_lower(key);
    Section* s = find(section);
    for (auto& kv : *s)
        if (kv.first == k) {
            kv.second = value;
            return true;
        }
    // A key seen only through DEFAULT is set in the section, as configparser does.
    for (auto& kv : defaults_)
        if (kv.first == k) {
            s->emplace_back(k, value);
            return true;
        }
    return false;
}

std::string IniFile::write() const {
    std::string out;
    auto emit = [&](const std::string& name, const Section& sec) {
        out += "[" + name + "]\n";
        // The tab makes the later lines of a value continuations when read back: "a\nb" is written
        // as "k = a", then a tab and "b".
        for (auto& [k, v] : sec) out += k + " = " + py_replace(v, "\n", "\n\t") + "\n";
        out += "\n";
    };
    if (!defaults_.empty()) emit("DEFAULT", defaults_);
    for (auto& [n, s] : sections_) emit(n, s);
    return out;
}

}  // namespace tool
