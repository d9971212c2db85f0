#pragma once
// XML documents as nested ordered mappings: attributes under a prefix, repeated children as
// lists, leaf text under a key (or alone). External DTDs and entities are never read; the
// document's own ATTLIST defaults are applied, as ElementTree applies them.
#include <functional>
#include <optional>
#include <string>

#include "tool/base/pyjson.hpp"
#include "tool/net/http.hpp"

namespace ovcheck {

/// What a repository index says of a document it names: the digest and size of its bytes as
/// served, and the size it decodes to. The fetch stops past the size and refuses another digest;
/// the decoding stops past the open size (never later than without it).
struct Announced {
    std::optional<tool::http::Checksum> digest;
    std::optional<unsigned long long> size;
    std::optional<unsigned long long> open_size;
};

/// The converter of parsed XML elements into nested mappings.
class Markuptree {
public:
    /// `strip_ns`: keys without their "{uri}" part.
    explicit Markuptree(bool strip_ns = true) : strip_ns(strip_ns) {}

    /// The one-entry mapping from the root's name to its converted value. Not well-formed:
    /// XMLParseError "解析xml失败".
    static tool::Json parse_from_data(const std::string& xml_string, const std::string& attr_prefix = "@",
                                      const std::string& text_key = "#text", bool strip_ns = true);
    /// A missing or unreadable file is tool::OSError.
    static tool::Json parse_from_file(const std::string& file_path, const std::string& attr_prefix = "@",
                                      const std::string& text_key = "#text", bool strip_ns = true);
    /// The body of `xml_url`: gzip (1f 8b 08 00) or Zstandard by its first bytes, else strict
    /// UTF-8. Fetch failures are Download's DownloadError; decompression failures pass through,
    /// except that a body inflating beyond tool::inflate_limit is XMLParseError.
    static tool::Json parse_from_url(const std::string& xml_url, const std::string& attr_prefix = "@",
                                     const std::string& text_key = "#text", bool strip_ns = true);

    /// The document at `xml_url`, read as parse_from_url reads it, handed out one piece at a time:
    /// `visit` gets each child element of the root whose key is `child_key`, converted alone, in
    /// document order (the values parse_from_url would list under that key). tool::KeyError when
    /// the root's key is not `root_key`. Large documents never exist whole as mappings.
    /// With `announced`, the body is checked against it first: DownloadError naming the URL.
    static void each_child_from_url(const std::string& xml_url, const std::string& root_key,
                                    const std::string& child_key, const std::function<void(const tool::Json&)>& visit,
                                    const Announced* announced = nullptr);

    /// The name to use as a key: without its "{uri}" part when strip_ns is set.
    std::string _handle_namespace(const std::string& tag) const;

    /// Whether keys lose their "{uri}" part.
    bool strip_ns;

    /// A parsed element with names in "{uri}local" form.
    struct Element;
    /// `element` as a mapping: attributes under `attr_prefix` + name, children under their names
    /// (repeated ones as a list), the stripped text of a leaf under `text_key`, or the text alone
    /// when it is all there is; null for no element.
    tool::Json xml_to_dict(const Element* element, const std::string& attr_prefix = "@",
                           const std::string& text_key = "#text") const;
};

}  // namespace ovcheck
