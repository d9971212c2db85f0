#pragma once
// A command-line parser that reads command lines exactly as Python 3.11's argparse does for the
// features our programs use: single-dash long options ("-output", "-abi-l"), unique-prefix
// abbreviation with exact names winning, "-oVALUE" and "--name=VALUE", negative numbers taken as
// values, int() conversion, choices, required options, switches, help, and sub-commands whose
// fields (defaults included) replace the global fields of the same name. Help and usage texts
// are laid out as argparse's HelpFormatter does, at the width of the terminal or COLUMNS.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tool/base/pyjson.hpp"

namespace tool::argparse {

class Namespace;

/// The driver a sub-command binds as `func`; `name` is what the namespace's text form shows.
struct Func {
    std::string name;
    std::function<void(const Namespace&)> call;
};

/// The parsed option set: every destination in the order Python sets the attributes.
class Namespace {
public:
    /// Plain values (text, int, bool, null); the key "func" holds the driver's name and keeps
    /// the attribute's position.
    Json fields = Json::object();
    std::optional<Func> func;

    bool has(const std::string& dest) const { return fields.contains(dest); }
    /// The value of `dest`; tool::KeyError when there is none.
    const Json& get(const std::string& dest) const;
    /// A text field: nothing when unset (None); tool::TypeError for any other kind of value.
    std::optional<std::string> text(const std::string& dest) const;
    /// Python's repr: Namespace(work_dir='/w', level=2, check_api=False, func=<function run_repo>).
    std::string repr() const;
};

/// The keyword arguments of add_argument that our tables use.
struct Argument {
    std::vector<std::string> flags;  // "-w", "--work-dir"
    std::string dest;                // derived from the flags as argparse does when empty
    std::string help;
    bool is_int = false;      // type=int
    bool store_true = false;  // action="store_true"
    std::optional<std::vector<std::string>> choices;
    bool required = false;
    Json default_value = nullptr;  // ignored for switches (False)
};

/// What one parse came to: a namespace, or the status and texts argparse would write and exit with.
struct Outcome {
    std::optional<Namespace> ns;
    int status = 0;
    std::string out;  // help (status 0)
    std::string err;  // usage and "prog: error: ..." (status 2)
};

class SubParsers;

class ArgumentParser {
public:
    explicit ArgumentParser(std::string prog, std::optional<std::string> usage = std::nullopt,
                            std::optional<std::string> description = std::nullopt);
    ~ArgumentParser();
    ArgumentParser(const ArgumentParser&) = delete;
    ArgumentParser& operator=(const ArgumentParser&) = delete;

    /// Throws tool::ValueError for a flag that does not start with "-" or is taken already.
    void add_argument(const Argument& argument);
    /// The one collection of sub-commands, listed in the help under "subcommands" with
    /// `description`; a sub-command is optional.
    SubParsers& add_subparsers(const std::optional<std::string>& description = std::nullopt);
    /// set_defaults(func=...): the field is set when this parser reads a command line.
    void set_func(Func func);

    const std::string& prog() const { return prog_; }
    std::string format_usage() const;
    std::string format_help() const;

    /// Parses `args` (the arguments after the program name); never writes and never exits.
    Outcome parse(const std::vector<std::string>& args) const;
    /// parse_args: help goes to standard output and ends with SystemExit(0); a rejected command
    /// line writes usage and error to standard error and ends with SystemExit(2).
    Namespace parse_args(const std::vector<std::string>& args) const;

    struct Action;
    struct Group;

private:
    friend class SubParsers;
    friend struct Parse;
    std::string prog_;
    std::optional<std::string> usage_;
    std::optional<std::string> description_;
    std::vector<std::unique_ptr<Action>> actions_;
    std::vector<std::pair<std::string, Action*>> option_strings_;  // in the order added
    std::vector<std::unique_ptr<Group>> groups_;
    std::unique_ptr<SubParsers> subparsers_;
    std::optional<Func> func_;
    bool has_negative_number_optionals_ = false;
    friend class Formatter;

    void add_action(std::unique_ptr<Action> action, Group* group);
};

class SubParsers {
public:
    SubParsers() = default;
    ~SubParsers();
    /// A new sub-command "prog name"; `help` lists it in the parent's help.
    ArgumentParser& add_parser(const std::string& name, const std::optional<std::string>& help = std::nullopt);
    /// The sub-command parser of that name, or null.
    ArgumentParser* find(const std::string& name) const;
    /// The sub-command names in the order added.
    std::vector<std::string> names() const;

private:
    friend class ArgumentParser;
    friend struct Parse;
    friend class Formatter;
    std::string prog_prefix_;
    std::vector<std::pair<std::string, std::unique_ptr<ArgumentParser>>> parsers_;
    ArgumentParser::Action* action_ = nullptr;
    std::vector<std::unique_ptr<ArgumentParser::Action>> choices_actions_;  // help lines of the names
};

// ---- Inside the parser, for its two files (argparse, argparse_help): the actions and the help
// layout of argparse's HelpFormatter.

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
