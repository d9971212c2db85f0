#pragma once
// Inside the command-line parser: its actions and the help layout of argparse's HelpFormatter.
#include <optional>
#include <string>
#include <vector>

#include "tool/argparse.hpp"

namespace tool::argparse {

struct ArgumentParser::Action {
    enum class Kind { store, store_true, help, parsers };
    std::vector<std::string> option_strings;  // empty for the sub-command collection
    std::string dest;                         // empty: no field (SUPPRESS)
    std::optional<std::string> help;
    Kind kind = Kind::store;
    bool is_int = false;
    std::optional<std::vector<std::string>> choices;
    bool required = false;
    Json default_value = nullptr;
    bool default_suppressed = false;
    std::optional<std::string> metavar;  // the names in the sub-command list
    SubParsers* sub = nullptr;
};

struct ArgumentParser::Group {
    std::string title;
    std::optional<std::string> description;
    std::vector<Action*> actions;
};

/// Python's repr of a field value.
std::string value_repr(const Json& value);
/// How errors name an argument: "-w/--work-dir", or "{repo,data}" for the sub-commands.
std::string action_name(const ArgumentParser::Action* action);

/// The wrapped lines of `text` as textwrap.wrap(text, width) gives them.
std::vector<std::string> text_wrap(const std::string& text, int width, const std::string& initial_indent = "",
                                   const std::string& subsequent_indent = "");
/// The columns argparse lays help out for: COLUMNS, else the terminal on standard output, else 80.
int terminal_columns();

}  // namespace tool::argparse
