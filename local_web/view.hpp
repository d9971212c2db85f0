#pragma once
// A task request held as a record, with the check of whether it is complete for its kind.
#include "tool/base/pyjson.hpp"

namespace local_web::view {

using tool::Json;

class TaskReq {
public:
    /// Takes the fields from the JSON object `json` (null when a key is absent); anything but
    /// an object raises tool::TypeError.
    explicit TaskReq(const Json& json);

    /// Whether the request names a known kind and carries what that kind needs.
    bool vailidate() const;

    Json name, type, koji_task_url, compare_pkg, arch, orig_repo, target_repo, rpm_level, repo_arch, app_check_path,
        abi_check_level, tag;
};

}  // namespace local_web::view
