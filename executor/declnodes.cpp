/*
 * Renders parsed declaration nodes as one-line text in a constructor-like form. node_text picks
 * the str() of whichever node type the variant holds, and that str() builds its result from the
 * nested ones: a function renders its arguments through list_text, an enum its members, whose
 * values go through enum_value_text. Nothing here changes a node.
 */
#include "executor/declnodes.hpp"

namespace executor {

namespace {

template <class T>
std::string list_text(const std::vector<T>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i].str();
    }
    return out + "]";
}

}  // namespace

std::string enum_value_text(EnumValue v) {
    // The digit loop below yields no digits for zero, so zero is answered here.
    if (v == 0) return "0";
    bool neg = v < 0;
    // Adding 1 before negating keeps the most negative value from overflowing: -5 becomes 4, then
    // 5 once unsigned.
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string digits;
    while (u) {
        // Digits arrive lowest first, so each goes in front: 120 grows as 0, 20, 120.
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    return neg ? "-" + digits : digits;
}

std::string BaseNodeData::str() const {
    return "BaseNodeData(d_type='" + d_type + "', base_type=" + base_type + ", is_base=" + is_base +
           ", location=" + location + ")";
}

std::string FuncNodeData::str() const {
    return "FuncNodeData(args='" + list_text(args) + "', result=" + result.str() + ", dispalyname=" + dispalyname +
           ", location=" + location + ")";
}

std::string FieldNodeData::str() const {
    return "FieldNodeData(name='" + name + "', offset=" + std::to_string(offset) + ", size=" + std::to_string(size) +
           ")";
}

std::string StructNodeData::str() const {
    return "StructNodeData(fields='" + list_text(fields) + "', size=" + std::to_string(size) +
           ", align=" + std::to_string(align) + ", location=" + location + ", n_type=" + n_type + ")";
}

std::string MemNodeData::str() const {
    return "MemNodeData(base_type='" + base_type + "', value=" + enum_value_text(value) + ", location=" + location +
           ")";
}

std::string EnumNodeData::str() const {
    std::string m = "{";
    bool first = true;
    for (const auto& [name, mem] : mems) {
        if (!first) m += ", ";
        first = false;
        m += "'" + name + "': " + mem.str();
    }
    m += "}";
    return "EnumNodeData(mems='" + m + "', size=" + std::to_string(size) + ", location=" + location +
           ", n_type=" + n_type + ")";
}

const std::string& node_kind(const TypeNode& node) {
    // The spelled-out reference return type matters: a deduced one would copy the string and leave
    // the caller a dangling reference. The result lives only as long as the node.
    return std::visit([](const auto& n) -> const std::string& { return n.n_type; }, node);
}

std::string node_text(const TypeNode& node) {
    return std::visit([](const auto& n) { return n.str(); }, node);
}

}  // namespace executor
