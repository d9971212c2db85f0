#pragma once
// The command line of the application checker: the sub-commands of `ovcheck`, which tarnixer's
// parser also carries. A run fills the configuration mapping, sets up logging and hands the
// applications to the check driver.
#include <functional>
#include <string>
#include <vector>

#include "tool/base/argparse.hpp"

namespace ovcheck {

class Options {
public:
    /// The whole run of the `ovcheck` program over `args` (the arguments after its name). Help,
    /// rejected options and a missing sub-command end with tool::SystemExit (0, 2, 1).
    explicit Options(const std::vector<std::string>& args);
    /// Adds the sub-commands to tarnixer's parser (`output`: its default output directory).
    Options(tool::argparse::SubParsers& subparser, const std::string& output);

    /// "appcheck" with its options; `output` is the default of --output (none when empty).
    static void subcommand(tool::argparse::SubParsers& subparser, const std::string& output);
    /// The driver of "appcheck": fills conf's mapping and applies the logging configuration.
    static void run_appcheck(const tool::argparse::Namespace& ns);
};

/// What runs the check once conf and logging are set: given the applications as the user named
/// them. Until a driver is set, appcheck only configures.
using CheckDriver = std::function<void(const std::vector<std::string>& apps)>;
void set_check_driver(CheckDriver check);

}  // namespace ovcheck
