/*
 * Registers options and sub-commands, then reads argument lists against them. Every action passes
 * through add_action, which fills the flag table that reading searches in order. A parse first
 * labels the arguments with one character each, then walks those labels by position and writes
 * values straight into a Namespace. A sub-command takes the rest of the line, runs the same steps
 * on its own parser and merges its fields into the parent's. Rejections and help requests travel
 * as exceptions up to ArgumentParser::parse, which turns them into a status and text; parse_args
 * does the writing and throws SystemExit.
 */
#include "tool/base/argparse.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

namespace tool::argparse {

// ---- Namespace ----

const Json& Namespace::get(const std::string& dest) const {
    // A null value counts as found, so KeyError means the field was never set up, not that it
    // lacks a value. The reference points into fields and lasts only while that entry does.
    auto it = fields.find(dest);
    if (it == fields.end()) throw KeyError(dest);
    return *it;
}

// An unknown dest still throws KeyError through get, so an empty result means the field exists and
// holds null.
std::optional<std::string> Namespace::text(const std::string& dest) const {
    const Json& v = get(dest);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw TypeError(dest + " is no text: " + value_repr(v));
    return v.get<std::string>();
}

std::string Namespace::repr() const {
    std::string out = "Namespace(";
    bool first = true;
    for (auto& [key, value] : fields.items()) {
        if (!first) out += ", ";
        first = false;
        out += key + "=";
        // The entry under "func" fixes where the driver appears; its printed form comes from the
        // bound Func. With no Func bound, the entry prints like any other value.
        if (key == "func" && func)
            out += "<function " + func->name + ">";
        else
            out += value_repr(value);
    }
    return out + ")";
}

// Arrays recurse, so a list of "a" and null gives ['a', None].
std::string value_repr(const Json& value) {
    if (value.is_null()) return "None";
    if (value.is_boolean()) return py_bool(value.get<bool>());
    if (value.is_string()) return py_repr(value.get<std::string>());
    if (value.is_array()) {
        std::string out = "[";
        for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + value_repr(value[i]);
        return out + "]";
    }
    return value.dump();  // numbers
}

// ---- Building ----

ArgumentParser::ArgumentParser(std::string prog, std::optional<std::string> usage,
                               std::optional<std::string> description)
    : prog_(std::move(prog)), usage_(std::move(usage)), description_(std::move(description)) {
    // The order is fixed: add_subparsers takes group 0 and add_argument takes group 1. Help is
    // registered first and so leads the options in usage and help.
    groups_.push_back(std::make_unique<Group>(Group{"positional arguments", std::nullopt, {}}));
    groups_.push_back(std::make_unique<Group>(Group{"options", std::nullopt, {}}));
    auto help = std::make_unique<Action>();
    help->option_strings = {"-h", "--help"};
    help->kind = Action::Kind::help;
    help->help = "show this help message and exit";
    help->default_suppressed = true;
    add_action(std::move(help), groups_[1].get());
}

// Defined here, where Action, Group and SubParsers are complete types, as deleting through the
// unique_ptr members requires.
ArgumentParser::~ArgumentParser() = default;
SubParsers::~SubParsers() = default;

namespace {

// Accepts "-5", "-1.5" and "-.5"; rejects "-", "-5." (no digit after the dot) and "-1e5". A second
// dot falls through to the digit test and fails there. Digits may be any Unicode decimals.
bool looks_negative_number(std::string_view s) {
    // ^-\d+$|^-\d*\.\d+$ ("$" also before a final newline)
    if (s.empty() || s[0] != '-') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    size_t pos = 0, before = 0, after = 0;
    bool dot = false;
    while (pos < s.size()) {
        if (s[pos] == '.' && !dot) {
            dot = true;
            ++pos;
            continue;
        }
        char32_t cp;
        if (!utf8_next(s, pos, cp) || !unicode_decimal(cp)) return false;
        (dot ? after : before)++;
    }
    return dot ? after > 0 : before > 0;
}

// The first flag whose second character is a hyphen wins, else the first flag: "-w", "--work-dir"
// gives work_dir, and "-abi-l" alone gives abi_l. Leading hyphens go before the rest become
// underscores. The list must not be empty.
std::string derive_dest(const std::vector<std::string>& flags) {
    std::string chosen;
    for (auto& f : flags)
        if (f.size() > 1 && f[1] == '-') {
            chosen = f;
            break;
        }
    if (chosen.empty()) chosen = flags.front();
    size_t i = chosen.find_first_not_of('-');
    std::string dest = i == std::string::npos ? std::string() : chosen.substr(i);
    std::replace(dest.begin(), dest.end(), '-', '_');
    return dest;
}

}  // namespace

// All flags are checked before the first one is stored, so a throw leaves the flag table, the
// group and the action list as they were.
void ArgumentParser::add_action(std::unique_ptr<Action> action, Group* group) {
    for (auto& flag : action->option_strings) {
        if (flag.empty() || flag[0] != '-')
            throw ValueError("invalid option string " + py_repr(flag) + ": must start with a character '-'");
        for (auto& [known, _] : option_strings_)
            if (known == flag)
                throw ValueError("argument " + py_join(action->option_strings, "/") +
                                 ": conflicting option string: " + flag);
    }
    for (auto& flag : action->option_strings) {
        option_strings_.emplace_back(flag, action.get());
        // One flag such as "-1" changes the whole parser: from then on parse_optional no longer
        // takes unmatched number-like arguments as plain values.
        if (looks_negative_number(flag)) has_negative_number_optionals_ = true;
    }
    // The group borrows the pointer and actions_ owns the object. The borrow must come first,
    // since action is null after the move.
    group->actions.push_back(action.get());
    actions_.push_back(std::move(action));
}

void ArgumentParser::add_argument(const Argument& argument) {
    // An action without flags is what the rest of the parser treats as the sub-command collection,
    // and derive_dest needs a first flag.
    if (argument.flags.empty()) throw ValueError("an option needs at least one flag");
    auto action = std::make_unique<Action>();
    action->option_strings = argument.flags;
    action->dest = argument.dest.empty() ? derive_dest(argument.flags) : argument.dest;
    action->help = argument.help;
    action->kind = argument.store_true ? Action::Kind::store_true : Action::Kind::store;
    action->is_int = argument.is_int;
    action->choices = argument.choices;
    action->required = argument.required;
    action->default_value = argument.store_true ? Json(false) : argument.default_value;
    add_action(std::move(action), groups_[1].get());
}

SubParsers& ArgumentParser::add_subparsers(const std::optional<std::string>& description) {
    if (subparsers_) throw ValueError("cannot have multiple subparser arguments");
    Group* group = groups_[0].get();
    if (description) {
        // Appending leaves groups 0 and 1 in place, and the new group prints after the options.
        groups_.push_back(std::make_unique<Group>(Group{"subcommands", description, {}}));
        group = groups_.back().get();
    }
    subparsers_ = std::make_unique<SubParsers>();
    // The prefix of every sub-command's prog is this parser's usage line without "usage: ".
    subparsers_->prog_prefix_ = usage_ ? py_replace(*usage_, "%(prog)s", prog_) : prog_;
    // dest and metavar stay empty, so action_name falls through to the list of names, and no field
    // records the chosen name. required stays false, so a line without a sub-command passes.
    auto action = std::make_unique<Action>();
    action->kind = Action::Kind::parsers;
    action->default_suppressed = true;
    action->help = std::nullopt;
    action->sub = subparsers_.get();
    subparsers_->action_ = action.get();
    add_action(std::move(action), group);
    return *subparsers_;
}

void ArgumentParser::set_func(Func func) { func_ = std::move(func); }

ArgumentParser& SubParsers::add_parser(const std::string& name, const std::optional<std::string>& help) {
    if (find(name)) throw ValueError("argument " + action_name(action_) + ": conflicting subparser: " + name);
    if (help) {
        auto pseudo = std::make_unique<ArgumentParser::Action>();
        pseudo->kind = ArgumentParser::Action::Kind::store;
        pseudo->dest = name;
        pseudo->metavar = name;
        pseudo->help = help;
        choices_actions_.push_back(std::move(pseudo));
    }
    parsers_.emplace_back(name, std::make_unique<ArgumentParser>(prog_prefix_ + " " + name));
    // The parser lives on the heap, so the reference stays valid when parsers_ grows.
    return *parsers_.back().second;
}

// The name must match in full; the prefix matching that options get does not apply to
// sub-commands.
ArgumentParser* SubParsers::find(const std::string& name) const {
    for (auto& [n, p] : parsers_)
        if (n == name) return p.get();
    return nullptr;
}

std::vector<std::string> SubParsers::names() const {
    std::vector<std::string> out;
    for (auto& [n, _] : parsers_) out.push_back(n);
    return out;
}

std::string action_name(const ArgumentParser::Action* action) {
    if (!action->option_strings.empty()) return py_join(action->option_strings, "/");
    if (action->metavar) return *action->metavar;
    if (!action->dest.empty()) return action->dest;
    // Names are read at the time of the call, so sub-commands added after the collection was
    // created are included.
    if (action->sub) return "{" + py_join(action->sub->names(), ",") + "}";
    return "";
}

// ---- Parsing ----

namespace {

// Carries the parser that rejected the line, so that a mistake inside a sub-command prints that
// sub-command's usage and prog.
struct Fail {
    const ArgumentParser* parser;
    std::string message;
};
struct HelpShown {
    const ArgumentParser* parser;
};
// An error of one argument; the running parser reports it as "argument NAME: message".
struct ArgumentError {
    const ArgumentParser::Action* action;
    std::string message;
    std::string text() const {
        std::string name = action_name(action);
        return name.empty() ? message : "argument " + name + ": " + message;
    }
};

}  // namespace

using Action = ArgumentParser::Action;

// The reading steps as static functions; what they share goes through ns, deferred and the locals
// of parse_inner. It must stay directly in this namespace, because the friend declarations in the
// header name it there.
struct Parse {
    // A null action means the argument looks like an option but matches no flag. explicit_arg
    // tells "--name=" (present, empty) from "--name" (absent).
    struct OptTuple {
        Action* action = nullptr;
        std::string option_string;
        std::optional<std::string> explicit_arg;
    };

