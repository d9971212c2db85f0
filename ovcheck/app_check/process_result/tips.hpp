#pragma once
// 结论枚举: the four grades of an application, each with its code, conclusion and suggestion.
#include <array>
#include <string>

namespace ovcheck {

/// 实现对不同的失败情况给出不同的操作建议
class TipsEnum {
public:
    enum Member : int { APP_COMPAT_RUN, APP_COMPAT_INSTALL, APP_COMPAT_WAIT, APP_COMPAT_WAIT_2 };

    constexpr TipsEnum(Member member) : member_(member) {}

    /// 枚举值
    int code() const;
    /// 分级信息
    const std::string& message() const;
    /// 分级信息对应的操作建议
    const std::string& suggestion() const;

    constexpr Member member() const { return member_; }
    friend constexpr bool operator==(TipsEnum, TipsEnum) = default;

    /// Every member in declaration order.
    static const std::array<TipsEnum, 4>& members();

private:
    Member member_;
};

}  // namespace ovcheck
