#include "tool/formats/xmlnodes.hpp"

#include <expat.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "tool/base/pytext.hpp"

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
            int v = hex ? hex_digit(d) : d >= '0' && d <= '9' ? d - '0' : -1;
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

void resolve_attributes(pugi::xml_node element) {
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute())
        if (auto v = resolved(a.value(), true)) a.set_value(v->c_str());
}

// `value` with its line ends as libexpat gives them ("\r\n" and a lone "\r" as "\n"), or nothing
// when it holds no "\r".
std::optional<std::string> eol_normalised(const char* value) {
    if (!std::strchr(value, '\r')) return std::nullopt;
    std::string out;
    for (const char* p = value; *p; ++p) {
        if (*p != '\r') {
            out += *p;
            continue;
        }
        out += '\n';
        if (p[1] == '\n') ++p;
    }
    return out;
}

// An empty CDATA section is no text to libexpat: it makes no node, and the text on both sides of
// it is one text node, as a DOM reader over libexpat builds it. References are resolved later.
void join_across_empty_cdata(pugi::xml_node element) {
    for (pugi::xml_node c = element.first_child(); c;) {
        pugi::xml_node next = c.next_sibling();
        if (c.type() == pugi::node_cdata && !*c.value()) {
            pugi::xml_node before = c.previous_sibling();
            element.remove_child(c);
            if (before.type() == pugi::node_pcdata && next.type() == pugi::node_pcdata) {
                before.set_value((std::string(before.value()) + next.value()).c_str());
                pugi::xml_node after = next.next_sibling();
                element.remove_child(next);
                next = after;
            }
        }
        c = next;
    }
}

// Moves `n` to the next node below `root` in document order, without recursion; false past the
// last one.
bool next_in_order(pugi::xml_node& n, const pugi::xml_node& root) {
    if (n.first_child()) {
        n = n.first_child();
        return true;
    }
    while (n != root && !n.next_sibling()) n = n.parent();
    if (n == root) return false;
    n = n.next_sibling();
    return true;
}

// The texts made as libexpat makes them, in one pass over the whole tree without recursion (libexpat
// has bounded the nesting already): references resolved, empty CDATA sections gone and, with
// parse_eol, the line ends of processing instructions normalised as pugixml does the other nodes'.
void resolve_tree(pugi::xml_node root, unsigned flags) {
    pugi::xml_node n = root;
    while (true) {
        if (n.type() == pugi::node_element) {
            resolve_attributes(n);
            join_across_empty_cdata(n);
        } else if (n.type() == pugi::node_pcdata) {
            if (auto v = resolved(n.value(), false)) n.set_value(v->c_str());
        } else if (n.type() == pugi::node_pi && (flags & pugi::parse_eol)) {
            if (auto v = eol_normalised(n.value())) n.set_value(v->c_str());
        }
        if (!next_in_order(n, root)) return;
    }
}

// What libexpat may hold at once for a document of `size` bytes. Its own amplification bound
// (libexpat's defaults, as python3 applies them) limits the work entities cost, not what they
// leave in memory: an attribute value or default is stored expanded, up to a hundredfold the
// document. Kept to eight times the document, above the five a single long token (a comment, an
// attribute value) takes while libexpat's buffer and pool double, and to no less than 64 MiB.
size_t expat_memory_bound(size_t size) {
    constexpr size_t kFactor = 8, kFloor = size_t{64} << 20;
    if (size > SIZE_MAX / kFactor) return SIZE_MAX;
    return std::max(size * kFactor, kFloor);
}

// libexpat's allocations, counted against what the pass may hold. Its memory suite takes no
// context, so an allocation finds the pass in progress on this thread; each block records the
// budget it was counted against.
struct ExpatBudget {
    size_t left;
};
thread_local ExpatBudget* t_expat_budget = nullptr;

struct BlockHeader {
    size_t size;
    ExpatBudget* budget;
};
constexpr size_t kHeaderRoom = alignof(std::max_align_t) > sizeof(BlockHeader) ? alignof(std::max_align_t)
                                                                               : sizeof(BlockHeader);

