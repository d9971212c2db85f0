/*
 * Renders Mustache templates with JSON values and adds a "json" filter that the library does not
 * have. render loads the text by name and passes it to render_text, which fetches the parsed
 * template from a per-thread cache, converts the values to a mustache tree, links its nodes back
 * to their JSON sources and renders through FilterContext. The tree has to be complete before it
 * is linked, since the links are node addresses. A render that fails drops its template from the
 * cache.
 */
#include "tool/formats/pagetemplate.hpp"

#include <deque>
#include <memory>
#include <unordered_map>

#include <kainjow/mustache.hpp>

#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"

namespace tool {

namespace mu = kainjow::mustache;

// One pass over the input, so the "&" of an entity just written is not escaped again: "a<b"
// becomes "a&lt;b".
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Case does not matter: "Page.HTML" is escaped too.
bool autoescape_for(std::string_view template_name) {
    std::string lower = ascii_lower(template_name);
    return ends_with(lower, ".html") || ends_with(lower, ".xml");
}

void TemplateValues::add(const std::string& name, Json value) {
    // The name is claimed first, so a repeated one throws before items_ changes.
    if (!names_.insert(name).second)
        throw TypeError("render() got multiple values for keyword argument " + py_repr(name));
    items_.emplace_back(name, std::move(value));
}

namespace {

using JsonOf = std::unordered_map<const mu::data*, const Json*>;

// Mustache data has no number or null type: numbers become their text and null becomes false, so a
// section on a null is left out. Arrays and objects are converted recursively, and binary values
// leave the switch for the throw.
mu::data to_data(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return mu::data(false);
        case Json::value_t::boolean: return mu::data(v.get<bool>());
        case Json::value_t::number_integer: return mu::data(std::to_string(v.get<long long>()));
        case Json::value_t::number_unsigned: return mu::data(std::to_string(v.get<unsigned long long>()));
        case Json::value_t::number_float: return mu::data(py_float_repr(v.get<double>()));
        case Json::value_t::string: return mu::data(v.get_ref<const std::string&>());
        case Json::value_t::array: {
            mu::data list(mu::data::type::list);
            for (const auto& item : v) list.push_back(to_data(item));
            return list;
        }
        case Json::value_t::object: {
            mu::data obj(mu::data::type::object);
            for (auto it = v.begin(); it != v.end(); ++it) obj[it.key()] = to_data(it.value());
            return obj;
        }
        case Json::value_t::binary: break;
    }
    throw TypeError("Object of type bytes cannot be a template value");
}

// Pairs every node of the finished mustache tree with the JSON value it came from, so the json
// filter writes the original value (int 2 and text "2" stay apart).
void link(const mu::data& d, const Json& v, JsonOf& json_of) {
    // The key is the node's address, so the tree must not be changed or copied between linking and
    // the end of rendering.
    json_of[&d] = &v;
    if (v.is_array() && d.is_list()) {
        const auto& items = d.list_value();
        // to_data pushed one node per array item in order, so the same index fits both sides.
        for (size_t i = 0; i < items.size(); ++i) link(items[i], v[i], json_of);
    } else if (v.is_object() && d.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it)
            if (const mu::data* child = d.get(it.key())) link(*child, it.value(), json_of);
    }
}

std::string trim_blanks(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

class FilterContext : public mu::basic_context<std::string> {
public:
    FilterContext(const mu::data* root, const JsonOf& json_of, const std::string& template_name)
        : inner_(root), json_of_(json_of), template_name_(template_name) {}

    void push(const mu::data* d) override { inner_.push(d); }
    void pop() override { inner_.pop(); }

    const mu::data* get(const std::string& name) const override {
        // The library passes the whole tag text as the name: "user | json" splits into "user" and
        // "json". The split is at the last bar, so "a|json|json" looks for a value named "a|json";
        // filters do not chain.
        size_t bar = name.rfind('|');
        // A plain name keeps the library's behaviour, where an undefined value comes back as null
        // instead of an error.
        if (bar == std::string::npos) return inner_.get(name);
        std::string base = trim_blanks(std::string_view(name).substr(0, bar));
        std::string filter = trim_blanks(std::string_view(name).substr(bar + 1));
        if (filter != "json") throw TemplateError(template_name_ + ": unknown filter " + py_repr(filter));
        const mu::data* d = inner_.get(base);
        // An undefined value would leave a script with a hole in its syntax.
        if (!d) throw TemplateError(template_name_ + ": undefined value " + py_repr(base));
        auto it = json_of_.find(d);
        if (it == json_of_.end()) throw TemplateError(template_name_ + ": no JSON form for " + py_repr(base));
        // The result is an ordinary text node, so a double-brace tag still applies the template's
        // escaping to it, and a triple-brace tag writes it as it is.
        made_.emplace_back(json_dumps_script(*it->second));
        // The renderer uses this pointer after get returns, so the node has to outlive the call;
        // it stays in made_ as long as the context.
        return &made_.back();
    }

    const mu::data* get_partial(const std::string& name) const override {
        throw TemplateError(template_name_ + ": partials are not supported: " + py_repr(name));
    }

private:
    mu::context<std::string> inner_;
    const JsonOf& json_of_;
    const std::string& template_name_;
    mutable std::deque<mu::data> made_;  // stable addresses for the filtered texts
};

}  // namespace