    static Action* exact(const ArgumentParser& p, const std::string& s) {
        for (auto& [flag, action] : p.option_strings_)
            if (flag == s) return action;
        return nullptr;
    }

    // Collects the abbreviation and joined-value readings of an argument. It needs a leading
    // hyphen and at least two bytes, which parse_optional has checked.
    static std::vector<OptTuple> option_tuples(const ArgumentParser& p, const std::string& arg) {
        std::vector<OptTuple> result;
        if (arg[1] == '-') {
            std::string prefix = arg;
            std::optional<std::string> explicit_arg;
            // The value is cut off before matching, so "--wo=/x" finds "--work-dir" with the value
            // "/x".
            if (size_t eq = arg.find('='); eq != std::string::npos) {
                prefix = arg.substr(0, eq);
                explicit_arg = arg.substr(eq + 1);
            }
            for (auto& [flag, action] : p.option_strings_)
                if (starts_with(flag, prefix)) result.push_back({action, flag, explicit_arg});
        } else {
            // "-" and the next character name a short option; the rest is its value.
            size_t pos = 1;
            char32_t cp;
            // A byte that does not decode counts as a one-byte option character.
            if (!utf8_next(arg, pos, cp)) pos = 2;
            std::string short_prefix = arg.substr(0, pos);
            std::string short_explicit = arg.substr(pos);
            // Both readings are gathered. With flags "-o" and "-output", the argument "-out" means
            // "-o" with value "ut" and also abbreviates "-output", so two results come back and
            // parse_optional calls it ambiguous.
            for (auto& [flag, action] : p.option_strings_) {
                if (flag == short_prefix)
                    result.push_back({action, flag, short_explicit});
                else if (starts_with(flag, arg))
                    result.push_back({action, flag, std::nullopt});
            }
        }
        return result;
    }

