#include "executor/ifacediff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <source_location>
#include <string_view>

#include "collector/symbolpkg.hpp"
#include "tool/archive/safetree.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyitem.hpp"
#include "tool/base/pyregex.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/jobbudget.hpp"
#include "tool/constants.hpp"
#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/regular.hpp"
#include "tool/logger.hpp"
#include "tool/process/orderedtasks.hpp"
#include "vidadizuruvu/binding.hpp"

namespace executor {

namespace {

/// Log lines of one pair: written at once when pairs run one by one, held and written in pair
/// order when they run in parallel.
class PairLog {
public:
    explicit PairLog(bool hold) : hold_(hold) {}
    void info(std::string text, std::source_location loc = std::source_location::current()) {
        put(tool::LogLevel::info, std::move(text), loc);
    }
    void warning(std::string text, std::source_location loc = std::source_location::current()) {
        put(tool::LogLevel::warning, std::move(text), loc);
    }
    void error(std::string text, std::source_location loc = std::source_location::current()) {
        put(tool::LogLevel::error, std::move(text), loc);
    }
    void flush() {
        for (auto& l : std::exchange(held_, {})) tool::logger().log(l.level, l.text, l.loc);
    }

private:
    struct Line {
        tool::LogLevel level;
        std::string text;
        std::source_location loc;
    };
    void put(tool::LogLevel level, std::string text, const std::source_location& loc) {
        if (hold_)
            held_.push_back({level, std::move(text), loc});
        else
            tool::logger().log(level, text, loc);
    }
    bool hold_;
    std::vector<Line> held_;
};

const tool::Json& field(const tool::Json& record, const char* key) {
    return tool::json_getitem(record, key, [](const tool::Json& r, const std::string& k) {
        return "the ABI comparison's answer is " + tool::json_kind_text(r) + ", not a mapping with " + tool::py_repr(k);
    });
}

const tool::Json& item(const tool::Json& seq, const char* what, size_t index) {
    if (!seq.is_array() || index >= seq.size())
        throw tool::LookupError(std::string("the ABI comparison's ") + what + " has no value " +
                                std::to_string(index + 1) + " of 6");
    return seq[index];
}

/// A value as Python's str() shows it in a message.
std::string message_text(const tool::Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

bool is_set(const std::optional<std::string>& s) { return s && !s->empty(); }

/// Reads up to `want` bytes, going on after short reads; -1 on an error.
ssize_t read_full(int fd, char* buf, size_t want) {
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, buf + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

/// True when both paths are regular files with the same bytes: sizes first, then a streamed
/// compare. Anything that cannot be read is "not known to be the same" and goes to the library,
/// which reports it in its own words.
bool same_bytes(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    const tool::fs::Fd fa = tool::fs::open_regular(a, tool::fs::FinalLink::refused, &sa),
                       fb = tool::fs::open_regular(b, tool::fs::FinalLink::refused, &sb);
    if (!fa || !fb || sa.st_size != sb.st_size) return false;
    constexpr size_t kChunk = 1 << 16;
    std::vector<char> ba(kChunk), bb(kChunk);
    for (;;) {
        ssize_t na = read_full(fa.get(), ba.data(), kChunk);
        ssize_t nb = read_full(fb.get(), bb.data(), kChunk);
        if (na < 0 || nb < 0 || na != nb) return false;
        if (na == 0) return true;
        if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
    }
}

/// The size of a regular file, 0 for anything else.
off_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

const char* const kCounts[] = {"removed_func_num", "changed_func_num", "added_func_num",
                               "removed_var_num",  "changed_var_num",  "added_var_num"};

/// The full record of a pair with nothing counted; `abi_comp` follows.
tool::Json empty_record(const std::string& old_so_path, const std::string& new_so_path) {
    tool::Json record = tool::Json::object();
    record["old_so_name"] = tool::ospath::basename(old_so_path);
    record["new_so_name"] = tool::ospath::basename(new_so_path);
    for (const char* key : kCounts) record[key] = 0;
    record["changed_detail"] = tool::Json::array();
    return record;
}

/// The library's reason with the unpack directories cut from the two objects' paths, so the
/// record names them as the package does and reads the same on every run.
std::string failure_reason(std::string msg, const std::string& old_so_path, const std::string& new_so_path,
                           const CompareExecutor& base) {
    for (const std::string* path : {&old_so_path, &new_so_path}) {
        const std::string shown = base.in_package_path(*path);
        if (shown == *path || path->empty()) continue;
        for (size_t at = msg.find(*path); at != std::string::npos; at = msg.find(*path, at + shown.size()))
            msg.replace(at, path->size(), shown);
    }
    return msg;
}

/// The payload directory as the pairing compares it: /lib and /lib64 with their sub-folders are
/// taken as /usr/lib and /usr/lib64. Both are default loader folders and one folder on a
/// merged-/usr system, so a library moved between them is still found by programs.
std::string pairing_dir(const std::string& dir, const CompareExecutor& base) {
    std::string in_package = base.in_package_path(dir);
    for (std::string_view top : {"/lib", "/lib64"})
        if (in_package.starts_with(top) && (in_package.size() == top.size() || in_package[top.size()] == '/'))
            return "/usr" + in_package;
    return in_package;
}

/// (pairing directory, file name) of every shared object and link the target package ships.
using ShippedNames = std::set<std::pair<std::string, std::string>>;

ShippedNames shipped_names(collector::BinaryRpm& target, const CompareExecutor& base) {
    ShippedNames shipped;
    auto add = [&](const std::string& path) {
        auto [dir, name] = tool::ospath::split(path);
        shipped.emplace(pairing_dir(dir, base), name);
    };
    for (const std::string& path : target.get_elf_files()) add(path);
    for (const auto& entry : target.get_link_files()) add(entry.first);
    return shipped;
}

/// What a program linked against the object asks the loader for: its SONAME, else its file
/// name; nothing when the object cannot be read as an ELF file.
std::optional<std::string> loader_name(const std::string& path) {
    std::optional<std::string> soname = collector::elf_soname(path);
    if (soname && soname->empty()) return tool::ospath::basename(path);
    return soname;
}

/// Key of a record whose successor answers to another name: [origin name, successor name].
constexpr char kSonameChange[] = "soname_change";

std::pair<tool::Json, int> library_record(const std::string& old_so_path, const std::string& new_so_path,
                                          const std::optional<std::string>& old_debug_path,
                                          const std::optional<std::string>& new_debug_path, PairLog& log,
                                          const CompareExecutor& base, bool* identical = nullptr) {
    std::string old_root, new_root;
    if (is_set(old_debug_path) && is_set(new_debug_path)) {
        // libabigail looks below the root by path: a debug package whose debug folder (or a
        // folder above it) is a link would have it read the host's files instead.
        if (tool::no_link_below(*old_debug_path, "usr/lib/debug")) old_root = *old_debug_path + "/usr/lib/debug";
        if (tool::no_link_below(*new_debug_path, "usr/lib/debug")) new_root = *new_debug_path + "/usr/lib/debug";
    }
    log.info("start compare old so: " + old_so_path + " new so: " + new_so_path);
    // The same bytes have the same ABI: nothing for libabigail to read, and nothing it can fail on.
    if (same_bytes(old_so_path, new_so_path)) {
        if (identical) *identical = true;
        log.info("compare old so: " + old_so_path + " new so: " + new_so_path + " done");
        tool::Json record = empty_record(old_so_path, new_so_path);
        record["abi_comp"] = 0;
        return {std::move(record), 0};
    }
    std::optional<tool::Json> answer = vidadizuruvu::sodiff(old_so_path, old_root, new_so_path, new_root);
    log.info("compare old so: " + old_so_path + " new so: " + new_so_path + " done");

    // A pair the library cannot compare (no answer at all is shown as Python shows a missing
    // value) is that object's failure only: it is recorded with its reason, nothing counted,
    // and needs a look (level 1); the package's other objects are still compared.
    if (!answer || field(*answer, "retcode") != 0) {
        std::string msg = answer ? message_text(field(*answer, "retmsg")) : "None";
        log.error("!!!!!![ERROR]libovabidiff process is error!" + msg);
        log.error("!!!!!![ERROR]cmd " + old_so_path + " > " + old_root + " > " + new_so_path + " > " + new_root);
        tool::Json record = empty_record(old_so_path, new_so_path);
        record["abi_comp"] = 1;
        record["abi_error"] = failure_reason(msg, old_so_path, new_so_path, base);
        return {std::move(record), 1};
    }
    // Success with a message: the objects were compared without debug information.
    if (auto note = answer->find("retmsg");
        note != answer->end() && note->is_string() && !note->get_ref<const std::string&>().empty())
        log.warning(note->get<std::string>());
    const tool::Json& totals = field(*answer, "rettotal");
    tool::Json record = empty_record(old_so_path, new_so_path);
    for (size_t i = 0; i < 6; ++i) record[kCounts[i]] = item(totals, "rettotal", i);
    tool::Json details = tool::Json::array();
    static const char* const kDetail[] = {"type",         "file_name",    "func_name",
                                          "old_func_def", "new_func_def", "changed_desc"};
    const tool::Json& data = field(*answer, "retdata");
    if (!data.is_array()) throw tool::TypeError("'retdata' is not a sequence");
    for (const tool::Json& entry : data) {
        tool::Json change = tool::Json::object();
        for (size_t i = 0; i < 6; ++i) change[kDetail[i]] = item(entry, "retdata entry", i);
        details.push_back(std::move(change));
    }
    record["changed_detail"] = std::move(details);
    int level = 0;
    if (record["changed_func_num"] != 0 || record["changed_var_num"] != 0) level = 1;
    if (record["removed_func_num"] != 0 || record["removed_var_num"] != 0) level = 2;
    record["abi_comp"] = level;
    return {std::move(record), level};
}

/// The library's record of the pair, then the loader's view: a program linked against the origin
/// names its SONAME, so a successor with another one is a lost object (level 2, the counts kept)
/// unless the target still ships an object or link under the old name beside it.
std::pair<tool::Json, int> compare_pair(const std::string& old_so_path, const std::string& new_so_path,
                                        const std::optional<std::string>& old_debug_path,
                                        const std::optional<std::string>& new_debug_path, PairLog& log,
                                        const ShippedNames& shipped, const CompareExecutor& base) {
    bool identical = false;
    auto graded = library_record(old_so_path, new_so_path, old_debug_path, new_debug_path, log, base, &identical);
    // The same bytes under the same file name: the same SONAME, or the same name without one.
    if (identical && tool::ospath::basename(old_so_path) == tool::ospath::basename(new_so_path)) return graded;
    std::optional<std::string> old_name = loader_name(old_so_path);
    if (!old_name) return graded;
    std::optional<std::string> new_name = loader_name(new_so_path);
    if (!new_name || *new_name == *old_name) return graded;
    if (shipped.contains({pairing_dir(tool::ospath::dirname(new_so_path), base), *old_name})) return graded;
    auto& [record, level] = graded;
    record["abi_comp"] = 2;
    record[kSonameChange] = tool::Json::array({*old_name, *new_name});
    level = 2;
    return graded;
}

/// `name` with every ASCII character that could mean something in a pattern escaped: a file
/// name holding "*", "|" or "?" must match itself, never change or break the pattern.
std::string escape_name(const std::string& name) {
    std::string out;
    out.reserve(name.size() * 2);
    for (unsigned char c : name) {
        if (c < 0x80 && !std::isalnum(c) && c != '_') out += '\\';
        out += static_cast<char>(c);
    }
    return out;
}

bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

SoMatch match_rule(const std::string& pattern, const std::string& so_path, const std::vector<std::string>& targets,
                   const CompareExecutor& base) {
    tool::PyRegex re(pattern, !is_ascii(pattern));
    const std::string old_dir = pairing_dir(so_path, base);
    for (const std::string& target : targets) {
        auto [dir, name] = tool::ospath::split(target);
        if (re.matches(name) && old_dir == pairing_dir(dir, base)) return {name, target};
    }
    return {std::nullopt, std::nullopt};
}

}  // namespace

AbiCompareExecutor::AbiCompareExecutor(collector::BinaryRpm& origin, collector::BinaryRpm& target)
    : CompareExecutor(origin.dist(), target.dist(), std::vector<std::string>{origin.vrd(), target.vrd()}),
      origin_rpm(origin),
      target_rpm(target) {}

std::pair<tool::Json, int> AbiCompareExecutor::do_abidiff_to_dict(
    const std::string& old_so_path, const std::string& new_so_path, const std::optional<std::string>& old_debug_path,
    const std::optional<std::string>& new_debug_path) const {
    PairLog log(false);
    return compare_pair(old_so_path, new_so_path, old_debug_path, new_debug_path, log, shipped_names(target_rpm, *this),
                        *this);
}

std::string AbiCompareExecutor::get_sofile_simple_name_strict(const std::string& fullname) {
    return collector::BinaryRpm::get_sofile_simple_name_strict(fullname);
}

std::string AbiCompareExecutor::get_sofile_simple_name(const std::string& fullname) {
    static const tool::PyRegex versioned("^.+(-\\d+(\\.\\d+)*)");
    static const tool::PyRegex before_version("(?s)(.*?)-\\d");
    std::string name = get_sofile_simple_name_strict(fullname);
    if (versioned.matches(name)) {
        if (auto m = before_version.match(name)) return (*m)[1];
    }
    return name;
}

SoMatch AbiCompareExecutor::exact_match_so_rule(const std::string& old_so, const std::string& so_path,
                                                const std::vector<std::string>& new_elf_file) const {
    return match_rule("^" + escape_name(get_sofile_simple_name_strict(old_so)) + ".so[.0-9]*", so_path, new_elf_file,
                      *this);
}

SoMatch AbiCompareExecutor::fuzzy_match_so_rule(const std::string& old_so, const std::string& so_path,
                                                const std::vector<std::string>& new_elf_file) const {
    return match_rule("^" + escape_name(get_sofile_simple_name(old_so)) + "(-[0-9][0-9.]*)*\\.so[.0-9]*", so_path,
                      new_elf_file, *this);
}

std::vector<SoPair> AbiCompareExecutor::process_so_pairs(const std::vector<std::string>& old_elf_file,
                                                         const std::vector<std::string>& new_elf_file) const {
    std::vector<SoPair> pairs;
    // The targets' SONAMEs, read when the name rules first find nothing.
    std::optional<std::vector<std::optional<std::string>>> new_sonames;
    for (const std::string& old_path : old_elf_file) {
        auto [old_dir, old_name] = tool::ospath::split(old_path);
        SoMatch found{std::nullopt, std::nullopt};
        const std::string old_pkg_dir = pairing_dir(old_dir, *this);
        const std::string old_stripped = tool::py_strip(old_name);
        for (const std::string& target : new_elf_file) {
            auto [dir, name] = tool::ospath::split(target);
            if (tool::py_strip(name) == old_stripped && pairing_dir(dir, *this) == old_pkg_dir) {
                found = {name, target};
                break;
            }
        }
        if (!is_set(found.first)) found = exact_match_so_rule(old_name, old_dir, new_elf_file);
        if (!is_set(found.first)) found = fuzzy_match_so_rule(old_name, old_dir, new_elf_file);
        if (!is_set(found.first)) {
            // A new file name under the same SONAME (libopenblasp-r0.3.21.so -> -r0.3.29.so, both
            // libopenblas.so.0): what programs linked against the origin load, beside it.
            std::optional<std::string> soname = collector::elf_soname(old_path);
            if (is_set(soname)) {
                if (!new_sonames) {
                    new_sonames.emplace();
                    for (const std::string& target : new_elf_file)
                        new_sonames->push_back(collector::elf_soname(target));
                }
                for (size_t i = 0; i < new_elf_file.size(); ++i) {
                    auto [dir, name] = tool::ospath::split(new_elf_file[i]);
                    if ((*new_sonames)[i] == soname && pairing_dir(dir, *this) == old_pkg_dir) {
                        found = {name, new_elf_file[i]};
                        break;
                    }
                }
            }
        }
        pairs.emplace_back(old_path, is_set(found.first) ? found.second : std::nullopt);
    }
    return pairs;
}

std::pair<tool::Json, int> AbiCompareExecutor::abi_check_core(const std::vector<SoPair>& so_pairs_list) const {
    const std::optional<std::string>& old_debug = origin_rpm.debuginfo_extract_path;
    const std::optional<std::string>& new_debug = target_rpm.debuginfo_extract_path;
    tool::logger().info("debug path1 " + old_debug.value_or("None") + " path2 " + new_debug.value_or("None"));

    const size_t n = so_pairs_list.size();
    std::vector<size_t> calls;  // the pairs that need the library, in pair order
    for (size_t i = 0; i < n; ++i)
        if (is_set(so_pairs_list[i].second)) calls.push_back(i);
    const ShippedNames shipped = calls.empty() ? ShippedNames() : shipped_names(target_rpm, *this);
    // On the run's one budget: this thread holds a core of it already (its pair's), the helpers
    // take further cores only while some are free. With none the pairs run here one by one.
    const size_t threads = std::min<size_t>(vidadizuruvu::jobs(), calls.size());
    const unsigned helpers = threads > 1 ? static_cast<unsigned>(threads - 1) : 0;

    struct Outcome {
        tool::Json record;
        int level = 0;
        PairLog log;
    };
    std::vector<Outcome> outcomes;
    outcomes.reserve(n);
    for (size_t i = 0; i < n; ++i) outcomes.push_back({tool::Json(), 0, PairLog(helpers > 0)});
    if (helpers > 0) {
        // The largest objects first, so that none is left to run alone at the end; the records
        // are still taken in pair order.
        std::vector<off_t> sizes(n, 0);
        for (size_t i : calls) sizes[i] = file_size(so_pairs_list[i].first) + file_size(*so_pairs_list[i].second);
        std::stable_sort(calls.begin(), calls.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
    }
    const tool::OrderedTasks::Failure failed = tool::OrderedTasks::run(
        tool::JobBudget::process(), helpers, n, calls,
        [&](size_t i) {
            Outcome& o = outcomes[i];
            std::tie(o.record, o.level) = compare_pair(so_pairs_list[i].first, *so_pairs_list[i].second, old_debug,
                                                       new_debug, o.log, shipped, *this);
        },
        [&](size_t i) { outcomes[i].log.flush(); });
    if (failed) {
        // The failed pair's lines up to its failure, as one-by-one comparison logs them.
        outcomes[failed.index].log.flush();
        std::rethrow_exception(failed.error);
    }

    tool::Json records = tool::Json::array();
    int package_level = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto& [old_path, new_path] = so_pairs_list[i];
        if (is_set(new_path)) {
            Outcome& o = outcomes[i];
            package_level = std::max(package_level, o.level);
            records.push_back(std::move(o.record));
        } else {
            tool::Json record = tool::Json::object();
            record["old_so_name"] = tool::ospath::basename(old_path);
            record["new_so_name"] = nullptr;
            record["abi_comp"] = 2;
            package_level = 2;
            records.push_back(std::move(record));
        }
    }
    return {std::move(records), package_level};
}

tool::Json AbiCompareExecutor::process_builtpkg_abi() const {
    std::vector<SoPair> pairs = process_so_pairs(origin_rpm.get_elf_files(), target_rpm.get_elf_files());
    auto [records, level] = abi_check_core(pairs);
    tool::Json result = tool::Json::object();
    result[tool::CMP_TYPE_RPM_ABI] = std::move(records);
    result[tool::CMP_TYPE_RPM_ABI_RET] = level;
    return result;
}

}  // namespace executor
