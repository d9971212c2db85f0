#pragma once
// Element lookups in a parsed pugixml document, by local tag name and in document order.
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

namespace tool {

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
