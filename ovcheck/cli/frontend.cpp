/*
 * Binds the check driver first, then registers the appcheck options on the caller's parser.
 */
#include "ovcheck/cli/frontend.hpp"

#include "ovcheck/cli/checkrun.hpp"
#include "ovcheck/cli/options.hpp"

namespace ovcheck {

void add_check_subcommands(tool::argparse::SubParsers& subparser, const std::string& output) {
    use_check_driver();
    Options options(subparser, output);
}

}  // namespace ovcheck
