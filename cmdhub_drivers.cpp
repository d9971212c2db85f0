// The drivers of "kabi" and "origin": each hands its sub-command's options to the component that
// does the work, posts nothing and catches nothing.
#include "cmdhub.hpp"
#include "kmoddiff/kmoddiff.hpp"
#include "origin_compare/compare.hpp"
#include "tool/exception.hpp"

namespace cmdhub {

void run_kabi(const tool::argparse::Namespace& args) {
    std::optional<std::string> module_path = args.text("module_path");
    // ksymcheck is started from an argument vector, which cannot hold an unset value.
    if (!module_path) throw tool::TypeError("no module path given (-m, --module-path)");
    kmoddiff::ModuleCompareExecutor executor(*module_path, args.text("arch").value_or("x86_64"),
                                             args.text("output_dir").value_or(""));
    executor.compare();
    executor.post();
}

void run_origin(const tool::argparse::Namespace& args) {
    path_check({args.text("output_dir")});
    origin_compare::OriginCompare::execute(args.text("origin_repo_url"), args.text("target_repo_url"), args.text("tag"),
                                           args.text("output_dir"));
}

}  // namespace cmdhub
