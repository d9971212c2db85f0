// Puts the application checker's sub-commands on tarnixer's parser.
#include "cmdhub.hpp"
#include "ovcheck/cli/checkrun.hpp"
#include "ovcheck/cli/options.hpp"

namespace {

const bool registered = [] {
    cmdhub::add_frontend([](tool::argparse::SubParsers& subparser, const std::string& output) {
        ovcheck::use_check_driver();
        ovcheck::Options options(subparser, output);
    });
    return true;
}();

}  // namespace
