#pragma once
// Strict loading of outside XML into pugixml, and element lookups by local tag name in document
// order.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace tool {

/// Deepest element nesting accepted in outside XML: repository metadata nests under ten levels and
/// hub answers under fifty; the readers convert recursively, and this keeps them far inside a stack.
inline constexpr std::size_t kXmlMaxDepth = 1000;

/// A document that is not well-formed or nests deeper than kXmlMaxDepth. The description is
/// libexpat's message; `offset` is the byte offset pugixml reports for a refusal of its own, which
/// only a document libexpat accepted can meet.
class XmlNotWellFormed : public std::runtime_error {
public:
    explicit XmlNotWellFormed(const std::string& description, std::optional<std::ptrdiff_t> offset = std::nullopt)
        : std::runtime_error(description), offset(offset) {}
    std::optional<std::ptrdiff_t> offset;
};

/// Parses `size` bytes at `data` into `doc` with the pugixml `flags` (which may not ask for a
/// fragment) and returns the root element. libexpat judges the document first: whatever it refuses
/// is refused with its message. `encoding` is encoding_auto to honour a byte order mark and the
/// declared encoding (UTF-8, UTF-16, ISO-8859-1 and US-ASCII; any other is an unknown encoding), or
/// the one to read the bytes in whatever they declare, as libexpat is told it (a UTF-16 byte order
/// mark still wins; UTF-32 and wchar_t throw std::invalid_argument); the tree holds UTF-8.
/// Refused besides: references to entities other than the five predefined ones (no entity
/// of the document's own is ever expanded into the tree) and nesting deeper than kXmlMaxDepth.
/// No external entity or DTD is ever read. References resolve as with pugi::parse_escapes.
/// Texts read as libexpat reports them: an empty CDATA section makes no node (the texts on both
/// sides of it are one), and parse_eol normalises the line ends of processing instructions too.
/// UTF-16 text with a surrogate that does not pair is refused as malformed. With
/// DefaultAttributes::added, an element gets the attributes the DOCTYPE's ATTLIST declarations
/// default for it, after its own, as ElementTree reads them (a DOM reader such as minidom leaves
/// them out); their total is bounded as libexpat's memory is, and a document that declares a
/// general entity and defaults an attribute is refused as one referring to it would be.
enum class DefaultAttributes { left_out, added };
pugi::xml_node load_xml(pugi::xml_document& doc, const void* data, std::size_t size, unsigned flags,
                        pugi::xml_encoding encoding, DefaultAttributes defaults = DefaultAttributes::left_out);
/// The same, parsing in place: `data` must outlive `doc`.
pugi::xml_node load_xml_inplace(pugi::xml_document& doc, void* data, std::size_t size, unsigned flags,
                                pugi::xml_encoding encoding, DefaultAttributes defaults = DefaultAttributes::left_out);

/// Whether `n` is an element named `name`.
bool is_element(pugi::xml_node n, const char* name);

/// The first element `name` below `n`, any depth, in document order; a null node when none.
pugi::xml_node first_descendant(pugi::xml_node n, const char* name);

/// Every element `name` below `n`, any depth, in document order.
std::vector<pugi::xml_node> descendants(pugi::xml_node n, const char* name);

/// The value of `e`'s first child node (text, CDATA, comment or processing instruction);
/// nothing when `e` is null, has no child or the child is an element.
std::optional<std::string> first_child_value(pugi::xml_node e);

}  // namespace tool