BlockHeader* header_of(void* p) { return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(p) - kHeaderRoom); }

void* expat_malloc(size_t n) {
    ExpatBudget* b = t_expat_budget;
    if ((b && n > b->left) || n > SIZE_MAX - kHeaderRoom) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(n + kHeaderRoom));
    if (!raw) return nullptr;
    if (b) b->left -= n;
    *reinterpret_cast<BlockHeader*>(raw) = {n, b};
    return raw + kHeaderRoom;
}

void expat_free(void* p) {
    if (!p) return;
    BlockHeader* h = header_of(p);
    if (h->budget) h->budget->left += h->size;
    std::free(h);
}

void* expat_realloc(void* p, size_t n) {
    if (!p) return expat_malloc(n);
    BlockHeader* h = header_of(p);
    const BlockHeader was = *h;
    if ((was.budget && n > was.size && n - was.size > was.budget->left) || n > SIZE_MAX - kHeaderRoom) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::realloc(h, n + kHeaderRoom));
    if (!raw) return nullptr;
    if (was.budget) was.budget->left = was.budget->left + was.size - n;
    *reinterpret_cast<BlockHeader*>(raw) = {n, was.budget};
    return raw + kHeaderRoom;
}

constexpr XML_Memory_Handling_Suite kExpatMemory{&expat_malloc, &expat_realloc, &expat_free};

// Makes `budget` the one this thread's allocations are counted against while it lives.
class BudgetScope {
public:
    explicit BudgetScope(ExpatBudget& budget) : previous_(t_expat_budget) { t_expat_budget = &budget; }
    ~BudgetScope() { t_expat_budget = previous_; }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

private:
    ExpatBudget* previous_;
};

// An attribute libexpat added to an element from the DOCTYPE's ATTLIST defaults: the element's
// place among all elements in document order (pugixml keeps that order), its name and its value
// (references already resolved).
struct DefaultedAttribute {
    size_t element;
    std::string name, value;
};

// libexpat is the judge of well-formedness and of the encoding; pugixml then builds the tree from
// the bytes libexpat accepted, told the encoding libexpat read them in.
class ExpatPass {
public:
    ExpatPass(const char* encoding, size_t size, DefaultAttributes defaults)
        : budget_{expat_memory_bound(size)},
          defaults_left_(defaults == DefaultAttributes::added ? budget_.left : 0),
          scope_(budget_),
          parser_(XML_ParserCreate_MM(encoding, &kExpatMemory, nullptr)) {
        if (!parser_) throw std::bad_alloc();
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &ExpatPass::start, &ExpatPass::end);
        XML_SetXmlDeclHandler(parser_, &ExpatPass::declaration);
        if (defaults == DefaultAttributes::added) {
            keep_defaults_ = true;
            XML_SetEntityDeclHandler(parser_, &ExpatPass::entity);
        }
    }
    ~ExpatPass() { XML_ParserFree(parser_); }
    ExpatPass(const ExpatPass&) = delete;
    ExpatPass& operator=(const ExpatPass&) = delete;

    // Refuses what libexpat refuses, with its message; external entities and DTDs are never read,
    // as no handler for them is set.
    void run(const char* data, size_t size) {
        // In pieces, so that libexpat's own buffer stays small and an int holds every length.
        constexpr size_t kPiece = 1 << 20;
        size_t at = 0;
        do {
            const size_t n = std::min(kPiece, size - at);
            if (XML_Parse(parser_, data + at, static_cast<int>(n), at + n == size) != XML_STATUS_OK) {
                if (too_deep_) refuse("elements nested deeper than " + std::to_string(kXmlMaxDepth) + " levels");
                if (too_many_defaults_) refuse("attribute defaults beyond " + std::to_string(budget_limit_) + " bytes");
                refuse(XML_ErrorString(XML_GetErrorCode(parser_)));
            }
            at += n;
        } while (at < size);
        // A default may hold a reference to an entity of the document's own, which libexpat has
        // expanded; no such expansion reaches the tree.
        if (!defaulted_.empty() && declares_entity_) refuse("undefined entity");
    }

    // The encoding named in the XML declaration, empty when none.
    const std::string& declared() const { return declared_; }
    // The attributes the DOCTYPE's defaults add, in document order (kept only when asked for).
    std::vector<DefaultedAttribute>& defaulted() { return defaulted_; }

