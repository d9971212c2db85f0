/*
 * Wraps a compiled PCRE2 pattern: the constructor compiles it once or throws ValueError, and
 * match() returns the groups of a match that starts at the subject's beginning.
 */
#include "collector/pyregex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "tool/exception.hpp"

namespace collector {
namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

}  // namespace

PyRegex::PyRegex(std::string_view pattern, bool unicode) {
    std::unique_ptr<pcre2_compile_context, void (*)(pcre2_compile_context*)> ctx(
        pcre2_compile_context_create(nullptr), pcre2_compile_context_free);
    pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    // With `unicode` off each byte is one character; with it on, malformed UTF-8 in a subject is
    // no error, it just cannot match.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          unicode ? PCRE2_UTF | PCRE2_MATCH_INVALID_UTF : 0, &err, &offset, ctx.get());
    if (!code_) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw tool::ValueError(std::string(reinterpret_cast<char*>(buf)) + " at position " +
                               std::to_string(offset));
    }
    pcre2_jit_compile(as_code(code_), PCRE2_JIT_COMPLETE);
}

PyRegex::~PyRegex() { pcre2_code_free(as_code(code_)); }

std::optional<std::vector<std::string>> PyRegex::match(std::string_view subject) const {
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
        pcre2_match_data_create_from_pattern(as_code(code_), nullptr), pcre2_match_data_free);
    // Anchored at the start but not at the end: the pattern "ab" matches "abc", not "cab".
    int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                         PCRE2_ANCHORED, md.get(), nullptr);
    if (rc < 0) return std::nullopt;
    uint32_t groups = 0;
    pcre2_pattern_info(as_code(code_), PCRE2_INFO_CAPTURECOUNT, &groups);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    std::vector<std::string> out;
    // `rc` is one above the highest group that matched, and groups from there on become "":
    // "(a)|(b)" on "a" has rc 2 and gives "a", "a", "", while on "b" it gives "b", "", "b".
    for (uint32_t i = 0; i <= groups; ++i) {
        if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET)
            out.emplace_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        else
            out.emplace_back();
    }
    return out;
}

bool PyRegex::matches(std::string_view subject) const { return match(subject).has_value(); }

}  // namespace collector
