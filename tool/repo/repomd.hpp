#pragma once
// The data entries of a repository index (repodata/repomd.xml), read the one way every module
// that fetches repository metadata reads them. Texts stay as written: each caller judges them
// and raises its own errors.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "tool/net/http.hpp"

namespace tool::repo {

/// One child element of an entry: whether it is there and its first text (none when empty).
struct Field {
    bool present = false;
    std::optional<std::string> text;
    std::string type;  // its "type" attribute (checksums)
};

/// One "data" element: one metadata file of the repository.
struct Entry {
    std::string type;  // the "type" attribute, "" without one
    bool has_location = false;
    std::optional<std::string> location;  // the "href" of "location"; none without one
    Field checksum, open_checksum, timestamp, size, open_size;

    /// What the strict reading needs and the entry lacks, in this order: "checksum" (or its
    /// text), "location", "timestamp" (or its text), "size" (or its text).
    struct Lack {
        const char* element;
        bool empty;  // present without text
    };
    std::optional<Lack> lack() const;

    /// The checksum of the file as stored (compressed) and of its content once decoded; none
    /// when the element or its text is missing.
    std::optional<http::Checksum> digest() const;
    std::optional<http::Checksum> open_digest() const;
    /// "size" and "open-size" in bytes as size_number reads them; none when absent, empty, not a
    /// whole number or negative.
    std::optional<unsigned long long> size_bytes() const;
    std::optional<unsigned long long> open_size_bytes() const;
};

/// A size the index gives ("size", "open-size"), read the one way every reader of repository
/// metadata reads it: as Python's int() reads a decimal text (blanks around, a sign, single '_'
/// between digits, any Unicode decimal digits), a value past 64 bits held at the nearest end, so
/// that it compares with file sizes as the number itself does. Nothing where int() refuses it.
std::optional<long long> size_number(std::string_view text);

/// What a metadata file decodes to at most once `compressed` bytes of it have been read: the
/// "open-size" it declares where that is below what real metadata inflates to
/// (tool::inflate_limit), else that limit. A mirror's declaration never raises the bound.
unsigned long long decoded_bound(std::optional<unsigned long long> open_size, unsigned long long compressed);

/// The pugixml flags every reader parses repository metadata with: whitespace-only text,
/// comments and processing instructions stay nodes, so that an element's first child is the
/// document's own ("<checksum> <![CDATA[]]>abc</checksum>" reads " abc").
inline constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments |
                                        pugi::parse_pi;

/// Parses a repository index (or another metadata document) with kParseFlags, the encoding as
/// it declares; a document that is not well-formed is tool::XmlNotWellFormed. Returns the root.
pugi::xml_node load(pugi::xml_document& doc, std::string_view body);
/// The same for a document read from `source`: one that is not well-formed is tool::ValueError
/// "not well-formed XML (<reason>) at offset <n>: <source as messages show it>".
pugi::xml_node load(pugi::xml_document& doc, std::string_view body, const std::string& source);

/// The entry of one "data" element.
Entry read_entry(pugi::xml_node data);
/// Every "data" element below `root`, at any depth, in document order.
std::vector<Entry> entries(pugi::xml_node root);

/// The largest "size" or "open-size" of `list`: what the repository declares for its largest file.
unsigned long long largest_declared(const std::vector<Entry>& list);

}  // namespace tool::repo
