#pragma once
// The template layer of the HTML reports, over Mustache templates.
//
// Template syntax: {{x}} inserts x, HTML-escaped when the template's name ends in ".html" or
// ".xml" (any case); {{{x}}} inserts x unchanged (style sheets, our own script texts);
// {{#x}}...{{/x}} and {{^x}}...{{/x}} are sections; {{x.y}} reaches into mappings; and
// {{{x|json}}} inserts the script-safe JSON form of x (json_dumps_script), the only form in which
// outside data may reach a page script ({{x|json}}, escaped as well, suits attribute values). The
// "|json" filter is part of the syntax, not a value of its own, so it can never collide with a
// named value; an undefined x fails rather than leave a hole in a script.
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"

namespace tool {

/// A template that cannot be parsed or rendered.
class TemplateError : public PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "TemplateError"; }
};

/// No template of that name below the loader's directory; what() is the name.
class TemplateNotFound : public TemplateError {
public:
    using TemplateError::TemplateError;
    const char* kind() const noexcept override { return "TemplateNotFound"; }
};

/// & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string html_escape(std::string_view text);

/// Autoescaping by template name: on for names ending in ".html" or ".xml", letter case ignored.
bool autoescape_for(std::string_view template_name);

/// The named values of one rendering. Values are plain data: integers insert in decimal, floats
/// as Python's repr, texts as they are; true and false, null and empty lists steer sections and
/// insert nothing.
class TemplateValues {
public:
    /// A name given twice is a TypeError naming it, as a keyword argument given twice is.
    void add(const std::string& name, Json value);
    bool contains(const std::string& name) const { return names_.count(name) != 0; }
    const std::vector<std::pair<std::string, Json>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, Json>> items_;
    std::unordered_set<std::string> names_;
};

/// A file-system loader over one directory with autoescaping chosen by template name. Nothing
/// is cached: every load reads the file again.
class TemplateEnvironment {
public:
    explicit TemplateEnvironment(std::string search_dir) : dir_(std::move(search_dir)) {}

    /// The text of template `name` (strict UTF-8). TemplateNotFound when no such file, or when
    /// the name climbs out of the directory with "..".
    std::string load(const std::string& name) const;
    /// Loads template `name` and renders it whole.
    std::string render(const std::string& name, const TemplateValues& values) const;
    /// Renders template text; `name` chooses autoescaping and names the template in errors.
    static std::string render_text(const std::string& name, const std::string& text, const TemplateValues& values);

    const std::string& search_dir() const { return dir_; }

private:
    std::string dir_;
};

}  // namespace tool
