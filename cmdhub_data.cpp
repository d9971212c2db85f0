// The driver of "data": hands the sub-command's options to the data collection.
#include "cmdhub.hpp"
#include "ovdata/ovdata.hpp"

namespace cmdhub {

void run_data(const tool::argparse::Namespace& args) { ovdata::data(args.fields); }

}  // namespace cmdhub
