#pragma once
// The application checker's sub-commands on tarnixer's parser. The checker knows nothing of
// tarnixer: tarnixer's entry hands this to its command line (cmdhub::add_frontend).
#include <string>

#include "tool/base/argparse.hpp"

namespace ovcheck {

/// Adds the checker's sub-commands to `subparser`, run by its driver, with `output` as the
/// default output directory.
void add_check_subcommands(tool::argparse::SubParsers& subparser, const std::string& output);

}  // namespace ovcheck
