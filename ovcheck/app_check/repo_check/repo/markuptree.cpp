#include "ovcheck/app_check/repo_check/repo/markuptree.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <pugixml.hpp>

#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/utils.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"
#include "tool/formats/digest.hpp"
#include "tool/formats/xmlnodes.hpp"
#include "tool/repo/entryfile.hpp"
#include "tool/repo/repomd.hpp"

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

// The namespace declarations in force: one stack of URIs per prefix ("" the default), pushed when
// an element declares a prefix and popped when it ends, so that no level copies its parent's.
class Scope {
public:
    Scope() { bound_["xml"].push_back("http://www.w3.org/XML/1998/namespace"); }

    /// The URI bound to `prefix`, or nothing.
    const std::string* find(const std::string& prefix) const {
        auto it = bound_.find(prefix);
        return it == bound_.end() || it->second.empty() ? nullptr : &it->second.back();
    }

    /// The declarations of one element, in force until the returned frame ends.
    class Frame {
    public:
        Frame(Scope& scope, const pugi::xml_node& node) {
            for (auto attr : node.attributes()) {
                std::string n = attr.name();
                std::string prefix;
                if (n == "xmlns")
                    prefix = "";
                else if (n.starts_with("xmlns:"))
                    prefix = n.substr(6);
                else
                    continue;
                auto& stack = scope.bound_[prefix];
                stack.push_back(attr.value());
                pushed_.push_back(&stack);
            }
        }
        ~Frame() {
            for (auto* stack : pushed_) stack->pop_back();
        }
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;

    private:
        std::vector<std::vector<std::string>*> pushed_;  // map nodes stay put while others come and go
    };

private:
    std::map<std::string, std::vector<std::string>> bound_;
};

bool is_declaration(const std::string& name) { return name == "xmlns" || name.starts_with("xmlns:"); }

std::string qualified(const std::string& raw, const Scope& scope, bool attribute) {
    size_t colon = raw.find(':');
    std::string prefix = colon == std::string::npos ? "" : raw.substr(0, colon);
    std::string local = colon == std::string::npos ? raw : raw.substr(colon + 1);
    if (prefix.empty() && attribute) return raw;  // unprefixed attributes are in no namespace
    const std::string* uri = scope.find(prefix);
    if (!uri) {
        if (prefix.empty()) return raw;
        throw ParseFailure("unbound prefix: " + raw);
    }
    if (uri->empty()) return local;
    return "{" + *uri + "}" + local;
}

// The element's own name and attributes; two attributes that name the same one are refused.
void name_element(Markuptree::Element& e, const pugi::xml_node& node, const Scope& scope) {
    e.name = qualified(node.name(), scope, false);
    bool prefixed = false;
    for (auto attr : node.attributes()) {
        std::string n = attr.name();
        if (is_declaration(n)) continue;
        prefixed = prefixed || n.find(':') != std::string::npos;
        e.attributes.emplace_back(qualified(n, scope, true), attr.value());
    }
    // The loader refused equal written names; two prefixes of one namespace remain.
    if (!prefixed || e.attributes.size() < 2) return;
    std::unordered_set<std::string_view> seen;
    for (auto& [name, value] : e.attributes)
        if (!seen.insert(name).second) throw ParseFailure("duplicate attribute: " + name);
}

// Recursion is bounded by the nesting the loader accepts.
Markuptree::Element build(const pugi::xml_node& node, Scope& scope) {
    Scope::Frame frame(scope, node);
    Markuptree::Element e;
    name_element(e, node, scope);
    bool before_child = true;
    for (auto child : node.children()) {
        if (child.type() == pugi::node_element) {
            before_child = false;
            e.children.push_back(build(child, scope));
        } else if (before_child && (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)) {
            // Appended in place: text cut into many pieces by comments stays linear.
            if (!e.text) e.text.emplace();
            e.text->append(child.value());
        }
    }
    return e;
}

// Loads `data` (kept alive and modified in place by the caller's document); ParseFailure with the
// parser's description when it is not well-formed. Returns the root element.
pugi::xml_node load_document(pugi::xml_document& doc, std::string& data, pugi::xml_encoding encoding) {
    // No DOCTYPE node, only the predefined entities, comments dropped; blank character data is
    // kept so that text around comments joins as written. The DOCTYPE's attribute defaults count,
    // as ElementTree gives them.
    try {
        return tool::load_xml_inplace(doc, data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                                      encoding, tool::DefaultAttributes::added);
    } catch (const tool::XmlNotWellFormed& e) {
        if (e.offset) throw ParseFailure(std::string(e.what()) + ": offset " + std::to_string(*e.offset));
        throw ParseFailure(e.what());
    }
}

Markuptree::Element parse_document(std::string data, pugi::xml_encoding encoding) {
    pugi::xml_document doc;
    pugi::xml_node root = load_document(doc, data, encoding);
    Scope scope;
    return build(root, scope);
}

// The body of `xml_url` ready for the parser: inflated, decompressed or strictly decoded.
std::pair<std::string, pugi::xml_encoding> prepared_body(const std::string& xml_url,
                                                         const Announced* announced = nullptr) {
    std::string body =
        Download::request(xml_url, announced && announced->size ? announced->size : std::nullopt).content;
    tool::repo::Expected expected;
    if (announced) {
        expected.digest = announced->digest;
        expected.open_size = announced->open_size;
    }
    expected.shown = xml_url;
    expected.max_bytes = body.size();  // the download kept it within the announced size
    tool::repo::EntryFile entry(expected);
    try {
        entry.take(body);
        entry.check_served();
    } catch (const tool::repo::Refused& e) {
        throw DownloadError("获取" + xml_url + "网络数据失败: " + e.what());
    }
    std::optional<tool::Compression> format;
    if (body.size() >= 4 && body.compare(0, 4, "\x1f\x8b\x08\x00", 4) == 0)
        format = tool::Compression::gzip;
    else if (body.size() >= 4 && body.compare(0, 4, "\x28\xb5\x2f\xfd", 4) == 0)
        format = tool::Compression::zstd;
    if (format) {
        // A damaged stream is the decompressor's error; one that inflates past the bound is a
        // document this reader refuses, as it refuses one nested too deep.
        try {
            return {entry.decode(*format, body), pugi::encoding_auto};
        } catch (const tool::repo::Refused& e) {
            throw XMLParseError("解析xml失败 decompressed data exceeds " + std::to_string(e.bound) + " bytes");
        }
    }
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
    return parse_from_data(tool::read_file(file_path), attr_prefix, text_key, strip_ns);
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
                                     const std::string& child_key, const std::function<void(const tool::Json&)>& visit,
                                     const Announced* announced) {
    Markuptree tree;
    auto [document, encoding] = prepared_body(xml_url, announced);
    pugi::xml_document doc;
    pugi::xml_node root;
    Scope scope;
    std::optional<Scope::Frame> root_frame;
    Element root_element;
    try {
        root = load_document(doc, document, encoding);
        root_frame.emplace(scope, root);
        // The whole conversion would refuse an undeclared prefix or a repeated attribute anywhere.
        name_element(root_element, root, scope);
    } catch (const ParseFailure& e) {
        throw XMLParseError(std::string("解析xml失败 ") + e.what());
    }
    if (tree._handle_namespace(root_element.name) != root_key) throw tool::KeyError(root_key);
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