std::string TemplateEnvironment::load(const std::string& name) const {
    // The loader's own rule: no ".." piece, "." and empty pieces dropped.
    std::vector<std::string> pieces;
    for (const auto& piece : py_split(name, "/")) {
        if (piece == "..") throw TemplateNotFound(name);
        if (!piece.empty() && piece != ".") pieces.push_back(piece);
    }
    // "/" and "." leave no piece to open. A NUL would end the path early in the system calls, so
    // another file than the one named could be opened.
    if (pieces.empty() || name.find('\0') != std::string::npos) throw TemplateNotFound(name);
    std::string path = dir_;
    for (const auto& piece : pieces) path = ospath::join(path, piece);
    // A directory counts as not found as well.
    if (!ospath::isfile(path)) throw TemplateNotFound(name);
    return decode_utf8_strict(read_file(path));
}

std::string TemplateEnvironment::render(const std::string& name, const TemplateValues& values) const {
    return render_text(name, load(name), values);
}

namespace {

// Parsing a page's template costs more than rendering it, and a repository report renders one
// template a thousand times: each thread keeps the parsed templates it rendered, by name (which
// chooses the escaping) and text. Rendering leaves a parsed template as it was; one that failed
// is dropped.
class ParsedTemplates {
public:
    /// Shared, so that clearing the cache never pulls a template from under a render.
    std::shared_ptr<mu::mustache> get(const std::string& name, const std::string& text) {
        // The text is part of the key, so an edited template under the same name is parsed anew.
        const std::string k = key(name, text);
        auto it = parsed_.find(k);
        if (it != parsed_.end()) return it->second;
        auto tmpl = std::make_shared<mu::mustache>(text);
        // Thrown before the insertion, so a template with a syntax error is never cached.
        if (!tmpl->is_valid()) throw TemplateError(name + ": " + tmpl->error_message());
        if (autoescape_for(name))
            tmpl->set_custom_escape([](const std::string& s) { return html_escape(s); });
        else
            tmpl->set_custom_escape([](const std::string& s) { return s; });
        // Pages use a handful of templates; anything beyond is not kept for long.
        if (parsed_.size() >= kKept) parsed_.clear();
        parsed_.emplace(k, tmpl);
        return tmpl;
    }
    void drop(const std::string& name, const std::string& text) { parsed_.erase(key(name, text)); }

private:
    static std::string key(const std::string& name, const std::string& text) {
        std::string k = name;
        k += '\0';
        // The separator keeps name "a" with text "bc" apart from name "ab" with text "c".
        k += text;
        return k;
    }
    static constexpr size_t kKept = 32;
    std::unordered_map<std::string, std::shared_ptr<mu::mustache>> parsed_;
};

ParsedTemplates& parsed_templates() {
    // One cache per thread needs no lock and keeps two threads from rendering the same template
    // object, whose error state a render can change.
    thread_local ParsedTemplates templates;
    return templates;
}

}  // namespace

std::string TemplateEnvironment::render_text(const std::string& name, const std::string& text,
                                             const TemplateValues& values) {
    // This copy of the pointer keeps the template alive when the error paths below drop it from
    // the cache.
    const std::shared_ptr<mu::mustache> parsed = parsed_templates().get(name, text);
    mu::mustache& tmpl = *parsed;

    mu::data root(mu::data::type::object);
    // All values are set before any is linked, as a later insertion could move nodes whose
    // addresses were already taken.
    for (const auto& [key, value] : values.items()) root.set(key, to_data(value));
    JsonOf json_of;
    for (const auto& [key, value] : values.items())
        if (const mu::data* d = root.get(key)) link(*d, value, json_of);

    FilterContext ctx(&root, json_of, name);
    std::string out;
    try {
        out = tmpl.render(ctx);
    } catch (...) {
        // Errors thrown by FilterContext pass through here with their type unchanged.
        parsed_templates().drop(name, text);
        throw;
    }
    // The library may also record a rendering error in the template instead of throwing. Left in
    // the cache, that template would report the old error on the next render.
    if (!tmpl.is_valid()) {
        TemplateError error(name + ": " + tmpl.error_message());
        parsed_templates().drop(name, text);
        throw error;
    }
    return out;
}

}  // namespace tool