private:
    static void start(void* self, const XML_Char*, const XML_Char** atts) {
        auto* p = static_cast<ExpatPass*>(self);
        // Stopped at once: the rest of a hostile document costs nothing.
        if (++p->depth_ > kXmlMaxDepth) {
            p->too_deep_ = true;
            XML_StopParser(p->parser_, XML_FALSE);
            return;
        }
        const size_t element = p->elements_++;
        if (!p->keep_defaults_) return;
        // The specified attributes come first; the rest are the defaults libexpat filled in.
        for (const XML_Char** a = atts + XML_GetSpecifiedAttributeCount(p->parser_); a[0]; a += 2) {
            // Each counted with room for its record: defaults repeat on every element they name,
            // so their total is bounded as libexpat's own memory is.
            const size_t cost = std::strlen(a[0]) + std::strlen(a[1]) + sizeof(DefaultedAttribute) + 64;
            if (cost > p->defaults_left_) {
                p->too_many_defaults_ = true;
                XML_StopParser(p->parser_, XML_FALSE);
                return;
            }
            p->defaults_left_ -= cost;
            p->defaulted_.push_back({element, a[0], a[1]});
        }
    }
    static void entity(void* self, const XML_Char*, int is_parameter_entity, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
        if (!is_parameter_entity) static_cast<ExpatPass*>(self)->declares_entity_ = true;
    }
    static void end(void* self, const XML_Char*) { --static_cast<ExpatPass*>(self)->depth_; }
    static void declaration(void* self, const XML_Char*, const XML_Char* encoding, int) {
        if (encoding) static_cast<ExpatPass*>(self)->declared_ = encoding;
    }

    ExpatBudget budget_;
    size_t defaults_left_;
    size_t budget_limit_ = defaults_left_;
    BudgetScope scope_;
    XML_Parser parser_;
    size_t depth_ = 0;
    size_t elements_ = 0;
    bool too_deep_ = false;
    bool keep_defaults_ = false;
    bool too_many_defaults_ = false;
    bool declares_entity_ = false;
    std::vector<DefaultedAttribute> defaulted_;
    std::string declared_;
};

// The name libexpat knows the caller's encoding by; none lets the document choose.
const char* expat_encoding(pugi::xml_encoding encoding) {
    switch (encoding) {
        case pugi::encoding_auto: return nullptr;
        case pugi::encoding_utf8: return "UTF-8";
        case pugi::encoding_utf16_le: return "UTF-16LE";
        case pugi::encoding_utf16_be: return "UTF-16BE";
        case pugi::encoding_utf16: return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
        case pugi::encoding_latin1: return "ISO-8859-1";
        default: throw std::invalid_argument("load_xml: libexpat reads no such encoding");
    }
}

// How pugixml is to read the bytes libexpat accepted: libexpat takes a byte order mark or a zero
// byte among the first two for UTF-16 whatever it was told, else the caller's encoding, else the
// declared one (where a UTF-8 byte order mark does not stop "ISO-8859-1" from holding).
struct Reading {
    pugi::xml_encoding encoding;
    size_t skip = 0;  // a UTF-8 byte order mark pugixml would read as Latin-1 text
};

Reading reading(const unsigned char* p, size_t size, pugi::xml_encoding given, const std::string& declared) {
    if (size >= 2) {
        if ((p[0] == 0xFE && p[1] == 0xFF) || p[0] == 0) return {pugi::encoding_utf16_be};
        if ((p[0] == 0xFF && p[1] == 0xFE) || p[1] == 0) return {pugi::encoding_utf16_le};
    }
    pugi::xml_encoding e = given;
    if (e == pugi::encoding_auto)
        e = ascii_lower(declared) == "iso-8859-1" ? pugi::encoding_latin1 : pugi::encoding_utf8;
    const bool bom = size >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
    return {e, bom && e == pugi::encoding_latin1 ? size_t{3} : size_t{0}};
}

