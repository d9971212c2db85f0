// The drivers of "kabi" and "origin": each hands its sub-command's options to the component that
// does the work, posts nothing and catches nothing.
#include "cmdhub.hpp"
#include "kmoddiff/kmoddiff.hpp"
#include "origin_compare/compare.hpp"
#include "tool/base/pyrepr.hpp"
#include "tool/exception.hpp"
#include "tool/net/http.hpp"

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

namespace {

// A hub's base URL that no request could take (unset, or without an http or https scheme) is
// refused here, before any hub is asked: the endpoint "None/kojihub" would be looked up as a host.
void hub_url_check(const std::optional<std::string>& url, const char* option) {
    if (!url) throw tool::ValueError(std::string("no hub URL given (") + option + ")");
    if (!tool::http::is_http_url(*url))
        throw tool::ValueError(std::string("not an http or https URL (") + option +
                               "): " + tool::py_repr(tool::http::url_for_display(*url)));
}

}  // namespace

void run_origin(const tool::argparse::Namespace& args) {
    hub_url_check(args.text("origin_repo_url"), "-o, --origin_repo_url");
    hub_url_check(args.text("target_repo_url"), "-t, --target_repo_url");
    path_check({args.text("output_dir")});
    origin_compare::OriginCompare::execute(args.text("origin_repo_url"), args.text("target_repo_url"), args.text("tag"),
                                           args.text("output_dir"));
}

}  // namespace cmdhub
