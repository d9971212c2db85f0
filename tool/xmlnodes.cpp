#include "tool/xmlnodes.hpp"

#include <cstring>

namespace tool {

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