    // Decides whether an argument is an option; an empty result makes it a plain argument. The
    // order of the tests is the rule: exact flags come before abbreviations, and known flags
    // before the guesses about numbers and spaces.
    static std::optional<OptTuple> parse_optional(const ArgumentParser& p, const std::string& arg) {
        if (arg.empty() || arg[0] != '-') return std::nullopt;
        if (Action* a = exact(p, arg)) return OptTuple{a, arg, std::nullopt};
        if (arg.size() == 1) return std::nullopt;
        // A full name before "=" must be tried here, since option_tuples does not split
        // single-dash arguments at "=": this is how "-output=x" finds "-output".
        if (size_t eq = arg.find('='); eq != std::string::npos) {
            std::string left = arg.substr(0, eq);
            if (Action* a = exact(p, left)) return OptTuple{a, left, arg.substr(eq + 1)};
        }
        auto tuples = option_tuples(p, arg);
        // Flags are counted, not actions, so two flags of one option that share the prefix are
        // also ambiguous.
        if (tuples.size() > 1) {
            std::vector<std::string> names;
            for (auto& t : tuples) names.push_back(t.option_string);
            throw Fail{&p, "ambiguous option: " + arg + " could match " + py_join(names, ", ")};
        }
        if (tuples.size() == 1) return tuples.front();
        // Lets "--level -5" pass -5 as the value, unless this parser has a number-like flag.
        if (looks_negative_number(arg) && !p.has_negative_number_optionals_) return std::nullopt;
        // Text with a blank in it, such as a quoted "-a b", is taken as a plain argument rather
        // than an unknown option.
        if (arg.find(' ') != std::string::npos) return std::nullopt;
        return OptTuple{nullptr, arg, std::nullopt};
    }

