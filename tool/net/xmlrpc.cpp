/*
 * Turns JSON values into XML-RPC documents and back, and makes a remote call over HTTP POST. Going
 * out, method_call, method_response and fault_response each build one string, with write_value
 * recursing through arrays and structs. Coming in, parse_call and parse_response have load parse
 * and check the document, then parse_value descends through it using elements, only_child and
 * text_of, which throw on content that does not fit. A malformed document, a fault answer and a
 * status other than 200 surface as three different exception types, while transfer errors from
 * http::post pass through.
 */
#include "tool/net/xmlrpc.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include <pugixml.hpp>

#include "tool/base/pytext.hpp"
#include "tool/formats/xmlnodes.hpp"

namespace tool::xmlrpc {

// The base class is initialised before the members, so the message is built from `text` while it
// is still intact; only then is the parameter moved into the member of the same name.
XmlRpcFault::XmlRpcFault(long long code, std::string text)
    : std::runtime_error("<Fault " + std::to_string(code) + ": " + py_repr(text) + ">"),
      code(code),
      text(std::move(text)) {}

namespace {

std::string without_scheme(const std::string& url) {
    auto at = url.find("://");
    return at == std::string::npos ? url : url.substr(at + 3);
}

}  // namespace

XmlRpcProtocolError::XmlRpcProtocolError(const std::string& url, long status)
    : std::runtime_error("<ProtocolError for " + without_scheme(url) + ": " + std::to_string(status) + ">"),
      status(status) {}

// ---- writing ----

namespace {

// Quotes stay as they are because the result is placed between tags, not in an attribute. Working
// on one input character at a time keeps the '&' of an inserted entity from being escaped again.
void escape_into(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
}

// Appends to `out` as it goes, so a throw deep inside a nested value leaves a half-written string;
// the callers hold that string as a local, and it is dropped with the exception.
void write_value(std::string& out, const Json& value) {
    out += "<value>";
    switch (value.type()) {
        case Json::value_t::null: out += "<nil/>"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "<boolean>1</boolean>" : "<boolean>0</boolean>"; break;
        case Json::value_t::number_integer: {
            long long n = value.get<long long>();
            // The narrow form is used whenever the number fits an int: with a 32-bit int,
            // 2147483647 goes out as int and 2147483648 as i8.
            bool small = n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max();
            out += small ? "<int>" : "<i8>";
            out += std::to_string(n);
            out += small ? "</int>" : "</i8>";
            break;
        }
        // The JSON library keeps signed and unsigned integers as separate types, so both need a
        // case. An i8 is signed, hence anything above 9223372036854775807 is refused rather than
        // wrapped to a negative number.
        case Json::value_t::number_unsigned: {
            unsigned long long n = value.get<unsigned long long>();
            if (n > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
                throw XmlRpcError("int exceeds XML-RPC limits");
            bool small = n <= static_cast<unsigned long long>(std::numeric_limits<int>::max());
            out += small ? "<int>" : "<i8>";
            out += std::to_string(n);
            out += small ? "</int>" : "</i8>";
            break;
        }
        case Json::value_t::number_float: out += "<double>" + py_float_repr(value.get<double>()) + "</double>"; break;
        case Json::value_t::string:
            out += "<string>";
            escape_into(out, value.get_ref<const std::string&>());
            out += "</string>";
            break;
        case Json::value_t::array:
            out += "<array><data>\n";
            for (const Json& item : value) write_value(out, item);
            out += "</data></array>";
            break;
        case Json::value_t::object:
            out += "<struct>\n";
            for (auto it = value.begin(); it != value.end(); ++it) {
                out += "<member>\n<name>";
                escape_into(out, it.key());
                out += "</name>\n";
                write_value(out, it.value());
                out += "</member>\n";
            }
            out += "</struct>";
            break;
        // Reached by the library's remaining kinds, such as binary data, which have no mapping
        // here.
        default: throw XmlRpcError("cannot marshal this value");
    }
    out += "</value>\n";
}

constexpr const char* kHead = "<?xml version='1.0'?>\n";

}  // namespace

std::string method_call(std::string_view method, const Json& params) {
    std::string out = kHead;
    out += "<methodCall>\n<methodName>";
    escape_into(out, method);
    out += "</methodName>\n<params>\n";
    for (const Json& p : params) {
        out += "<param>\n";
        write_value(out, p);
        out += "</param>\n";
    }
    out += "</params>\n</methodCall>\n";
    return out;
}

// Wraps the value in exactly one param, the shape parse_response insists on.
std::string method_response(const Json& value) {
    std::string out = kHead;
    out += "<methodResponse>\n<params>\n<param>\n";
    write_value(out, value);
    out += "</param>\n</params>\n</methodResponse>\n";
    return out;
}

std::string fault_response(long long code, std::string_view text) {
    std::string out = kHead;
    out += "<methodResponse>\n<fault>\n";
    // A braced list of pairs that each start with a string becomes a JSON object, so write_value
    // emits a struct with the two members parse_response looks for.
    write_value(out, Json{{"faultCode", code}, {"faultString", std::string(text)}});
    out += "</fault>\n</methodResponse>\n";
    return out;
}

// ---- reading ----

namespace {

bool is_text(const pugi::xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// Tests for the four white space characters of XML; an empty text counts as blank too.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

/// The element children of `node`; text between them may only be white space.
std::vector<pugi::xml_node> elements(const pugi::xml_node& node) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node c : node.children()) {
        if (c.type() == pugi::node_element) {
            out.push_back(c);
        } else if (is_text(c)) {
            // Indentation between tags arrives here as text nodes, because load asks the parser to
            // keep white space.
            if (!blank(c.value())) throw XmlRpcError(std::string("unexpected text in <") + node.name() + ">");
        } else {
            throw XmlRpcError(std::string("unexpected content in <") + node.name() + ">");
        }
    }
    return out;
}

// The count is tested before the name, so kids[0] is not touched when there are no child elements.
pugi::xml_node only_child(const pugi::xml_node& node, std::string_view name) {
    auto kids = elements(node);
    if (kids.size() != 1 || name != kids[0].name())
        throw XmlRpcError(std::string("<") + node.name() + "> must hold one <" + std::string(name) + ">");
    return kids[0];
}

/// The text of an element that holds text only.
std::string text_of(const pugi::xml_node& node) {
    // Plain text and CDATA sections are separate sibling nodes, so one string may come in several
    // pieces that have to be joined. An element without children gives an empty string.
    std::string out;
    for (pugi::xml_node c : node.children()) {
        if (!is_text(c)) throw XmlRpcError(std::string("<") + node.name() + "> must hold text only");
        out += c.value();
    }
    return out;
}

// Accepts surrounding white space, one optional sign and decimal digits: "+7" gives 7, while "-",
// "1 2" and "0x10" are refused. The digit check comes first because strtoll by itself would stop
// quietly at the first foreign character.
long long parse_int(const pugi::xml_node& node) {
    std::string text = py_strip(text_of(node));
    size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string::npos)
        throw XmlRpcError("invalid int value: " + py_repr(text));
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a range error.
    errno = 0;
    long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) throw XmlRpcError("int out of range: " + py_repr(text));
    return n;
}

