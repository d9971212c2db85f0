/*
 * Fills the static settings record in two passes, configuration first and command-line fields
 * second, so a later value replaces an earlier one. The skip list is the exception: both passes
 * add to it. Architecture and task are checked against fixed lists in whichever pass supplies
 * them, and a failed check leaves the fields set so far as they are.
 */
#include "ovdata/opt.hpp"

#include <algorithm>
#include <array>

#include "tool/base/pytext.hpp"

namespace ovdata {

namespace {

// The error texts below spell these lists out by hand, so a new entry has to be added in both
// places.
constexpr std::array<const char*, 3> kArches = {"x86_64", "aarch64", "loongarch64"};
constexpr std::array<const char*, 3> kTasks = {"all", "abi", "repodata"};

// An unset value matches nothing and is refused like a wrong one. The comparison is exact, so
// "X86_64" fails.
template <size_t N>
bool one_of(const std::optional<std::string>& value, const std::array<const char*, N>& allowed) {
    return value && std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return *value == a; });
}

void check_arch(const std::optional<std::string>& value) {
    if (!one_of(value, kArches))
        throw OptionError(
            "option: invalid value for option 'arch', it should be one of ['x86_64', 'aarch64', 'loongarch64']");
}

void check_task(const std::optional<std::string>& value) {
    if (!one_of(value, kTasks))
        throw OptionError("option: invalid value for option 'task', it should be one of ['all','abi','repodata']");
}

// Pieces exactly as cut: blanks stay, ",," gives an empty name.
void append_pieces(const std::string& text) {
    // Adds to what is there: "a,b" from the file and "c" from the command line give a, b, c.
    for (auto& piece : tool::py_split(text, ",")) Option::skip_src_rpms.push_back(piece);
}

/// A command-line text when given: set and not empty.
std::optional<std::string> given_text(const tool::Json& args, const char* field) {
    auto it = args.find(field);
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw tool::TypeError(std::string("option field '") + field + "' should be a text");
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
}

// Without a given text the target keeps its value, which is how the file's setting survives.
void copy_if_given(const tool::Json& args, const char* field, std::optional<std::string>& target) {
    if (auto v = given_text(args, field)) target = std::move(v);
}

}  // namespace

// Clearing the skip list matters most for a second run, because load only ever appends to it.
void Option::reset() {
    src_os_name.reset();
    dst_os_name.reset();
    src_repo.reset();
    dst_repo.reset();
    src_debug_repo.reset();
    dst_debug_repo.reset();
    arch.reset();
    log_level.reset();
    log_dir.reset();
    thread_pool_size.reset();
    tmp_dir.reset();
    output_dir.reset();
    skip_src_rpms.clear();
    task = std::string("all");
}

void Option::load(const Config& config, const tool::Json& args) {
    // Set ahead of the section test so that a level exists even without a global section.
    log_level = "debug";
    if (config.has_section("global")) {
        const std::string g = "global";
        src_os_name = config.get(g, "src-os-name");
        dst_os_name = config.get(g, "dst-os-name");
        src_repo = config.get(g, "src-repo");
        dst_repo = config.get(g, "dst-repo");
        src_debug_repo = config.get(g, "src-debug-repo");
        dst_debug_repo = config.get(g, "dst-debug-repo");
        // The file's value is kept even when it fails: the check follows the assignment.
        arch = config.get(g, "arch");
        check_arch(arch);
        log_level = config.get(g, "log-level", "debug");
        log_dir = config.get(g, "log-dir");
        thread_pool_size = config.get_int(g, "thread-pool-size");
        tmp_dir = config.get(g, "tmp-dir");
        output_dir = config.get(g, "output");
        if (auto skip = config.get(g, "skip-src-rpm"); skip && !skip->empty()) append_pieces(*skip);
        // Replaces the preset "all", which therefore lasts only when there is no global section;
        // an unset result fails the check.
        task = config.get(g, "task");
        check_task(task);
    }

    // Arguments that are no JSON object, null for example, are read as an empty one, so every
    // lookup below finds nothing.
    static const tool::Json kNoArgs = tool::Json::object();
    const tool::Json& a = args.is_object() ? args : kNoArgs;
    copy_if_given(a, "output_dir", output_dir);
    copy_if_given(a, "src_os_name", src_os_name);
    copy_if_given(a, "dst_os_name", dst_os_name);
    copy_if_given(a, "src_repo", src_repo);
    copy_if_given(a, "dst_repo", dst_repo);
    copy_if_given(a, "src_debug_repo", src_debug_repo);
    copy_if_given(a, "dst_debug_repo", dst_debug_repo);
    // Checked before the assignment, unlike the file's value, so a refused architecture never gets
    // into the record.
    if (auto v = given_text(a, "arch")) {
        check_arch(v);
        arch = std::move(v);
    }
    copy_if_given(a, "log_level", log_level);
    // Zero counts as not given and keeps the file's size. A fractional number such as 4.0 is a
    // TypeError, even when its value is whole.
    if (auto it = a.find("thread_pool_size"); it != a.end() && !it->is_null()) {
        if (!it->is_number_integer()) throw tool::TypeError("option field 'thread_pool_size' should be an integer");
        if (int64_t n = it->get<int64_t>(); n != 0) thread_pool_size = n;
    }
    copy_if_given(a, "tmp_dir", tmp_dir);
    copy_if_given(a, "log_dir", log_dir);
    if (auto v = given_text(a, "skip_src_rpms")) append_pieces(*v);
    if (auto v = given_text(a, "task")) {
        check_task(v);
        task = std::move(v);
    }
}

// Only an unset value is refused; an empty text passes. The reference points into the caller's
// optional and is good only until that is reassigned or reset.
const std::string& Option::required(const std::optional<std::string>& value, const char* key) {
    if (!value) missing(key);
    return *value;
}

// For "tmp-dir" the text starts "no tmp-dir given (--tmp-dir, or tmp-dir in the section global".
void Option::missing(const char* key) {
    throw tool::TypeError(std::string("no ") + key + " given (--" + key + ", or " + key +
                          " in the section global of the configuration file)");
}

}  // namespace ovdata
