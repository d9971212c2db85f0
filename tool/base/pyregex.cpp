/*
 * Matches text with PCRE2 in the manner of Python's re. The constructor compiles the pattern once
 * into code_, which the object owns until its destructor frees it and which the matching methods
 * only read. Each matching call makes its own match data, so concurrent calls share nothing they
 * write to. The result code of pcre2_match then goes with that data to groups_of, which copies the
 * groups out, so the returned texts do not depend on the subject staying alive.
 */
#include "tool/base/pyregex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "tool/exception.hpp"

namespace tool {
namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

}  // namespace

PyRegex::PyRegex(std::string_view pattern, bool unicode) {
    std::unique_ptr<pcre2_compile_context, void (*)(pcre2_compile_context*)> ctx(pcre2_compile_context_create(nullptr),
                                                                                 pcre2_compile_context_free);
    // PCRE2's default newline is chosen when the library is built; setting LF here keeps "." and
    // "$" the same wherever the program runs.
    pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    // Without PCRE2_MATCH_INVALID_UTF one bad byte in a subject would make pcre2_match return an
    // error, which the methods below would take for no match.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          unicode ? PCRE2_UTF | PCRE2_MATCH_INVALID_UTF : 0, &err, &offset, ctx.get());
    if (!code_) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw tool::ValueError(std::string(reinterpret_cast<char*>(buf)) + " at position " + std::to_string(offset));
    }
    // The result can be ignored: where JIT is not available, pcre2_match runs the interpreter
    // instead.
    pcre2_jit_compile(as_code(code_), PCRE2_JIT_COMPLETE);
}

PyRegex::~PyRegex() { pcre2_code_free(as_code(code_)); }

namespace {

using MatchData = std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)>;

MatchData new_match_data(void* code) {
    return MatchData(pcre2_match_data_create_from_pattern(as_code(code), nullptr), pcre2_match_data_free);
}

/// The groups of a successful match (`rc` from pcre2_match); unset groups as empty texts.
std::vector<std::string> groups_of(void* code, std::string_view subject, pcre2_match_data* md, int rc) {
    uint32_t groups = 0;
    pcre2_pattern_info(as_code(code), PCRE2_INFO_CAPTURECOUNT, &groups);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::vector<std::string> out;
    for (uint32_t i = 0; i <= groups; ++i) {
        // rc is one more than the highest group that took part. For (a)|(b) on "a" it is 2 of 3
        // entries, so entry 2 is filled in as empty; for (a)?(b) on "b" it is 3 and entry 1 is
        // PCRE2_UNSET.
        if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET)
            out.emplace_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        else
            out.emplace_back();
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> PyRegex::match(std::string_view subject) const {
    MatchData md = new_match_data(code_);
    int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                         PCRE2_ANCHORED, md.get(), nullptr);
    if (rc < 0) return std::nullopt;
    return groups_of(code_, subject, md.get(), rc);
}

std::optional<std::vector<std::string>> PyRegex::search(std::string_view subject, size_t pos) const {
    if (pos > subject.size()) return std::nullopt;
    MatchData md = new_match_data(code_);
    // The whole subject is passed along with pos, not a substring, so lookbehind still sees the
    // text before pos and "^" does not match there merely because the search starts there.
    int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos, 0, md.get(),
                         nullptr);
    if (rc < 0) return std::nullopt;
    return groups_of(code_, subject, md.get(), rc);
}

std::vector<std::vector<std::string>> PyRegex::finditer(std::string_view subject) const {
    std::vector<std::vector<std::string>> found;
    MatchData md = new_match_data(code_);
    uint32_t utf = 0;
    // The constructor does not store its `unicode` flag, so the mode is read back from the
    // compiled pattern.
    pcre2_pattern_info(as_code(code_), PCRE2_INFO_ALLOPTIONS, &utf);
    utf &= PCRE2_UTF;
    auto subj = reinterpret_cast<PCRE2_SPTR>(subject.data());
    size_t pos = 0;
    uint32_t options = 0;
    while (pos <= subject.size()) {
        int rc = pcre2_match(as_code(code_), subj, subject.size(), pos, options, md.get(), nullptr);
        if (rc == PCRE2_ERROR_NOMATCH && options != 0) {
            // No non-empty match where the last empty one stood: step one character on.
            if (pos >= subject.size()) break;
            ++pos;
            // In UTF mode the step must pass over the continuation bytes (10xxxxxx) too, or the
            // next try would start inside a character.
            if (utf)
                while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xc0) == 0x80) ++pos;
            options = 0;
            continue;
        }
        if (rc < 0) break;
        found.push_back(groups_of(code_, subject, md.get(), rc));
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        pos = ov[1];
        // After an empty match the same place is tried again for a non-empty one only; otherwise
        // the loop would find the same empty match forever. For a* on "baa": empty at 0, the retry
        // fails, pos becomes 1, "aa" is found, then empty at 3, which gives three matches.
        options = ov[0] == ov[1] ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
    }
    return found;
}

bool PyRegex::matches(std::string_view subject) const { return match(subject).has_value(); }

}  // namespace tool