double parse_double(const pugi::xml_node& node) {
    std::string text = py_strip(text_of(node));
    char* end = nullptr;
    double d = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    // strtod must have consumed the whole text, so "1.5x" is refused. The empty case is tested
    // first, since `end` is still null then.
    if (text.empty() || end != text.c_str() + text.size()) throw XmlRpcError("invalid double value: " + py_repr(text));
    return d;
}

Json parse_value(const pugi::xml_node& value) {
    // Bare text has to be recognised before elements() is called, as that would reject it. An
    // empty value element therefore decodes to an empty string.
    bool has_element = false;
    for (pugi::xml_node c : value.children())
        if (c.type() == pugi::node_element) has_element = true;
    if (!has_element) return text_of(value);  // bare text is a string

    // elements() also throws when text other than white space stands beside the typed element, so
    // mixed content does not pass as either form.
    pugi::xml_node typed = elements(value).size() == 1 ? elements(value)[0] : pugi::xml_node();
    if (!typed) throw XmlRpcError("<value> must hold one value");
    std::string_view type = typed.name();
    if (type == "int" || type == "i4" || type == "i8") return parse_int(typed);
    if (type == "boolean") {
        // The text is compared unstripped, unlike numbers: a "1" with a blank around it is an
        // error.
        std::string text = text_of(typed);
        if (text == "0") return false;
        if (text == "1") return true;
        throw XmlRpcError("bad boolean value: " + py_repr(text));
    }
    // Binary data and dates are handed on as the text that was sent, without decoding, so a caller
    // cannot tell them from plain strings.
    if (type == "string" || type == "base64" || type == "dateTime.iso8601") return text_of(typed);
    if (type == "double") return parse_double(typed);
    if (type == "nil" || type == "ex:nil") {
        // White space is kept as a node, so even a single blank inside counts as content.
        if (typed.first_child()) throw XmlRpcError("<nil/> must be empty");
        return nullptr;
    }
    if (type == "array") {
        Json out = Json::array();
        for (pugi::xml_node v : elements(only_child(typed, "data"))) {
            if (std::string_view(v.name()) != "value") throw XmlRpcError("<data> may hold <value> only");
            out.push_back(parse_value(v));
        }
        return out;
    }
    if (type == "struct") {
        Json out = Json::object();
        for (pugi::xml_node m : elements(typed)) {
            if (std::string_view(m.name()) != "member") throw XmlRpcError("<struct> may hold <member> only");
            auto parts = elements(m);
            // Empty node handles test false, which serves as the "not seen yet" mark: name and
            // value may come in either order, and a second one of either falls to the error
            // branch.
            pugi::xml_node name, val;
            for (auto& p : parts) {
                if (std::string_view(p.name()) == "name" && !name)
                    name = p;
                else if (std::string_view(p.name()) == "value" && !val)
                    val = p;
                else
                    throw XmlRpcError("<member> must hold one <name> and one <value>");
            }
            if (!name || !val) throw XmlRpcError("<member> must hold one <name> and one <value>");
            // Assigning by key means that the last of several members with the same name wins.
            out[text_of(name)] = parse_value(val);
        }
        return out;
    }
    throw XmlRpcError("unknown XML-RPC value type: " + py_repr(type));
}

