#pragma once
// The data entries of a repository index (repodata/repomd.xml), read the one way every module
// that fetches repository metadata reads them. Texts stay as written: each caller judges them
// and raises its own errors.
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "tool/http.hpp"

namespace tool::repomd {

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
    /// "size" and "open-size" as whole numbers of bytes (blanks around allowed); none when
    /// absent, empty or not a whole number.
    std::optional<unsigned long long> size_bytes() const;
    std::optional<unsigned long long> open_size_bytes() const;
};

/// The entry of one "data" element.
Entry read_entry(pugi::xml_node data);
/// Every "data" element below `root`, at any depth, in document order.
std::vector<Entry> entries(pugi::xml_node root);

/// The largest "size" or "open-size" of `list`: what the repository declares for its largest file.
unsigned long long largest_declared(const std::vector<Entry>& list);

}  // namespace tool::repomd
