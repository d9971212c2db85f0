#include "ovcheck/app_check/repo_check/repo/markuptree.hpp"

#include <pugixml.hpp>

#include <map>
#include <memory>
#include <vector>

#include "ovcheck/utils/utils.hpp"
#include "tool/fileio.hpp"
#include "tool/pytext.hpp"

namespace ovcheck {

struct Markuptree::Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::optional<std::string> text;
    std::vector<Element> children;
};

namespace {

class ParseFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Scope = std::map<std::string, std::string>;  // prefix ("" the default) -> namespace URI

std::string qualified(const std::string& raw, const Scope& scope, bool attribute) {
    size_t colon = raw.find(':');
    std::string prefix = colon == std::string::npos ? "" : raw.substr(0, colon);
    std::string local = colon == std::string::npos ? raw : raw.substr(colon + 1);
    if (prefix.empty() && attribute) return raw;  // unprefixed attributes are in no namespace
    auto it = scope.find(prefix);
    if (it == scope.end()) {
        if (prefix.empty()) return raw;
        throw ParseFailure("unbound prefix: " + raw);
    }
    if (it->second.empty()) return local;
    return "{" + it->second + "}" + local;
}

Markuptree::Element build(const pugi::xml_node& node, Scope scope) {
    for (auto attr : node.attributes()) {
        std::string n = attr.name();
        if (n == "xmlns") scope[""] = attr.value();
        else if (n.starts_with("xmlns:")) scope[n.substr(6)] = attr.value();
    }
    Markuptree::Element e;
    e.name = qualified(node.name(), scope, false);
    for (auto attr : node.attributes()) {
        std::string n = attr.name();
        if (n == "xmlns" || n.starts_with("xmlns:")) continue;
        e.attributes.emplace_back(qualified(n, scope, true), attr.value());
    }
    bool before_child = true;
    for (auto child : node.children()) {
        if (child.type() == pugi::node_element) {
            before_child = false;
            e.children.push_back(build(child, scope));
        } else if (before_child && (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)) {
            e.text = e.text.value_or("") + child.value();
        }
    }
    return e;
}

// Loads `data` (kept alive and modified in place by the caller's document); ParseFailure with the
// parser's description when it is not well-formed. Returns the root element.
pugi::xml_node load_document(pugi::xml_document& doc, std::string& data, pugi::xml_encoding encoding) {
    // No DOCTYPE node, only the predefined entities, comments dropped; blank character data is
    // kept so that text around comments joins as written.
    auto result = doc.load_buffer_inplace(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata, encoding);
    if (!result) throw ParseFailure(std::string(result.description()) + ": offset " + std::to_string(result.offset));
    pugi::xml_node root = doc.document_element();
    if (!root) throw ParseFailure("no element found");
    return root;
}

Scope root_scope() { return Scope{{"xml", "http://www.w3.org/XML/1998/namespace"}}; }

Markuptree::Element parse_document(std::string data, pugi::xml_encoding encoding) {
    pugi::xml_document doc;
    return build(load_document(doc, data, encoding), root_scope());
}

// The body of `xml_url` ready for the parser: inflated, decompressed or strictly decoded.
std::pair<std::string, pugi::xml_encoding> prepared_body(const std::string& xml_url) {
    std::string body = Download::request(xml_url).content;
    if (body.size() >= 4 && body.compare(0, 4, "\x1f\x8b\x08\x00", 4) == 0)
        return {decompress(body, tool::Compression::gzip), pugi::encoding_auto};
    if (body.size() >= 4 && body.compare(0, 4, "\x28\xb5\x2f\xfd", 4) == 0)
        return {decompress(body, tool::Compression::zstd), pugi::encoding_auto};
    try {
        // Already text: a declared encoding is not consulted.
        return {tool::decode_utf8_strict(body), pugi::encoding_utf8};
    } catch (const tool::UnicodeDecodeError& e) {
        throw XMLParseError(std::string("解析xml失败 ") + e.what());
    }
}

tool::Json document_result(const Markuptree& tree, const Markuptree::Element& root, const std::string& attr_prefix,
                           const std::string& text_key) {
    tool::Json out = tool::Json::object();
    out[tree._handle_namespace(root.name)] = tree.xml_to_dict(&root, attr_prefix, text_key);
    return out;
}

}  // namespace

