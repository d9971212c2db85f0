// Read by clang-tidy before every translation unit (scripts/lint). clang 14 has no
// __builtin_source_location, so the standard library's <source_location> declares nothing to it;
// this stand-in lets the logger's default arguments parse. The programs are never built with it.
#if defined(__cplusplus) && __cplusplus > 201703L && !__has_builtin(__builtin_source_location)
#include <cstdint>

// constexpr, not consteval: clang 14 refuses a consteval call as a default argument.
namespace std {
struct source_location {  // NOLINT(readability-identifier-naming): the standard's name
    static constexpr source_location current() noexcept { return {}; }
    constexpr uint_least32_t line() const noexcept { return 0; }
    constexpr uint_least32_t column() const noexcept { return 0; }
    constexpr const char* file_name() const noexcept { return ""; }
    constexpr const char* function_name() const noexcept { return ""; }
};
}  // namespace std
#endif
