#pragma once
// A call expected to throw one error type. When it returns instead, the failure is reported at
// the caller's line (with what the call returned, when that can be printed); an error of another
// type passes through, as it would from the call written out by hand.
#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

namespace testsupport {

namespace expect_error_detail {

template <class Fn>
void call_expecting_error(Fn& fn, const std::string& note, const std::source_location& where) {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
        std::invoke(fn);
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "no error" << note;
    } else {
        const auto& got = std::invoke(fn);
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << "no error" << note << "; returned " << ::testing::PrintToString(got);
    }
}

inline std::string note_text(const std::string& note) { return note.empty() ? note : ": " + note; }

}  // namespace expect_error_detail

/// Calls `fn`, which should throw E, and hands the error to `check` for the caller's assertions.
/// `note` names the case in the failure when `fn` returns.
template <class E, class Fn, class Check>
requires std::invocable<Check&, const E&>
void expect_error(Fn&& fn, Check&& check, const std::string& note = {},
                  std::source_location where = std::source_location::current()) {
    try {
        expect_error_detail::call_expecting_error(fn, expect_error_detail::note_text(note), where);
    } catch (const E& e) {
        check(e);
    }
}

/// Calls `fn`, which should throw E whose what() is `text`.
template <class E, class Fn>
void expect_error(Fn&& fn, const std::string& text, const std::string& note = {},
                  std::source_location where = std::source_location::current()) {
    expect_error<E>(
        std::forward<Fn>(fn),
        [&](const E& e) {
            const ::testing::ScopedTrace at(where.file_name(), static_cast<int>(where.line()), note);
            EXPECT_EQ(std::string(e.what()), text);
        },
        note, where);
}

/// Calls `fn`, which should throw E whose what() holds `part`.
template <class E, class Fn>
void expect_error_containing(Fn&& fn, const std::string& part, const std::string& note = {},
                             std::source_location where = std::source_location::current()) {
    expect_error<E>(
        std::forward<Fn>(fn),
        [&](const E& e) {
            const ::testing::ScopedTrace at(where.file_name(), static_cast<int>(where.line()), note);
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        },
        note, where);
}

}  // namespace testsupport