pugi::xml_node checked(pugi::xml_document& doc, const pugi::xml_parse_result& result, unsigned flags) {
    if (!result) throw XmlNotWellFormed(result.description(), result.offset);
    // Parsed as a fragment so that what stands around the root stays visible; libexpat has refused
    // anything but blanks, comments, processing instructions and a DOCTYPE there.
    pugi::xml_node root;
    for (pugi::xml_node c : doc.children()) {
        if (c.type() != pugi::node_element) continue;
        if (root) refuse("junk after document element");
        root = c;
    }
    if (!root) refuse("no element found");
    resolve_tree(root, flags);
    return root;
}

constexpr unsigned reader_flags(unsigned flags) { return (flags & ~pugi::parse_escapes) | pugi::parse_fragment; }

// libexpat reads a high surrogate as the first half of a pair whatever unit follows it, so a lone
// one would come out merged into the next character: UTF-16 text whose surrogates do not pair
// is refused as malformed.
void check_surrogates(const unsigned char* p, size_t size, pugi::xml_encoding e) {
    if (e != pugi::encoding_utf16_le && e != pugi::encoding_utf16_be) return;
    const bool le = e == pugi::encoding_utf16_le;
    bool want_low = false;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const unsigned unit = le ? p[i] | (p[i + 1] << 8) : (p[i] << 8) | p[i + 1];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (want_low != low) refuse("not well-formed (invalid token)");
        want_low = high;
    }
    if (want_low) refuse("not well-formed (invalid token)");
}

// Adds the DOCTYPE's default attributes to the elements libexpat gave them, counting the elements
// of the tree in document order as libexpat met them.
void add_defaults(pugi::xml_node root, const std::vector<DefaultedAttribute>& defaulted) {
    if (defaulted.empty()) return;
    size_t element = 0;
    auto next = defaulted.begin();
    pugi::xml_node n = root;
    while (next != defaulted.end()) {
        if (n.type() == pugi::node_element) {
            for (; next != defaulted.end() && next->element == element; ++next)
                n.append_attribute(next->name.c_str()).set_value(next->value.c_str());
            ++element;
        }
        if (!next_in_order(n, root)) return;
    }
}

template <class Load>
pugi::xml_node load(const void* data, std::size_t size, pugi::xml_encoding encoding, DefaultAttributes defaults,
                    Load load) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    ExpatPass pass(expat_encoding(encoding), size, defaults);
    pass.run(static_cast<const char*>(data), size);
    const Reading r = reading(bytes, size, encoding, pass.declared());
    check_surrogates(bytes + r.skip, size - r.skip, r.encoding);
    pugi::xml_node root = load(r.skip, size - r.skip, r.encoding);
    add_defaults(root, pass.defaulted());
    return root;
}

}  // namespace

pugi::xml_node load_xml(pugi::xml_document& doc, const void* data, std::size_t size, unsigned flags,
                        pugi::xml_encoding encoding, DefaultAttributes defaults) {
    return load(data, size, encoding, defaults, [&](size_t skip, size_t n, pugi::xml_encoding e) {
        return checked(doc, doc.load_buffer(static_cast<const char*>(data) + skip, n, reader_flags(flags), e), flags);
    });
}

pugi::xml_node load_xml_inplace(pugi::xml_document& doc, void* data, std::size_t size, unsigned flags,
                                pugi::xml_encoding encoding, DefaultAttributes defaults) {
    return load(data, size, encoding, defaults, [&](size_t skip, size_t n, pugi::xml_encoding e) {
        return checked(doc, doc.load_buffer_inplace(static_cast<char*>(data) + skip, n, reader_flags(flags), e), flags);
    });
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
