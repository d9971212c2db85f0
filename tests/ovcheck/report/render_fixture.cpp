/*
 * Writes a small, fixed set of report inputs to disk and returns their paths. Three helpers build
 * the JSON of a library, a function and an application record, and write_fixture_inputs nests them
 * and writes the files. Callers own the directory and may overwrite or remove files in it before
 * rendering. Tests compare against exact values from here, so a changed name, order or result also
 * changes their expectations.
 */
#include "ovcheck/report/render_fixture.hpp"

#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"

namespace rendertest {

using tool::Json;

namespace {

// The result is stored as given and the enclosing package group does not derive its own from it,
// so callers keep the two in step: libgone.so.2 has 0 in both places.
Json lib(const std::string& so, int result) {
    return {{"elf_name", "./opt/app-one/bin/app"}, {"result", result}, {"pkg_type", nullptr}, {"so_name", so}};
}

// Without a change the type, signatures, package and library stay null. With one, all five are
// filled from the name: deflateBound gets a source signature of two parameters and a target
// signature with an additional int.
Json func(const std::string& name, int result, const std::string& change = "") {
    Json f = {{"change_type", nullptr},     {"src_function", nullptr},
              {"target_function", nullptr}, {"elf_names", Json::array({"./opt/app-one/bin/app"})},
              {"pkg_name", nullptr},        {"so_name", nullptr},
              {"function_name", name},      {"result", result}};
    if (!change.empty()) {
        f["change_type"] = change;
        f["src_function"] = "unsigned long " + name + "(z_streamp, unsigned long)";
        f["target_function"] = "unsigned long " + name + "(z_streamp, unsigned long, int)";
        f["pkg_name"] = "zlib-1.3-1.x86_64.rpm";
        f["so_name"] = "libz.so.1";
    }
    return f;
}

// The interface count and function verdict are taken as given, not counted from the lists, so a
// caller has to pass figures that fit them.
Json record(const std::string& path, int interface_num, int func_result, Json pkgs, Json funcs) {
    return {{"app_path", path},
            {"interface_num", interface_num},
            {"func_deps_result", func_result},
            {"pkg_deps_list", pkgs},
            {"func_deps_list", funcs},
            {"provides", Json::array()},
            {"requires", Json::array()},
            {"has_rpath", false},
            {"message", "待适配"},
            {"recommand", "无"}};
}

}  // namespace

// No directory is made here; the helper that writes files has to create the missing parents.
Inputs write_fixture_inputs(const std::string& dir) {
    Inputs in{dir + "/inputs/base_info.json", dir + "/snapshot", dir + "/inputs/app_check_result.json"};
    Json base = {{"summary_info",
                  {{"orig_version", "orvane22.03"},
                   {"target_version", "orvane24.03"},
                   {"hostname", kMarkup},
                   {"ip_info", "192.0.2.10 198.51.100.7"}}}};
    testsupport::write_file(in.assessment, tool::json_dumps(base));

    // Keys are written out of order at both levels. A reader that sorts the top level alone yields
    // a before b and still has y before x inside a.
    testsupport::write_file(in.snapshot_dir + "/network_state_before.json",
                            tool::json_dumps(Json{{"b", 2}, {"a", {{"y", 1}, {"x", kMarkup}}}}, 4));
    // Here the disorder sits inside pci_info, with q before p, while the lines around it are plain
    // strings that must keep their places.
    testsupport::write_file(
        in.snapshot_dir + "/card_info_before.json",
        tool::json_dumps(Json{{"manufacturer", "ACME"},
                              {"pci_info", {{"q", {{"class", "0300"}}}, {"p", {{"class", "0200"}}}}},
                              {"product_name", "Box"}},
                         4));

    // The first application mixes outcomes: one package group of two has result 0, and its four
    // functions have results 0, 1, 1 and 2, where 2 belongs to neither the compatible nor the
    // incompatible list.
    Json records = Json::array();
    records.push_back(record(
        "/opt/app-one/", 4, 0,
        Json::array(
            {{{"pkg_name", "zlib-1.3-1.x86_64.rpm"}, {"infos", Json::array({lib("libz.so.1", 1)})}, {"result", 1}},
             {{"pkg_name", "-"}, {"infos", Json::array({lib("libgone.so.2", 0)})}, {"result", 0}}}),
        Json::array({func("deflateBound", 0, "changed"), func("inflate", 1), func("compress", 1), func("odd", 2)})));
    records.push_back(record("/pkgs/foo-1.0-1.el8.x86_64.rpm", 1, 1,
                             Json::array({{{"pkg_name", "zlib-1.3-1.x86_64.rpm"},
                                           {"infos", Json::array({lib("libz.so.1", 1)})},
                                           {"result", 1}}}),
                             Json::array({func("crc32", 1)})));
    // With no package groups this record covers the empty list, and its one function name is
    // markup.
    records.push_back(record("/tmp/tool-2.3.tar.gz", 1, 1, Json::array(), Json::array({func(kHostile, 1)})));
    testsupport::write_file(in.results, tool::json_dumps(records));
    return in;
}

}  // namespace rendertest