    static Json get_value(const Action* action, const std::string& s) {
        if (!action->is_int) return s;
        auto n = py_int(s);
        if (!n) throw ArgumentError{action, "invalid int value: " + py_repr(s)};
        return *n;
    }

    static void check_value(const Action* action, const Json& value) {
        if (!action->choices) return;
        for (auto& c : *action->choices)
            if (value.is_string() && value.get<std::string>() == c) return;
        std::vector<std::string> reprs;
        for (auto& c : *action->choices) reprs.push_back(py_repr(c));
        throw ArgumentError{action,
                            "invalid choice: " + value_repr(value) + " (choose from " + py_join(reprs, ", ") + ")"};
    }

    // The number of strings the option takes from the start of `pattern`.
    static size_t match_argument(const Action* action, std::string_view pattern) {
        if (action->kind != Action::Kind::store) return 0;
        // The value must follow directly: the end of the line, another option or "--" in that
        // place all raise the error.
        if (pattern.empty() || pattern[0] != 'A') throw ArgumentError{action, "expected one argument"};
        return 1;
    }

    static std::vector<std::string> parse_known(const ArgumentParser& p, const std::vector<std::string>& args,
                                                Namespace& ns) {
        // Defaults go in before reading, so options on the line overwrite them and the fields take
        // the order in which the actions were added.
        for (auto& a : p.actions_)
            if (!a->dest.empty() && !a->default_suppressed && !ns.has(a->dest)) ns.fields[a->dest] = a->default_value;
        if (p.func_ && !ns.has("func")) {
            ns.fields["func"] = p.func_->name;
            ns.func = p.func_;
        }
        std::vector<std::string> deferred;  // a sub-command's leftovers come after ours
        std::vector<std::string> extras;
        try {
            // An ArgumentError gets its parser attached here, at the innermost running level. A
            // Fail from a sub-command passes through with the parser it already names.
            extras = parse_inner(p, args, ns, deferred);
        } catch (const ArgumentError& e) {
            throw Fail{&p, e.text()};
        }
        extras.insert(extras.end(), deferred.begin(), deferred.end());
        return extras;
    }

    static std::vector<std::string> parse_inner(const ArgumentParser& p, const std::vector<std::string>& args,
                                                Namespace& ns, std::vector<std::string>& deferred) {
        // 'O' an option, 'A' an argument, '-' the "--" after which everything is an argument.
        std::map<size_t, OptTuple> options;
        // Holds one character per argument, so an index into pattern is also an index into args:
        // "-w /x repo" gives "OAA". The steps below rely on this.
        std::string pattern;
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--") {
                pattern += '-';
                pattern.append(args.size() - i - 1, 'A');
                break;
            }
            // The whole line is labelled with this parser's flags, including what later goes to a
            // sub-command. An abbreviation ambiguous here is therefore rejected even after the
            // sub-command's name.
            auto t = parse_optional(p, args[i]);
            if (t) options[i] = *t;
            pattern += t ? 'O' : 'A';
        }

