// The driver of "data": hands the sub-command's options to the data collection.
#include "cmdhub.hpp"
#include "ovdata/ovdata.hpp"

namespace cmdhub {

namespace {

void run_data(const tool::argparse::Namespace& args) { ovdata::data(args.fields); }

const bool bound = (bind_driver("data", {"run_data", run_data}), true);

}  // namespace

}  // namespace cmdhub
