/*
 * Turns check records into advice: grade picks one of four tips per record and writes its texts
 * into the caller's record, and suggest words the summaries from the names and tips collected on
 * the way.
 */
#include "ovcheck/app_check/process_result/recommand.hpp"

#include "tool/base/pyitem.hpp"

namespace ovcheck {

// "/opt/app/demo.rpm" gives "demo.rpm"; a text without a slash is returned whole, and one ending
// in a slash gives an empty name.
std::string app_name(const std::string& app_path) {
    auto slash = app_path.rfind('/');
    return slash == std::string::npos ? app_path : app_path.substr(slash + 1);
}

std::vector<std::string> Recommand::grade(tool::Json& check_data) {
    Recommand self(check_data);
    for (auto& record : self.check_data) {
        bool lib = self.lib_failed(record);
        bool func = func_failed(record);
        const tool::Json& rpath_value = tool::json_getitem(record, "has_rpath");
        bool rpath = tool::py_truth(rpath_value);
        std::string name = app_name(tool::json_getitem(record, "app_path").get<std::string>());

        // The first true test wins: RPATH outranks a failed library, which outranks a failed
        // function, so a record with all three gets APP_COMPAT_WAIT_2.
        TipsEnum tip = rpath  ? TipsEnum::APP_COMPAT_WAIT_2
                       : lib  ? TipsEnum::APP_COMPAT_WAIT
                       : func ? TipsEnum::APP_COMPAT_INSTALL
                              : TipsEnum::APP_COMPAT_RUN;
        // A repeated name keeps its first place and takes the later grade.
        self.pkgs.set(name, tip);
        record["message"] = tip.message();
        record["recommand"] = tip.suggestion();
    }
    return self.suggest();
}

std::vector<std::string> Recommand::suggest() const {
    std::vector<std::string> texts;
    for (const auto& [name, tip] : pkgs)
        texts.push_back("应用软件: " + name + "\n分析结论: " + tip.message() + "\n操作建议: " + tip.suggestion() +
                        "\n");
    return texts;
}

}  // namespace ovcheck
