#pragma once
// Records of parsed C declarations: what the header API comparison keeps of every function,
// variable, type definition, structure and enumeration it reads, and their one-line text forms.
#include <string>
#include <variant>
#include <vector>

#include "tool/base/ordered_map.hpp"

namespace executor {

using tool::OrderedMap;

/// Enumerator values cover both the signed and the unsigned 64-bit range.
using EnumValue = __int128;
std::string enum_value_text(EnumValue v);

/// One typed declaration: a parameter, a result, a variable or a type definition.
struct BaseNodeData {
    BaseNodeData() = default;
    BaseNodeData(std::string d_type, std::string base_type, std::string is_base, std::string location = "")
        : d_type(std::move(d_type)),
          base_type(std::move(base_type)),
          is_base(std::move(is_base)),
          location(std::move(location)) {}

    std::string d_type;
    std::string base_type;
    std::string is_base;  // "true" or "false", a text on purpose
    std::string location;

    std::string str() const;
};

struct FuncNodeData {
    FuncNodeData(std::vector<BaseNodeData> args, BaseNodeData result, std::string dispalyname, std::string location)
        : args(std::move(args)),
          result(std::move(result)),
          dispalyname(std::move(dispalyname)),
          location(std::move(location)) {}

    std::vector<BaseNodeData> args;
    BaseNodeData result;
    std::string dispalyname;
    std::string location;

    std::string str() const;
};

/// One structure member; its declared type text is the base record's d_type.
struct FieldNodeData : BaseNodeData {
    FieldNodeData(std::string name, long long offset, long long size, std::string n_type, std::string base_type,
                  std::string is_base, std::string location = "")
        : BaseNodeData(std::move(n_type), std::move(base_type), std::move(is_base), std::move(location)),
          name(std::move(name)),
          offset(offset),
          size(size) {}

    std::string name;
    long long offset;  // bits
    long long size;    // bytes

    std::string str() const;
};

struct StructNodeData {
    StructNodeData(std::vector<FieldNodeData> fields, long long size, long long align, std::string location,
                   std::string n_type = "struct")
        : fields(std::move(fields)),
          size(size),
          align(align),
          location(std::move(location)),
          n_type(std::move(n_type)) {}

    std::vector<FieldNodeData> fields;
    long long size;
    long long align;
    std::string location;
    std::string n_type;

    std::string str() const;
};

/// One enumerator; its name is its key in the enumeration's member map.
struct MemNodeData {
    MemNodeData(std::string base_type, EnumValue value, std::string location = "")
        : base_type(std::move(base_type)), value(value), location(std::move(location)) {}

    std::string base_type;
    EnumValue value;
    std::string location;

    std::string str() const;
};

struct EnumNodeData {
    EnumNodeData(OrderedMap<MemNodeData> mems, long long size, std::string location, std::string n_type = "enum")
        : mems(std::move(mems)), size(size), location(std::move(location)), n_type(std::move(n_type)) {}

    OrderedMap<MemNodeData> mems;
    long long size;
    std::string location;
    std::string n_type;

    std::string str() const;
};

/// An entry of a type table: a structure or an enumeration.
using TypeNode = std::variant<StructNodeData, EnumNodeData>;
const std::string& node_kind(const TypeNode& node);
std::string node_text(const TypeNode& node);

}  // namespace executor
