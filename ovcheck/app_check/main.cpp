/*
 * Runs the compatibility assessment: a comma-separated list of applications goes in; a state,
 * summaries and a JSON result file come out. assess unpacks the items in turn and hands each to
 * CheckAppByRepo when repository URLs are configured, else to CheckApp. CheckApp starts from a
 * default record, adds capability matches, function facts and library groups, and lets format_data
 * join changed functions with the packages that supply libraries. The finished records are judged,
 * graded and saved in that order, while a CheckError ends the loop and puts an error record in the
 * file instead.
 */
#include "ovcheck/app_check/main.hpp"

#include <memory>
#include <unordered_set>

#include "collector/unpackdir.hpp"
#include "ovcheck/app_check/db_manage/storekeeper.hpp"
#include "ovcheck/app_check/elf_check/needcheck.hpp"
#include "ovcheck/app_check/process_result/recommand.hpp"
#include "ovcheck/app_check/process_result/verdictcode.hpp"
#include "ovcheck/app_check/repo_check/mirrorfit.hpp"
#include "ovcheck/app_check/rpm_check/capmatch.hpp"
#include "ovcheck/utils/common.hpp"
#include "ovcheck/utils/config.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/log.hpp"
#include "ovcheck/utils/unpack.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyitem.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"

namespace ovcheck {

namespace {

// func_deps_result starts at 1, which CheckState does not read as a failure, so a record that is
// returned early counts as compatible.
tool::Json default_record(const std::string& app_path) {
    return tool::Json{{"app_path", app_path},
                      {"interface_num", 0},
                      {"func_deps_result", 1},
                      {"pkg_deps_list", tool::Json::array()},
                      {"func_deps_list", tool::Json::array()},
                      {"provides", tool::Json::array()},
                      {"requires", tool::Json::array()},
                      {"has_rpath", false}};
}

std::vector<std::string> text_list(const tool::Json& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

tool::Json error_record(const std::string& app_path, const std::string& error) {
    // A reader of the file alone must not take the failed check's default values for a pass.
    tool::Json record = default_record(app_path);
    record["error"] = error;
    return record;
}

ELFReader::Result CheckApp::get_readobjfactss(const std::vector<std::string>& elf_list,
                                              const std::vector<std::string>& db_list) const {
    return ELFReader::get_readelf_result(elf_list, db_list);
}

std::vector<tool::Json> CheckApp::get_ldd_infos(const std::vector<std::string>& ldd_db_list,
                                                const std::vector<std::string>& elf_list) const {
    // The two lists change places here. Both have the same type, so the compiler would not notice
    // them being passed the wrong way round.
    return CheckDepend::get_ldd_result(elf_list, ldd_db_list);
}

tool::Json CheckApp::get_capmatch_infos(const std::vector<std::string>& all_installed_rpm_list,
                                        const std::vector<std::string>& ldd_db_list, bool is_installed_rpm) const {
    if (is_check_provide_require(path, is_installed_rpm))
        return ProvideRequire::get_provide_require_result(all_installed_rpm_list, path, ldd_db_list);
    // Both keys are needed even with nothing to match, since run looks them up without a default.
    return tool::Json{{"provides", tool::Json::array()}, {"requires", tool::Json::array()}};
}

bool CheckApp::has_rpath(const std::vector<std::string>& elf_list) const {
    // Every file is read, so an unreadable one fails the check wherever it stands.
    bool any = false;
    for (const auto& elf : elf_list) {
        bool rpath = !ELFBase::get_dep_obj(elf, "rpath").empty();
        bool runpath = !ELFBase::get_dep_obj(elf, "runpath").empty();
        // The two entries are read before they are combined; testing any first would skip the
        // reads of the later files.
        any = any || rpath || runpath;
    }
    return any;
}

tool::Json& CheckApp::format_data(const std::vector<tool::Json>& objfactss,
                                  const std::vector<std::string>& pkg_name_list, tool::Json& result) const {
    std::unordered_set<std::string> providers(pkg_name_list.begin(), pkg_name_list.end());
    tool::Json& func_deps = tool::json_getitem(result, "func_deps_list");
    for (const auto& row : objfactss) {
        const tool::Json& pkg = tool::json_getitem(row, "pkg_name");
        // A row counts when its package is among those the application takes libraries from; a
        // null package name matches none.
        if (!pkg.is_string() || !providers.count(pkg.get<std::string>())) continue;
        for (auto& entry : func_deps) {
            // Rows and entries are joined by function name alone. If two accepted rows name the
            // same function, the later one overwrites the five fields, so the order of the rows
            // decides what the record shows.
            if (tool::json_getitem(entry, "function_name") != tool::json_getitem(row, "function_name")) continue;
            for (const char* key : {"pkg_name", "src_function", "target_function", "so_name", "change_type"})
                entry[key] = tool::json_getitem(row, key);
            entry["result"] = 0;
            result["func_deps_result"] = 0;
        }
    }
    if (func_deps.empty()) result["func_deps_result"] = 0;
    return result;
}

tool::Json CheckApp::run(const std::vector<std::string>& all_installed_rpm_list, const std::string& path,
                         const tool::Json& check_obj_dict, const std::vector<std::string>& elf_db_list,
                         const std::vector<std::string>& ldd_db_list, bool is_installed_rpm) {
    tool::Json result = default_record(path);
    CheckApp self(path);
    tool::Json capmatch = self.get_capmatch_infos(all_installed_rpm_list, ldd_db_list, is_installed_rpm);
    result["provides"] = tool::json_getitem(capmatch, "provides");
    result["requires"] = tool::json_getitem(capmatch, "requires");

    std::vector<std::string> elf_list = text_list(tool::json_getitem(check_obj_dict, "elf"));
    logger().info("待检查的elf文件:" + tool::py_repr(elf_list));
    // Without ELF files the defaults stand: interface_num 0, func_deps_result 1 and has_rpath
    // false, next to the provides and requires set above. Going on would reach format_data, where
    // an empty function list turns func_deps_result to 0.
    if (elf_list.empty()) return result;

    ELFReader::Result facts = self.get_readobjfactss(elf_list, elf_db_list);
    result["interface_num"] = facts.interface_num;
    result["func_deps_list"] = tool::Json(facts.func_records);

    std::vector<tool::Json> groups = self.get_ldd_infos(ldd_db_list, elf_list);
    result["pkg_deps_list"] = tool::Json(groups);
    std::vector<std::string> pkg_name_list;
    for (const auto& g : groups) pkg_name_list.push_back(tool::json_getitem(g, "pkg_name").get<std::string>());

    // Needs func_deps_list in place and the package names collected, because it edits the entries
    // inside result. If the groups name pkgA and the rows name pkgA and pkgB, just the pkgA row
    // can set an entry to 0.
    self.format_data(facts.diff_rows, pkg_name_list, result);
    result["has_rpath"] = self.has_rpath(elf_list);
    return result;
}

tool::Json CheckAppByRepo::run(const std::vector<std::string>&, const std::string& path,
                               const tool::Json& check_obj_dict, bool) {
    CheckAppByRepo self(path);
    // as_dict gives the same keys as CheckApp's default record, so assess can judge and grade the
    // records of both modes alike.
    return RepoCompat::execute(self.path, check_obj_dict).as_dict();
}

Assessment assess(const std::string& app_check_path, const std::string& save_file, bool is_installed_rpm) {
    tool::Json records = tool::Json::array();
    const std::string result_path = tool::ospath::join(conf().output_jsondir(), save_file);
    const std::vector<std::string> items = tool::py_split(app_check_path, ",");
    logger().info("开始执行应用软件兼容性评估 " + tool::py_repr(items));
    // Declared outside the try block so that the handler can name the item being checked when the
    // error came.
    std::string current;
    try {
        for (const auto& item : items) {
            current = item;
            // One unpack directory at a time, removed on every way out of this block.
            auto unpack = collector::UnpackDir::create(tool::settings::system_path("/tmp"), "tmp", "");
            tool::Json check_obj_dict = UnPackApp::get(item, unpack->path());
            tool::Json record;
            // A non-empty URL list selects repository mode, and DBManage is not run then.
            if (!conf().repo_url().empty()) {
                record = CheckAppByRepo::run(items, item, check_obj_dict, is_installed_rpm);
            } else {
                DBManage::run();
                record = CheckApp::run(items, item, check_obj_dict, conf().elf_db_list(), conf().ldd_db_list(),
                                       is_installed_rpm);
            }
            records.push_back(std::move(record));
        }
        // The verdict is taken before grade adds message and recommand to the records, and saving
        // comes last so that the file holds the graded form.
        int state = CheckState::check(records);
        std::vector<std::string> summaries = Recommand::grade(records);
        save_as_json(result_path, records);
        logger().info("应用软件兼容性评估结束");
        return {state, std::move(summaries), ""};
    } catch (const CheckError& e) {
        logger().error(e.what());
        // Records finished before the failure stay in the list. With items a, b and c and an error
        // in b, the file gets the record of a and the error record of b; c is not examined, and
        // neither record carries advice.
        records.push_back(error_record(current, e.what()));
        logger().error("评估出错，请检查参数及数据后重新评估！！！");
        save_as_json(result_path, records);
        return {-1, {}, e.what()};
    }
}

std::pair<int, std::vector<std::string>> main(const std::string& app_check_path, const std::string& save_file,
                                              bool is_installed_rpm) {
    Assessment outcome = assess(app_check_path, save_file, is_installed_rpm);
    return {outcome.state, std::move(outcome.summaries)};
}

}  // namespace ovcheck
