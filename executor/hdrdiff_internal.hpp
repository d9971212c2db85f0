#pragma once
// Pieces of the header API comparison shared by its source files and its tests.
#include <clang-c/Index.h>

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "executor/clanglib.hpp"
#include "tool/logger.hpp"

namespace collector::magicfile {
class TypeCache;
}

namespace executor::detail {

/// One header's parse: the header and libclang's argument vector.
struct ParseJob {
    std::string path;
    std::vector<std::string> args;
};
/// The libclang options of every header parse.
constexpr unsigned kParseOptions = CXTranslationUnit_SkipFunctionBodies;
/// The parses of a package's headers, in list order: every header libmagic calls C, each with the
/// search folders of its own and every earlier parsed header. A header that cannot be prepared
/// leaves its error in `error` and ends the list there.
std::vector<ParseJob> parse_jobs(const std::vector<std::string>& headers, collector::magicfile::TypeCache* types,
                                 std::exception_ptr& error);

/// Log lines of one parse: written at once, or kept and written later in header order when
/// headers are parsed side by side.
class LogSink {
public:
    explicit LogSink(bool buffered = false);
    /// Debug lines reach the log: their texts are worth making.
    bool wants_debug() const { return wants_debug_; }
    void debug(std::string msg, std::source_location loc = std::source_location::current());
    void warn(std::string msg, std::source_location loc = std::source_location::current());
    void flush();

    struct Line {
        tool::LogLevel level;
        std::string msg;
        std::source_location loc;
    };
    /// The lines kept so far (of a buffered sink).
    const std::vector<Line>& lines() const { return lines_; }
    void add(Line line) { add(line.level, std::move(line.msg), line.loc); }

private:
    void add(tool::LogLevel level, std::string msg, std::source_location loc);
    bool buffered_;
    bool wants_debug_;
    std::vector<Line> lines_;
};

/// Strict decoding of a header's bytes in the character set the detector named ("" = UTF-8).
std::string decode_text(const std::string& bytes, const std::string& charset);
/// Python's str.isspace() for one code point.
bool py_isspace(char32_t c);
/// The name the first include directive of a line names, as written.
std::optional<std::string> find_include(std::string_view line);

void print_diagnostics(CXTranslationUnit tu, LogSink& log);

/// Every name the file's include directives and __has_include tests could look up, sorted and
/// once each; nothing when it cannot be read or a directive names its file through a macro.
std::optional<std::vector<std::string>> looked_up_names(const std::string& file);

/// The names of every file a parse read, in libclang's order.
std::vector<std::string> inclusions(const clanglib::Api& a, CXTranslationUnit tu);

/// Removes every occurrence of `word` (plain text, also inside longer words).
std::string remove_all(std::string text, std::string_view word);
/// Removes every whole word "const" (any letter case), every "[]" and every "[0]".
std::string filter_underlying(const std::string& text);

}  // namespace executor::detail
