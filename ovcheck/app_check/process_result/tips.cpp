/*
 * Supplies the code, message and suggestion of each grade from one static table, indexed by the
 * stored member.
 */
#include "ovcheck/app_check/process_result/tips.hpp"

namespace ovcheck {

namespace {

struct Value {
    int code;
    std::string message;
    std::string suggestion;
};

// The commas inside the suggestions are full-width, as the users read them.
const std::array<Value, 4>& values() {
    // The rows must follow the order of the Member enumerators: APP_COMPAT_WAIT has the value 2
    // and so reads the third row, code 3003.
    static const std::array<Value, 4> table{{
        {3001, "可兼容运行", "无"},
        {3002, "可兼容安装", "程序中存在不兼容的外部接口，程序存在崩溃的风险，建议适配程序依赖或者在目标系统重编"},
        {3003, "待适配", "程序依赖的动态库缺失或找不到，建议适配相关动态库，同时保证接口满足依赖"},
        {3004, "待适配", "程序中绑定RUNPATH或RPATH，无法正确分析兼容性"},
    }};
    return table;
}

}  // namespace

int TipsEnum::code() const { return values()[member_].code; }
// The reference points into the static table, so it outlives the TipsEnum it was asked from.
const std::string& TipsEnum::message() const { return values()[member_].message; }
const std::string& TipsEnum::suggestion() const { return values()[member_].suggestion; }

const std::array<TipsEnum, 4>& TipsEnum::members() {
    static const std::array<TipsEnum, 4> all{APP_COMPAT_RUN, APP_COMPAT_INSTALL, APP_COMPAT_WAIT, APP_COMPAT_WAIT_2};
    return all;
}

}  // namespace ovcheck
