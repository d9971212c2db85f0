// URL texts: references resolved against a base, and URLs as messages show them.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "tool/net/http.hpp"

namespace tool::http {

namespace {

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

struct UrlParts {
    std::optional<std::string> scheme, authority, query, fragment;
    std::string path;
};

// The split of RFC 3986 appendix B.
UrlParts split_url(std::string_view s) {
    UrlParts p;
    size_t i = 0;
    size_t colon = s.find_first_of(":/?#");
    if (colon != std::string_view::npos && colon > 0 && s[colon] == ':') {
        p.scheme = std::string(s.substr(0, colon));
        i = colon + 1;
    }
    if (s.substr(i).starts_with("//")) {
        size_t end = s.find_first_of("/?#", i + 2);
        if (end == std::string_view::npos) end = s.size();
        p.authority = std::string(s.substr(i + 2, end - i - 2));
        i = end;
    }
    size_t end = s.find_first_of("?#", i);
    if (end == std::string_view::npos) end = s.size();
    p.path = std::string(s.substr(i, end - i));
    i = end;
    if (i < s.size() && s[i] == '?') {
        end = s.find('#', i);
        if (end == std::string_view::npos) end = s.size();
        p.query = std::string(s.substr(i + 1, end - i - 1));
        i = end;
    }
    if (i < s.size() && s[i] == '#') p.fragment = std::string(s.substr(i + 1));
    return p;
}

// Section 5.2.4.
std::string remove_dot_segments(std::string in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.erase(0, 3);
        } else if (in.starts_with("./")) {
            in.erase(0, 2);
        } else if (in.starts_with("/./")) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in == "/.." ? "/" : in.substr(3);
            size_t cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            if (next == std::string::npos) next = in.size();
            out += in.substr(0, next);
            in.erase(0, next);
        }
    }
    return out;
}

std::string compose(const UrlParts& p) {
    std::string out;
    if (p.scheme) out += *p.scheme + ":";
    if (p.authority) out += "//" + *p.authority;
    out += p.path;
    if (p.query) out += "?" + *p.query;
    if (p.fragment) out += "#" + *p.fragment;
    return out;
}

}  // namespace

std::string resolve_url(std::string_view base_text, std::string_view ref_text) {
    UrlParts base = split_url(base_text), ref = split_url(ref_text), t;
    if (ref.scheme) {
        t = ref;
        t.path = remove_dot_segments(ref.path);
    } else {
        if (ref.authority) {
            t.authority = ref.authority;
            t.path = remove_dot_segments(ref.path);
            t.query = ref.query;
        } else {
            if (ref.path.empty()) {
                t.path = base.path;
                t.query = ref.query ? ref.query : base.query;
            } else {
                if (ref.path[0] == '/') {
                    t.path = remove_dot_segments(ref.path);
                } else {
                    std::string merged;
                    if (base.authority && base.path.empty()) {
                        merged = "/" + ref.path;
                    } else {
                        size_t slash = base.path.rfind('/');
                        merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref.path;
                    }
                    t.path = remove_dot_segments(merged);
                }
                t.query = ref.query;
            }
            t.authority = base.authority;
        }
        t.scheme = base.scheme;
    }
    t.fragment = ref.fragment;
    return compose(t);
}

namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

// Just after the next "//" at or after `from` that opens an authority: one that follows a scheme's
// ':', or a scheme-less one at the text's start or after a blank or ',' (where a URL of a list
// begins); npos when there is none. A "//" inside a path opens nothing.
size_t next_authority(std::string_view text, size_t from) {
    for (size_t i = text.find("//", from); i != std::string_view::npos; i = text.find("//", i + 1)) {
        if (i == 0 || text[i - 1] == ':' || text[i - 1] == ',' || kBlanks.find(text[i - 1]) != std::string_view::npos)
            return i + 2;
    }
    return std::string_view::npos;
}

}  // namespace

bool is_http_url(std::string_view url) {
    auto starts = [url](std::string_view prefix) {
        if (url.size() <= prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        return true;
    };
    return starts("http://") || starts("https://");
}

std::string url_for_display(std::string_view url) {
    // Every URL in the text loses its user name and password: a text may hold several, as a
    // comma-separated list of repositories does, or a URL among words of a message. A URL's
    // authority ends at its first '/', '?', '#' or blank, else where the next URL's scheme begins;
    // its user information ends at the last '@' before that, whatever else it holds (a password may
    // hold ',', '@' or ':'; a blank cannot stand in a URL a request takes).
    std::string out;
    size_t pos = 0;
    size_t start = next_authority(url, 0);
    while (start != std::string_view::npos) {
        const size_t next = next_authority(url, start);
        size_t limit = url.size();
        if (next != std::string_view::npos) {
            limit = next - 2;
            if (url[limit - 1] == ':') {
                --limit;
                while (limit > start && scheme_char(url[limit - 1])) --limit;
            }
        }
        size_t end = url.find_first_of("/?# \t\n\r\f\v", start);
        if (end == std::string_view::npos || end > limit) end = limit;
        const size_t at = url.substr(start, end - start).rfind('@');
        out.append(url.substr(pos, start - pos));
        pos = at == std::string_view::npos ? start : start + at + 1;
        start = next;
    }
    out.append(url.substr(pos));
    return out;
}

}  // namespace tool::http