        std::set<const Action*> seen;
        std::vector<std::string> extras;
        std::vector<Action*> positionals;
        for (auto& a : p.actions_)
            if (a->option_strings.empty()) positionals.push_back(a.get());

        auto take_action = [&](Action* action, std::vector<std::string> strings) {
            seen.insert(action);
            if (action->kind == Action::Kind::parsers) {
                // Must run before the lookup below, which dereferences the result of find. A "--"
                // after the name stays in the list for the sub-command's parser.
                check_value_parser(action, strings.front());
                run_subparser(*action->sub->find(strings.front()),
                              std::vector<std::string>(strings.begin() + 1, strings.end()), ns, deferred);
                return;
            }
            if (auto it = std::find(strings.begin(), strings.end(), "--"); it != strings.end()) strings.erase(it);
            Json value;
            if (strings.size() == 1 && action->kind == Action::Kind::store) {
                value = get_value(action, strings[0]);
                check_value(action, value);
            } else {
                // Switches and help arrive here with no strings, so there is nothing to convert or
                // check.
                value = Json::array();
                for (auto& s : strings) value.push_back(get_value(action, s));
                for (auto& v : value) check_value(action, v);
            }
            switch (action->kind) {
                case Action::Kind::store: ns.fields[action->dest] = value; break;
                case Action::Kind::store_true: ns.fields[action->dest] = true; break;
                // Help acts when its turn comes: "--help --level x" shows the help, while "--level
                // x --help" reports the bad number first. Missing required options are not looked
                // at by then.
                case Action::Kind::help: throw HelpShown{&p};
                case Action::Kind::parsers: break;
            }
        };

        auto consume_optional = [&](size_t start) -> size_t {
            OptTuple t = options.at(start);
            Action* action = t.action;
            std::string option_string = t.option_string;
            std::optional<std::string> explicit_arg = t.explicit_arg;
            // Actions are collected first and run after the loop, so a cluster with a bad letter
            // sets no field at all.
            std::vector<std::pair<Action*, std::vector<std::string>>> taken;
            size_t stop = start + 1;
            while (true) {
                // An unknown option gives up its own argument alone; what follows it is handled
                // separately.
                if (!action) {
                    extras.push_back(args[start]);
                    return start + 1;
                }
                if (explicit_arg) {
                    size_t count = match_argument(action, "A");
                    // With switches -v and -q, "-vq" arrives as -v with the text "q"; -v is noted
                    // and the loop goes on with -q. In "-vofile", -o comes next and takes "file"
                    // as its value.
                    if (count == 0 && option_string[1] != '-' && !explicit_arg->empty()) {
                        // "-xyz" as "-x -yz": the next character names another short option.
                        taken.push_back({action, {}});
                        size_t pos = 0;
                        char32_t cp;
                        if (!utf8_next(*explicit_arg, pos, cp)) pos = 1;
                        option_string = option_string.substr(0, 1) + explicit_arg->substr(0, pos);
                        std::optional<std::string> rest;
                        // Left absent, not empty, at the end of the cluster, so the -o in "-vo x"
                        // takes the next argument.
                        if (pos < explicit_arg->size()) rest = explicit_arg->substr(pos);
                        Action* next = exact(p, option_string);
                        if (!next) throw ArgumentError{action, "ignored explicit argument " + py_repr(*explicit_arg)};
                        action = next;
                        explicit_arg = rest;
                    } else if (count == 1) {
                        stop = start + 1;
                        taken.push_back({action, {*explicit_arg}});
                        break;
                    } else {
                        // A switch given a value, as in "--fast=x", ends here, and so does an
                        // empty one, "--fast=".
                        throw ArgumentError{action, "ignored explicit argument " + py_repr(*explicit_arg)};
                    }
                } else {
                    size_t first = start + 1;
                    size_t count = match_argument(action, std::string_view(pattern).substr(first));
                    stop = first + count;
                    taken.push_back({action, std::vector<std::string>(args.begin() + first, args.begin() + stop)});
                    break;
                }
            }
            for (auto& [a, strings] : taken) take_action(a, strings);
            return stop;
        };