std::string Markuptree::_handle_namespace(const std::string& tag) const {
    if (!strip_ns) return tag;
    if (!tag.starts_with("{")) return tag;
    size_t close = tag.find('}');
    if (close != std::string::npos && close > 0) return tag.substr(close + 1);
    return tag;
}

tool::Json Markuptree::xml_to_dict(const Element* element, const std::string& attr_prefix,
                                   const std::string& text_key) const {
    if (!element) return nullptr;
    tool::Json out = tool::Json::object();
    for (auto& [name, value] : element->attributes) out[attr_prefix + _handle_namespace(name)] = value;
    if (!element->children.empty()) {
        for (auto& child : element->children) {
            tool::Json value = xml_to_dict(&child, attr_prefix, text_key);
            std::string key = _handle_namespace(child.name);
            auto it = out.find(key);
            if (it == out.end()) {
                out[key] = std::move(value);
            } else {
                if (!it->is_array()) *it = tool::Json::array({std::move(*it)});
                it->push_back(std::move(value));
            }
        }
    } else {
        std::string text = tool::py_strip(element->text.value_or(""));
        if (!text.empty()) out[text_key] = text;
    }
    if (out.size() == 1 && out.begin().key() == text_key) return out.begin().value();
    return out;
}

tool::Json Markuptree::parse_from_data(const std::string& xml_string, const std::string& attr_prefix,
                                       const std::string& text_key, bool strip_ns) {
    Markuptree tree(strip_ns);
    try {
        Element root = parse_document(xml_string, pugi::encoding_auto);
        return document_result(tree, root, attr_prefix, text_key);
    } catch (const ParseFailure&) {
        throw XMLParseError("解析xml失败");
    }
}

tool::Json Markuptree::parse_from_file(const std::string& file_path, const std::string& attr_prefix,
                                       const std::string& text_key, bool strip_ns) {
    std::string data = tool::read_file(file_path);
    Markuptree tree(strip_ns);
    try {
        Element root = parse_document(data, pugi::encoding_auto);
        return document_result(tree, root, attr_prefix, text_key);
    } catch (const ParseFailure&) {
        throw XMLParseError("解析xml失败");
    }
}

tool::Json Markuptree::parse_from_url(const std::string& xml_url, const std::string& attr_prefix,
                                      const std::string& text_key, bool strip_ns) {
    Markuptree tree(strip_ns);
    auto [document, encoding] = prepared_body(xml_url);
    try {
        Element root = parse_document(std::move(document), encoding);
        return document_result(tree, root, attr_prefix, text_key);
    } catch (const ParseFailure& e) {
        throw XMLParseError(std::string("解析xml失败 ") + e.what());
    }
}

void Markuptree::each_child_from_url(const std::string& xml_url, const std::string& root_key,
                                     const std::string& child_key,
                                     const std::function<void(const tool::Json&)>& visit) {
    Markuptree tree;
    auto [document, encoding] = prepared_body(xml_url);
    pugi::xml_document doc;
    pugi::xml_node root;
    Scope scope = root_scope();
    std::string root_name;
    try {
        root = load_document(doc, document, encoding);
        for (auto attr : root.attributes()) {
            std::string n = attr.name();
            if (n == "xmlns") scope[""] = attr.value();
            else if (n.starts_with("xmlns:")) scope[n.substr(6)] = attr.value();
        }
        root_name = qualified(root.name(), scope, false);
        // The whole conversion would refuse an undeclared prefix anywhere in the document.
        for (auto attr : root.attributes()) {
            std::string n = attr.name();
            if (n != "xmlns" && !n.starts_with("xmlns:")) qualified(n, scope, true);
        }
    } catch (const ParseFailure& e) {
        throw XMLParseError(std::string("解析xml失败 ") + e.what());
    }
    if (tree._handle_namespace(root_name) != root_key) throw tool::KeyError(root_key);
    // Children are converted one at a time.
    for (auto child : root.children()) {
        if (child.type() != pugi::node_element) continue;
        Element e;
        try {
            e = build(child, scope);
        } catch (const ParseFailure& err) {
            throw XMLParseError(std::string("解析xml失败 ") + err.what());
        }
        if (tree._handle_namespace(e.name) == child_key) visit(tree.xml_to_dict(&e));
    }
}

}  // namespace ovcheck
