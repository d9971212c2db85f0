#include "ovcheck/cli/frontend.hpp"

#include "cmdhub.hpp"
#include "ovcheck/cli/checkrun.hpp"
#include "ovcheck/cli/options.hpp"

namespace ovcheck {

void add_tarnixer_frontend() {
    cmdhub::add_frontend([](tool::argparse::SubParsers& subparser, const std::string& output) {
        use_check_driver();
        Options options(subparser, output);
    });
}

}  // namespace ovcheck
