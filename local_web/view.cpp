/*
 * Copies a fixed set of members from a request object into public fields, null where absent, and
 * then judges from those fields alone whether the request is complete for its kind.
 */
#include "local_web/view.hpp"

#include "tool/base/pyitem.hpp"
#include "tool/exception.hpp"

namespace local_web::view {

TaskReq::TaskReq(const Json& json) {
    if (!json.is_object()) throw tool::TypeError("TaskReq needs a JSON object");
    Json* fields[] = {&name,      &type,      &koji_task_url,  &compare_pkg,     &arch, &orig_repo, &target_repo,
                      &rpm_level, &repo_arch, &app_check_path, &abi_check_level, &tag};
    const char* keys[] = {"name",      "type",           "koji_task_url",   "compare_pkg",
                          "arch",      "orig_repo",      "target_repo",     "rpm_level",
                          "repo_arch", "app_check_path", "abi_check_level", "tag"};
    // Entry i of `fields` pairs with entry i of `keys`, so both arrays and the 12 must change
    // together.
    for (size_t i = 0; i < 12; ++i) {
        auto it = json.find(keys[i]);
        *fields[i] = it == json.end() ? Json(nullptr) : *it;
    }
}

bool TaskReq::vailidate() const {
    static const char* kinds[] = {"koji", "local", "repo", "iso"};
    bool known = false;
    // A null or numeric type stays unknown here, as get_ref would throw on it.
    if (type.is_string())
        for (const char* k : kinds) known = known || type.get_ref<const std::string&>() == k;
    if (!known) return false;
    if (type == "koji" && koji_task_url.is_null()) return false;
    if (type == "repo" && !tool::py_truth(orig_repo) && target_repo.is_null()) return false;
    return true;
}

}  // namespace local_web::view