        auto consume_positionals = [&](size_t start) -> size_t {
            // Only the sub-command collection is positional: "-*A[-AO]*" takes everything left.
            if (positionals.empty()) return start;
            std::string_view rest = std::string_view(pattern).substr(start);
            size_t i = rest.find_first_not_of('-');
            if (i == std::string_view::npos || rest[i] != 'A') return start;
            Action* action = positionals.front();
            // Removed before it runs, so a later call finds no positional left and returns start
            // unchanged.
            positionals.erase(positionals.begin());
            take_action(action, std::vector<std::string>(args.begin() + start, args.end()));
            return args.size();
        };

        size_t start = 0;
        // Runs until start passes the last option. A sub-command returns args.size(), which ends
        // the loop even when options follow its name.
        while (!options.empty() && start <= options.rbegin()->first) {
            size_t next = options.lower_bound(start)->first;
            if (start != next) {
                size_t end = consume_positionals(start);
                if (end > start) {
                    start = end;
                    continue;
                }
            }
            // Plain arguments ahead of the next option that no sub-command took are left over.
            if (!options.count(start)) {
                extras.insert(extras.end(), args.begin() + start, args.begin() + next);
                start = next;
            }
            start = consume_optional(start);
        }
        size_t stop = consume_positionals(start);
        extras.insert(extras.end(), args.begin() + std::min(stop, args.size()), args.end());

        // Checked after everything else, so errors inside a sub-command are reported before a
        // required option missing here.
        std::vector<std::string> missing;
        for (auto& a : p.actions_)
            if (!seen.count(a.get()) && a->required) missing.push_back(action_name(a.get()));
        if (!missing.empty()) throw Fail{&p, "the following arguments are required: " + py_join(missing, ", ")};
        return extras;
    }

    static void check_value_parser(const Action* action, const std::string& name) {
        if (action->sub->find(name)) return;
        std::vector<std::string> reprs;
        for (auto& n : action->sub->names()) reprs.push_back(py_repr(n));
        throw ArgumentError{action, "invalid choice: " + py_repr(name) + " (choose from " + py_join(reprs, ", ") + ")"};
    }

    static void run_subparser(const ArgumentParser& sub, const std::vector<std::string>& args, Namespace& ns,
                              std::vector<std::string>& deferred) {
        // The sub-command reads into a namespace of its own, whose fields then replace ours.
        Namespace subns;
        auto leftovers = parse_known(sub, args, subns);
        // Defaults are copied too: if both parsers have --level and the sub-command's default is
        // 1, "--level 3 repo" ends with level 1.
        for (auto& [key, value] : subns.fields.items()) ns.fields[key] = value;
        if (subns.func) ns.func = subns.func;
        deferred.insert(deferred.end(), leftovers.begin(), leftovers.end());
    }
};

Outcome ArgumentParser::parse(const std::vector<std::string>& args) const {
    Outcome outcome;
    auto fail = [&](const ArgumentParser& p, const std::string& message) {
        outcome.status = 2;
        outcome.err = p.format_usage() + p.prog_ + ": error: " + message + "\n";
    };
    try {
        Namespace ns;
        auto extras = Parse::parse_known(*this, args, ns);
        // Leftovers are reported with this parser's usage, even those that a sub-command could not
        // place.
        if (!extras.empty()) {
            fail(*this, "unrecognized arguments: " + py_join(extras, " "));
            return outcome;
        }
        // Set on success alone; parse_args tells a good line from help or an error by whether ns
        // is present.
        outcome.ns = std::move(ns);
    } catch (const Fail& f) {
        fail(*f.parser, f.message);
    } catch (const HelpShown& h) {
        outcome.status = 0;
        outcome.out = h.parser->format_help();
    }
    return outcome;
}

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args) const {
    Outcome outcome = parse(args);
    if (outcome.ns) return std::move(*outcome.ns);
    if (!outcome.out.empty()) write_all(1, outcome.out);
    if (!outcome.err.empty()) write_all(2, outcome.err);
    throw SystemExit(outcome.status);
}

}  // namespace tool::argparse
