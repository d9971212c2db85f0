#pragma once
// The overall verdict of one run over its application check records.
#include <string>

#include "tool/base/pyjson.hpp"

namespace ovcheck {

/// Checks whether an application is compatible.
class CheckState {
public:
    /// Whether a sub-item meets the condition: whether some sub-item of elem[pkey] has `key` equal to `chk_val`.
    /// Every sub-item is read first, so one without `key` fails (tool::KeyError) even after a match.
    bool _elem_chk(const tool::Json& elem, const std::string& pkey, const std::string& key,
                   const tool::Json& chk_val) const;

    /// Checks compatibility and gives the verdict: 1 when every record is compatible (also for none), else 0;
    /// logs exactly one verdict line. Every record is examined; a malformed one raises.
    static int check(const tool::Json& data);

protected:
    /// The library test both the verdict and the grading ask: some group has "result" 0.
    bool lib_failed(const tool::Json& record) const;
    /// The function test: "func_deps_result" equals 0.
    static bool func_failed(const tool::Json& record);
};

}  // namespace ovcheck
