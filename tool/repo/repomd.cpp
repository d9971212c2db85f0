/*
 * Turns the data elements of a repository index into Entry values and reads digests and byte
 * counts out of them on request. load parses the document, entries walks it, and read_entry copies
 * each element's texts unchanged through field. The Entry methods interpret those texts only when
 * called, so a malformed size shows up as an empty optional, not as a parse error. Entries own
 * their strings and do not depend on the parsed document afterwards.
 */
#include "tool/repo/repomd.hpp"

#include <algorithm>
#include <limits>

#include "tool/archive/decompress.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/formats/xmlnodes.hpp"

namespace tool::repo {

namespace {

// An absent element leaves present false; an element without text has present true and no text.
// lack() relies on that difference.
Field field(pugi::xml_node data, const char* name) {
    Field f;
    pugi::xml_node e = first_descendant(data, name);
    if (!e) return f;
    f.present = true;
    f.text = first_child_value(e);
    f.type = e.attribute("type").value();
    return f;
}

std::optional<http::Checksum> digest_of(const Field& f) {
    if (!f.text || f.text->empty()) return std::nullopt;
    return http::Checksum{f.type, py_strip(*f.text)};
}

std::optional<unsigned long long> bytes_of(const Field& f) {
    if (!f.text) return std::nullopt;
    std::optional<long long> n = size_number(*f.text);
    // Negatives are refused before the cast, which would turn -1 into 18446744073709551615.
    if (!n || *n < 0) return std::nullopt;
    return static_cast<unsigned long long>(*n);
}

}  // namespace

std::optional<long long> size_number(std::string_view text) { return py_int_clamped(text); }

unsigned long long decoded_bound(std::optional<unsigned long long> open_size, unsigned long long compressed) {
    // The largest count whose product with kInflateRatio still fits size_t; compressed is held to
    // it before being narrowed.
    const std::size_t most = std::numeric_limits<std::size_t>::max() / kInflateRatio;
    const unsigned long long limit = inflate_limit(static_cast<std::size_t>(std::min<unsigned long long>(compressed,
                                                                                                         most)));
    // With a limit of 1000, a declared 400 gives 400, while a declared 5000 or no declaration
    // gives 1000.
    return open_size ? std::min(*open_size, limit) : limit;
}

pugi::xml_node load(pugi::xml_document& doc, std::string_view body) {
    return load_xml(doc, body.data(), body.size(), kParseFlags, pugi::encoding_auto);
}

pugi::xml_node load(pugi::xml_document& doc, std::string_view body, const std::string& source) {
    try {
        return load(doc, body);
    } catch (const XmlNotWellFormed& e) {
        const std::string at = e.offset ? " at offset " + std::to_string(*e.offset) : "";
        throw ValueError(std::string("not well-formed XML (") + e.what() + ")" + at + ": " +
                         http::url_for_display(source));
    }
}

std::optional<Entry::Lack> Entry::lack() const {
    // Only the first lack is reported. The presence flag doubles as Lack::empty: true means the
    // element is there without text, false that it is absent.
    if (!checksum.present || !checksum.text) return Lack{"checksum", checksum.present};
    if (!has_location) return Lack{"location", false};
    if (!timestamp.present || !timestamp.text) return Lack{"timestamp", timestamp.present};
    if (!size.present || !size.text) return Lack{"size", size.present};
    return std::nullopt;
}

std::optional<http::Checksum> Entry::digest() const { return digest_of(checksum); }
std::optional<http::Checksum> Entry::open_digest() const { return digest_of(open_checksum); }
std::optional<unsigned long long> Entry::size_bytes() const { return bytes_of(size); }
std::optional<unsigned long long> Entry::open_size_bytes() const { return bytes_of(open_size); }

Entry read_entry(pugi::xml_node data) {
    Entry e;
    e.type = data.attribute("type").value();
    if (pugi::xml_node loc = first_descendant(data, "location")) {
        e.has_location = true;
        // An empty href is kept as an empty string, distinct from no href at all.
        if (pugi::xml_attribute href = loc.attribute("href")) e.location = href.value();
    }
    e.checksum = field(data, "checksum");
    e.open_checksum = field(data, "open-checksum");
    e.timestamp = field(data, "timestamp");
    e.size = field(data, "size");
    e.open_size = field(data, "open-size");
    return e;
}

std::vector<Entry> entries(pugi::xml_node root) {
    std::vector<Entry> out;
    for (pugi::xml_node data : descendants(root, "data")) out.push_back(read_entry(data));
    return out;
}

unsigned long long largest_declared(const std::vector<Entry>& list) {
    unsigned long long most = 0;
    // Sizes that are missing or unreadable count as 0, so an empty list also gives 0.
    for (const Entry& e : list) most = std::max({most, e.size_bytes().value_or(0), e.open_size_bytes().value_or(0)});
    return most;
}

}  // namespace tool::repo
