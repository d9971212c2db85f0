#pragma once
// The verdicts: the four grades of an application, each with its code, conclusion and suggestion.
#include <array>
#include <string>

namespace ovcheck {

/// Gives a different suggestion for each kind of failure.
class TipsEnum {
public:
    enum Member : int { APP_COMPAT_RUN, APP_COMPAT_INSTALL, APP_COMPAT_WAIT, APP_COMPAT_WAIT_2 };

    constexpr TipsEnum(Member member) : member_(member) {}

    /// The enumeration value.
    int code() const;
    /// The grade's message.
    const std::string& message() const;
    /// The suggestion that goes with the grade.
    const std::string& suggestion() const;

    constexpr Member member() const { return member_; }
    friend constexpr bool operator==(TipsEnum, TipsEnum) = default;

    /// Every member in declaration order.
    static const std::array<TipsEnum, 4>& members();

private:
    Member member_;
};

}  // namespace ovcheck
