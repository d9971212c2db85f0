/*
 * Tells which operating system is running, and its release, from files alone, without starting a
 * command. read_os_release parses KEY=value lines into a struct from which os_name and
 * releasenamesion take a field. For the Orvane family releasenamesion goes on to a pattern search
 * in the product-information file. A missing file gives empty texts, not an error.
 */
#include "ovcheck/utils/releasename.hpp"

#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyregex.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"

namespace ovcheck {

namespace {

/// One os-release value with its shell quoting undone: '...' literally, "..." with \" \\ \$ \`
/// escapes, a bare word with backslash escapes.
std::string unquote(std::string_view v) {
    std::string out;
    size_t i = 0;
    // Quoted and bare pieces may follow one another and are joined, as in a shell: a"b c"'d' gives
    // ab cd.
    while (i < v.size()) {
        char c = v[i];
        if (c == '\'') {
            size_t end = v.find('\'', i + 1);
            // An unclosed quote takes the rest of the text; i then ends one past the size, which
            // still stops the loop.
            if (end == std::string_view::npos) end = v.size();
            out.append(v.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '"') {
            ++i;
            while (i < v.size() && v[i] != '"') {
                // The backslash is dropped just before these four characters; elsewhere inside
                // double quotes it stays, so "a\n" keeps both backslash and n.
                if (v[i] == '\\' && i + 1 < v.size() &&
                    std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos)
                    ++i;
                out += v[i++];
            }
            ++i;
        } else if (c == '\\' && i + 1 < v.size()) {
            out += v[i + 1];
            i += 2;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace

OsRelease read_os_release() {
    OsRelease rel;
    std::string path = tool::settings::system_path("/etc/os-release");
    if (!tool::ospath::isfile(path)) {
        path = tool::settings::system_path("/usr/lib/os-release");
        if (!tool::ospath::isfile(path)) return rel;
    }
    // Undecodable bytes are replaced, so a damaged NAME does not keep ID from being read.
    std::string text = tool::decode_utf8_replace(tool::read_file(path));
    for (const auto& raw : tool::py_splitlines(text)) {
        std::string line = tool::py_strip(raw);
        if (line.empty() || line[0] == '#') continue;
        // The first "=" splits the line, so a value may hold more of them. When a key occurs
        // twice, the later line wins.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = unquote(std::string_view(line).substr(eq + 1));
        if (key == "ID")
            rel.id = value;
        else if (key == "VERSION_ID")
            rel.version = value;
        else if (key == "NAME")
            rel.name = value;
        else if (key == "ID_LIKE")
            rel.like = value;
    }
    return rel;
}

std::string os_name(bool pertty) {
    OsRelease rel = read_os_release();
    return pertty ? rel.name : rel.id;
}

std::string releasenamesion() {
    OsRelease rel = read_os_release();
    if (tool::ascii_lower(rel.id) == "orvane" && rel.like != "debian") return _orvane_version();
    return rel.version;
}

std::string _orvane_version() { return _productinfo_info(); }

std::string _productinfo_info() {
    std::string path = tool::settings::system_path(PRODUCTINFO);
    if (!tool::ospath::exists(path)) return "";
    std::string text = tool::decode_utf8_strict(tool::read_file(path));
    // Python's \s; "." stops at a line feed only, so the group stays on one line.
    static const tool::PyRegex pattern(std::string("[Rr]elease[") + tool::kPyWhitespaceClass + "]*(.{0,100}?)/");
    // The group is lazy and ends at the first "/" after the keyword; with no slash within 100
    // characters on that line, that spot gives no match.
    auto m = pattern.search(text);
    if (!m) return "";
    std::string release;
    // Round brackets and spaces go, other characters stay: the group "(7.1 B)" becomes "7.1B".
    for (char c : (*m)[1])
        if (c != '(' && c != ')' && c != ' ') release += c;
    return release;
}

}  // namespace ovcheck
