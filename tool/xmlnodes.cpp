#include "tool/xmlnodes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "tool/pytext.hpp"

namespace tool {

namespace {

[[noreturn]] void refuse(const std::string& description) { throw XmlNotWellFormed(description); }

bool is_xml_char(unsigned long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The reference at the start of `s` (which begins with "&") appended to `out`; returns its length.
size_t resolve_reference(std::string_view s, std::string& out) {
    size_t semi = s.find(';');
    if (semi == std::string_view::npos) refuse("not well-formed (invalid token)");
    std::string_view body = s.substr(1, semi - 1);
    if (body.starts_with('#')) {
        bool hex = body.size() > 1 && body[1] == 'x';
        std::string_view digits = body.substr(hex ? 2 : 1);
        if (digits.empty()) refuse("not well-formed (invalid token)");
        unsigned long c = 0;
        for (char d : digits) {
            int v = d >= '0' && d <= '9' ? d - '0'
                    : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                    : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                 : -1;
            if (v < 0) refuse("not well-formed (invalid token)");
            // Leading zeros are allowed; anything past Unicode stays past it without overflowing.
            c = std::min(c * (hex ? 16 : 10) + static_cast<unsigned long>(v), 0x110000UL);
        }
        if (!is_xml_char(c)) refuse("reference to invalid character number");
        utf8_append(out, static_cast<char32_t>(c));
    } else if (body == "lt") {
        out += '<';
    } else if (body == "gt") {
        out += '>';
    } else if (body == "amp") {
        out += '&';
    } else if (body == "apos") {
        out += '\'';
    } else if (body == "quot") {
        out += '"';
    } else {
        bool name = !body.empty() && body.find_first_of(" \t\r\n&<>\"'") == std::string_view::npos;
        refuse(name ? "undefined entity" : "not well-formed (invalid token)");
    }
    return semi + 1;
}

// `value` with its references resolved, or nothing when it holds none.
std::optional<std::string> resolved(const char* value, bool attribute) {
    if (attribute && std::strchr(value, '<')) refuse("not well-formed (invalid token)");
    const char* amp = std::strchr(value, '&');
    if (!amp) return std::nullopt;
    std::string_view s(value);
    std::string out(s.substr(0, static_cast<size_t>(amp - value)));
    for (size_t i = static_cast<size_t>(amp - value); i < s.size();) {
        if (s[i] == '&') {
            i += resolve_reference(s.substr(i), out);
        } else {
            size_t next = s.find('&', i);
            if (next == std::string_view::npos) next = s.size();
            out.append(s.substr(i, next - i));
            i = next;
        }
    }
    return out;
}

void check_attributes(pugi::xml_node element) {
    size_t count = 0;
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
        ++count;
        if (auto v = resolved(a.value(), true)) a.set_value(v->c_str());
    }
    if (count < 2) return;
    // Few attributes are compared pairwise; many go through a set so that no element costs more
    // than its length.
    if (count <= 16) {
        for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute())
            for (pugi::xml_attribute b = a.next_attribute(); b; b = b.next_attribute())
                if (std::strcmp(a.name(), b.name()) == 0) refuse("duplicate attribute");
        return;
    }
    std::unordered_set<std::string_view> seen;
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute())
        if (!seen.insert(a.name()).second) refuse("duplicate attribute");
}

// One pass over the whole tree, without recursion.
void check_tree(pugi::xml_node root) {
    size_t depth = 1;
    pugi::xml_node n = root;
    while (true) {
        if (n.type() == pugi::node_element) {
            if (depth > kXmlMaxDepth)
                refuse("elements nested deeper than " + std::to_string(kXmlMaxDepth) + " levels");
            check_attributes(n);
        } else if (n.type() == pugi::node_pcdata) {
            if (auto v = resolved(n.value(), false)) n.set_value(v->c_str());
        }
        if (n.first_child()) {
            n = n.first_child();
            ++depth;
            continue;
        }
        while (n != root && !n.next_sibling()) {
            n = n.parent();
            --depth;
        }
        if (n == root) return;
        n = n.next_sibling();
    }
}

bool is_xml_blank(unsigned c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// U+0000 to U+001F but tab, LF and CR: XML has no place for them, raw or as references.
bool is_control(unsigned c) { return c < 0x20 && !is_xml_blank(c); }

// Whether any byte is such a control: the whole input goes through here, so sixteen bytes a step.
bool has_control_byte(const unsigned char* p, size_t n) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    using Mask = signed char __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        Mask found = {};
        for (size_t k = 0; k < 64; k += 16) {
            Bytes v;
            std::memcpy(&v, p + i + k, sizeof v);
            found |= (v < 0x20) & ~((v == '\t') | (v == '\n') | (v == '\r'));
        }
        std::uint64_t half[2];
        std::memcpy(half, &found, sizeof half);
        if (half[0] | half[1]) return true;
    }
    for (; i < n; ++i)
        if (is_control(p[i])) return true;
    return false;
}

