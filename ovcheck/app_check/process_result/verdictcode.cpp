/*
 * Reduces the check records to one verdict: 0 if some record has a failed library group or a
 * failed function result, else 1. Recommand grades with the same two tests, so verdict and advice
 * agree on what failed.
 */
#include "ovcheck/app_check/process_result/verdictcode.hpp"

#include "ovcheck/utils/log.hpp"
#include "tool/base/pyitem.hpp"

namespace ovcheck {

bool CheckState::_elem_chk(const tool::Json& elem, const std::string& pkey, const std::string& key,
                           const tool::Json& chk_val) const {
    const tool::Json& items = tool::json_getitem(elem, pkey);
    std::vector<const tool::Json*> values;
    for (const auto& sub : items) values.push_back(&tool::json_getitem(sub, key));
    // Matching waits until the loop above has looked up the key in each sub-item; an empty list
    // has no match and so no failure.
    for (const auto* v : values)
        if (tool::plain_values_equal(*v, chk_val)) return true;
    return false;
}

bool CheckState::lib_failed(const tool::Json& record) const { return _elem_chk(record, "pkg_deps_list", "result", 0); }

bool CheckState::func_failed(const tool::Json& record) {
    return tool::plain_values_equal(tool::json_getitem(record, "func_deps_result"), 0);
}

int CheckState::check(const tool::Json& data) {
    logger().info("检查评估结果");
    CheckState self;
    bool incompatible = false;
    for (const auto& record : data) {
        // Both tests are stored before they are combined, since short-circuiting would leave later
        // records unexamined.
        bool lib = self.lib_failed(record);
        bool func = func_failed(record);
        incompatible = incompatible || lib || func;
    }
    if (incompatible) {
        logger().warning("评估结果为不兼容！！！");
        return 0;
    }
    logger().info("评估结果为兼容！！！");
    return 1;
}

}  // namespace ovcheck