/// The root element of `document`, which must be named `root`. A DTD is refused outright, so no
/// entity of the sender's is ever defined; the nesting is bounded before values are decoded.
pugi::xml_node load(pugi::xml_document& doc, std::string_view document, std::string_view root) {
    // Keeping white-space-only text preserves a string value made of blanks, which would otherwise
    // decode as empty. The doctype flag makes a DTD appear as a node; without it the parser skips
    // the DTD silently and the loop below would find nothing to refuse.
    unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype;
    pugi::xml_node found;
    try {
        found = load_xml(doc, document.data(), document.size(), flags, pugi::encoding_utf8);
    } catch (const XmlNotWellFormed& e) {
        throw XmlRpcError(std::string("malformed XML-RPC document: ") + e.what());
    }
    for (pugi::xml_node c : doc.children())
        if (c.type() == pugi::node_doctype) throw XmlRpcError("XML-RPC document with a DTD");
    if (root != found.name()) throw XmlRpcError("not an XML-RPC " + std::string(root) + " document");
    // The returned node is only a handle into `doc`, so the caller must keep `doc` alive for as
    // long as it uses the node.
    return found;
}

}  // namespace

Call parse_call(std::string_view document) {
    pugi::xml_document doc;
    pugi::xml_node root = load(doc, document, "methodCall");
    Call call;
    bool named = false;
    for (pugi::xml_node c : elements(root)) {
        std::string_view name = c.name();
        // A second method name fails this test and ends in the error branch below.
        if (name == "methodName" && !named) {
            call.method = text_of(c);
            named = true;
        } else if (name == "params") {
            for (pugi::xml_node p : elements(c)) {
                if (std::string_view(p.name()) != "param") throw XmlRpcError("<params> may hold <param> only");
                call.params.push_back(parse_value(only_child(p, "value")));
            }
        } else {
            throw XmlRpcError("unexpected <" + std::string(name) + "> in <methodCall>");
        }
    }
    // Checked through the flag rather than by an empty `method`, so an element that is present but
    // empty is still accepted.
    if (!named) throw XmlRpcError("<methodCall> without <methodName>");
    return call;
}

Json parse_response(std::string_view document) {
    pugi::xml_document doc;
    pugi::xml_node root = load(doc, document, "methodResponse");
    auto kids = elements(root);
    if (kids.size() != 1) throw XmlRpcError("<methodResponse> must hold <params> or <fault>");
    std::string_view kind = kids[0].name();
    // A normal answer carries exactly one param with one value; none or several make only_child
    // throw.
    if (kind == "params") return parse_value(only_child(only_child(kids[0], "param"), "value"));
    if (kind == "fault") {
        Json fault = parse_value(only_child(kids[0], "value"));
        // The order matters: is_object() guards the key lookups, and contains() runs before each
        // operator[], which would insert a null for a missing key. A fault lacking either member
        // is reported as malformed, not as a remote fault.
        if (!fault.is_object() || !fault.contains("faultCode") || !fault["faultCode"].is_number_integer() ||
            !fault.contains("faultString") || !fault["faultString"].is_string())
            throw XmlRpcError("malformed XML-RPC fault");
        throw XmlRpcFault(fault["faultCode"].get<long long>(), fault["faultString"].get<std::string>());
    }
    throw XmlRpcError("<methodResponse> must hold <params> or <fault>");
}

// One number of seconds limits three waits separately: connecting, a transfer below one byte per
// second, and a stretch without any progress. It is not a limit on the whole call, which can last
// longer.
http::Options call_options(long seconds) {
    http::Options options;
    options.connect_timeout = seconds;
    options.low_speed_limit = 1;
    options.low_speed_time = seconds;
    options.idle_timeout = seconds;
    return options;
}

Json call(const std::string& url, std::string_view method, const Json& params, const http::Options& options) {
    // Works on a copy, so the size bound and the header added below do not show up in the caller's
    // options.
    http::Options opts = options;
    // An answer is held whole while it is decoded.
    if (!opts.max_bytes) opts.max_bytes = http::document_bound();
    opts.headers.emplace_back("Content-Type", "text/xml");
    std::string answer;
    http::Response r = http::post(url, method_call(method, params), opts, answer);
    // The status is tested before decoding, so an error page is reported by its status and not as
    // malformed XML. XML-RPC faults normally arrive with status 200 and are raised by
    // parse_response.
    if (r.status != 200) throw XmlRpcProtocolError(url, r.status);
    return parse_response(answer);
}

}  // namespace tool::xmlrpc