// The input as code units of the encoding pugixml read it in.
struct Units {
    Units(const void* data, size_t size, pugi::xml_encoding encoding)
        : p(static_cast<const unsigned char*>(data)), size(size), encoding(encoding) {
        switch (encoding) {
            case pugi::encoding_utf16_le:
            case pugi::encoding_utf16_be: width = 2; break;
            case pugi::encoding_utf32_le:
            case pugi::encoding_utf32_be: width = 4; break;
            default: width = 1;
        }
    }
    size_t count() const { return size / width; }
    unsigned at(size_t k) const {
        const unsigned char* u = p + k * width;
        switch (encoding) {
            case pugi::encoding_utf16_le: return u[0] | u[1] << 8;
            case pugi::encoding_utf16_be: return u[0] << 8 | u[1];
            case pugi::encoding_utf32_le: return u[0] | u[1] << 8 | u[2] << 16 | static_cast<unsigned>(u[3]) << 24;
            case pugi::encoding_utf32_be: return static_cast<unsigned>(u[0]) << 24 | u[1] << 16 | u[2] << 8 | u[3];
            default: return u[0];
        }
    }
    const unsigned char* p;
    size_t size;
    pugi::xml_encoding encoding;
    size_t width = 1;
};

// A document with a root ends in the ">" of its last markup, then blanks, and no markup ends in
// ">" after ">". pugixml lets a last stray byte pass: parsing in place it reads the buffer's last
// byte only where markup may end there, and keeping blank text it takes a final "<" for the end
// of that text.
const char* tail_fault(const Units& u) {
    if (u.size % u.width) return "unclosed token";
    size_t end = u.count();
    while (end > 0 && is_xml_blank(u.at(end - 1))) --end;
    if (end == 0) return nullptr;
    const unsigned last = u.at(end - 1);
    if (last == '<') return end == u.count() ? "unclosed token" : "not well-formed (invalid token)";
    if (last != '>') return "junk after document element";
    size_t before = end - 1;
    while (before > 0 && is_xml_blank(u.at(before - 1))) --before;
    if (before > 0 && u.at(before - 1) == '>') return "junk after document element";
    return nullptr;
}

bool has_control_unit(const Units& u) {
    for (size_t k = 0; k < u.count(); ++k)
        if (is_control(u.at(k))) return true;
    return false;
}

// What the input's bytes show, taken before pugixml writes into a buffer it parses in place; an
// input it decodes from UTF-16 or UTF-32 it leaves alone.
struct ByteView {
    ByteView(const void* data, size_t size)
        : control(has_control_byte(static_cast<const unsigned char*>(data), size)),
          tail(tail_fault(Units(data, size, pugi::encoding_utf8))) {}
    bool control;
    const char* tail;
};

pugi::xml_node checked(pugi::xml_document& doc, const pugi::xml_parse_result& result, const void* data,
                       std::size_t size, const ByteView& bytes) {
    if (!result) throw XmlNotWellFormed(result.description(), result.offset);
    // Parsed as a fragment so that text around the root stays visible here.
    pugi::xml_node root;
    for (pugi::xml_node c : doc.children()) {
        switch (c.type()) {
            case pugi::node_element:
                if (root) refuse("junk after document element");
                root = c;
                break;
            case pugi::node_pcdata:
                if (std::string_view(c.value()).find_first_not_of(" \t\r\n") != std::string_view::npos)
                    refuse(root ? "junk after document element" : "syntax error");
                break;
            case pugi::node_cdata: refuse(root ? "junk after document element" : "syntax error");
            default: break;
        }
    }
    if (!root) refuse("no element found");
    const Units units(data, size, result.encoding);
    // Below 0x20 every UTF-16 or UTF-32 unit holds a zero byte, so clean bytes are clean units.
    if (units.width == 1 ? bytes.control : bytes.control && has_control_unit(units))
        refuse("not well-formed (invalid token)");
    if (const char* fault = units.width == 1 ? bytes.tail : tail_fault(units)) refuse(fault);
    check_tree(root);
    return root;
}

constexpr unsigned reader_flags(unsigned flags) { return (flags & ~pugi::parse_escapes) | pugi::parse_fragment; }

}  // namespace

pugi::xml_node load_xml(pugi::xml_document& doc, const void* data, std::size_t size, unsigned flags,
                        pugi::xml_encoding encoding) {
    const ByteView bytes(data, size);
    return checked(doc, doc.load_buffer(data, size, reader_flags(flags), encoding), data, size, bytes);
}

pugi::xml_node load_xml_inplace(pugi::xml_document& doc, void* data, std::size_t size, unsigned flags,
                                pugi::xml_encoding encoding) {
    const ByteView bytes(data, size);
    return checked(doc, doc.load_buffer_inplace(data, size, reader_flags(flags), encoding), data, size, bytes);
}

bool is_element(pugi::xml_node n, const char* name) {
    return n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0;
}

pugi::xml_node first_descendant(pugi::xml_node n, const char* name) {
    return n.find_node([name](pugi::xml_node x) { return is_element(x, name); });
}

std::vector<pugi::xml_node> descendants(pugi::xml_node n, const char* name) {
    struct Walker : pugi::xml_tree_walker {
        const char* name = nullptr;
        std::vector<pugi::xml_node> out;
        bool for_each(pugi::xml_node& x) override {
            if (is_element(x, name)) out.push_back(x);
            return true;
        }
    } w;
    w.name = name;
    n.traverse(w);
    return std::move(w.out);
}

std::optional<std::string> first_child_value(pugi::xml_node e) {
    pugi::xml_node c = e.first_child();
    switch (c.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
        case pugi::node_comment:
        case pugi::node_pi: return std::string(c.value());
        default: return std::nullopt;
    }
}

}  // namespace tool
