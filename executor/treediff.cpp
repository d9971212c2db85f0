/*
 * Compares what two packages install: commands, configuration files, service units and libraries.
 * compare() runs its four kinds in turn; configuration files and units share compare_pairs(),
 * which pairs the paths and lets a callback grade each pair, by running diff for the former and by
 * comparing parsed settings for the latter. Parsing a unit keeps the settings named in a
 * process-wide list behind a mutex, which a start-up step loads and service_key_words() loads on
 * demand. With `detail` off no files are listed and the results are empty.
 */
#include "executor/treediff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "tool/archive/safetree.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyitem.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/constants.hpp"
#include "tool/exception.hpp"
#include "tool/formats/yamlcheck.hpp"
#include "tool/logger.hpp"
#include "tool/process/shellcmd.hpp"
#include "tool/start/startup.hpp"

namespace executor {

namespace {

// Guards `words`. It is not recursive, so a function that holds it must not call another one here
// that locks it.
std::mutex words_mu;
// No value means not loaded yet, while a loaded but empty list means that no setting is filtered
// out.
std::optional<std::vector<std::string>> words;

// The whole entry is checked before anything is copied, so a list such as ["ExecStart", 5] is
// refused instead of losing one item. Both kinds of error keep their type when the path is put in
// front.
std::vector<std::string> read_service_key_words() {
    const std::string path = tool::settings::data_file("sys.yaml");
    const tool::Json* entry = nullptr;
    // Lives outside the try block so that it is still there when `entry`, a pointer it handed out,
    // is read further down.
    std::optional<tool::YamlParser> yaml_parser;
    // The parser's own messages do not say which file they are about.
    try {
        yaml_parser.emplace(path);
        entry = yaml_parser->get_check_point("service");
    } catch (const tool::YamlError& e) {
        throw tool::YamlError(path + ": " + e.what());
    } catch (const tool::TypeError& e) {
        throw tool::TypeError(path + ": " + e.what());
    }
    std::vector<std::string> result;
    if (!entry || entry->is_null()) return result;
    // A text here would turn the membership test into substring tests.
    bool texts = entry->is_array();
    // An empty array passes and then acts like a missing entry: every setting is compared.
    if (texts)
        for (const tool::Json& item : *entry) texts = texts && item.is_string();
    if (!texts) throw tool::TypeError(path + ": the entry \"service\" must be a list of unit-file setting names");
    for (const tool::Json& item : *entry) result.push_back(item.get<std::string>());
    return result;
}

// "data/sys.yaml" is read once, before any argument: a broken file stops the program's start.
const bool registered = (tool::add_startup_step(load_service_key_words), true);

std::string nevr(const collector::BinaryRpm& rpm) { return rpm.nevr(); }

// `text` must hold two "{}". The second search starts behind the inserted `a`, so braces inside
// `a` are not mistaken for the second placeholder.
std::string replace_braces(std::string text, const std::string& a, const std::string& b) {
    size_t at = text.find("{}");
    text.replace(at, 2, a);
    at = text.find("{}", at + a.size());
    text.replace(at, 2, b);
    return text;
}

// The order is fixed: unchanged, changed, origin-only, target-only. A file "x" of the origin alone
// becomes ["x", "", CMP_RESULT_LESS], one of the target alone ["", "x", CMP_RESULT_MORE], so the
// empty text marks the side that lacks it.
tool::Json four_groups(tool::Json same, tool::Json changed, const std::vector<std::string>& origin_only,
                       const std::vector<std::string>& target_only) {
    tool::Json less = tool::Json::array(), more = tool::Json::array();
    for (const std::string& entry : origin_only) less.push_back(tool::Json::array({entry, "", tool::CMP_RESULT_LESS}));
    for (const std::string& entry : target_only) more.push_back(tool::Json::array({"", entry, tool::CMP_RESULT_MORE}));
    return tool::Json::array({std::move(same), std::move(changed), std::move(less), std::move(more)});
}

/// The bytes of the unit file a unit path names, its links resolved as they would be on an
/// installed system whose root is the unpack directory; nothing when a link leads to no regular
/// file there (a dangling alias, a loop of links). Read through one descriptor: nothing of the
/// host is looked at. OSError when the unit itself cannot be read.
std::optional<std::string> read_in_package(const std::string& file_path) {
    // The last occurrence of the suffix marks the unpack directory. A path without it lies in no
    // such directory and is read as it stands.
    size_t at = file_path.rfind(kUnpackSuffix);
    if (at == std::string::npos) return tool::read_file(file_path);
    // sizeof counts the terminating zero of the array, hence the - 1: the root ends right behind
    // the suffix, and the rest of the path is opened relative to it.
    const std::string root = file_path.substr(0, at + sizeof(kUnpackSuffix) - 1);
    // O_NONBLOCK keeps the open from waiting if the path leads to a FIFO, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The fstat() below then turns such files away.
    tool::fs::Fd fd = tool::open_below(root, std::string_view(file_path).substr(root.size()),
                                       O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        // Saved first, because the lstat() below may overwrite errno.
        const int err = errno;
        struct stat st;
        // lstat() looks at the unit itself, not at what it points to: a link that cannot be
        // followed counts as nothing to compare, whereas a plain file that fails to open is a real
        // error and is thrown with the saved code.
        if (err == ELOOP || (::lstat(file_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) return std::nullopt;
        throw tool::OSError(err, file_path);
    }
    struct stat st;
    // Asked of the open descriptor and not of the path, so the file tested is the very one that is
    // read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return tool::read_fd(std::move(fd), file_path);
}

}  // namespace

// The file is read before the lock is taken: if it is broken, the exception leaves the old list in
// place, and no reader waits for the disk.
void load_service_key_words() {
    auto loaded = read_service_key_words();
    std::lock_guard lock(words_mu);
    words = std::move(loaded);
}

// The first lock ends with its block, because load_service_key_words() takes the same mutex and
// would deadlock otherwise. The returned reference outlives the lock, so the list must not be
// replaced while a comparison is using it.
const std::vector<std::string>& service_key_words() {
    {
        std::lock_guard lock(words_mu);
        if (words) return *words;
    }
    load_service_key_words();
    std::lock_guard lock(words_mu);
    return *words;
}

void set_service_key_words(std::vector<std::string> list) {
    std::lock_guard lock(words_mu);
    words = std::move(list);
}

// Both packages are kept by reference and must outlive the executor. Naming `registered` in the
// body merely uses the constant; the start-up step itself is added when the static objects are
// initialised.
FileCompareExecutor::FileCompareExecutor(collector::BinaryRpm& origin_rpm, collector::BinaryRpm& target_rpm,
                                         bool detail)
    : CompareExecutor(origin_rpm.dist(), target_rpm.dist(),
                      std::vector<std::string>{origin_rpm.vrd(), target_rpm.vrd()}),
      origin_rpm(origin_rpm),
      target_rpm(target_rpm),
      detail(detail) {
    (void)registered;
}

// All four keys are set in every case: a kind that neither package has gives an empty array, not a
// missing key. Shared libraries are left out, as lib_compare_result() needs a model from its
// caller.
tool::Json FileCompareExecutor::compare() {
    tool::Json result = tool::Json::object();
    result[tool::CMP_TYPE_RPM_CMDS] = cmd_compare_result();
    result[tool::CMP_TYPE_RPM_CONFIG] = conf_compare_result();
    result[tool::CMP_TYPE_RPM_SERVICES] = service_compare_result();
    result[tool::CMP_TYPE_RPM_STATIC] = static_libraries_result();
    return result;
}

// Files on just one side still go to format_dump(); only when both lists are empty is the
// comparison skipped and logged.
tool::Json FileCompareExecutor::cmd_compare_result() {
    std::vector<std::string> origin, target;
    if (detail) {
        origin = origin_rpm.get_cmd_files();
        target = target_rpm.get_cmd_files();
    }
    if (!origin.empty() || !target.empty()) return format_dump(origin, target);
    tool::logger().info(replace_braces("cmd files check: No rpm cmd package found ignored with {} and {}",
                                       nevr(origin_rpm), nevr(target_rpm)));
    return tool::Json::array();
}

// Both signs are needed for DIFF: status 1 with output is a change, status 1 without output still
// counts as SAME. conf_compare_result() keeps failed runs, with a status below 0 or from 2 up,
// away from here.
std::string FileCompareExecutor::conf_diff_compare(int ret, const std::string& out,
                                                   const std::pair<std::string, std::string>&) {
    if (ret != 0 && !out.empty()) {
        tool::logger().info("configure files are diff");
        return tool::CMP_RESULT_DIFF;
    }
    return tool::CMP_RESULT_SAME;
}

// `files` is a pointer to a member function, so one call site fetches the same kind of file from
// both packages. Files without a partner skip `row` and go straight into the one-sided groups.
tool::Json FileCompareExecutor::compare_pairs(collector::PathList& (collector::BinaryRpm::*files)(),
                                              const char* none_found, const PairRow& row) {
    std::vector<std::string> origin, target;
    if (detail) {
        origin = (origin_rpm.*files)();
        target = (target_rpm.*files)();
    }
    if (origin.empty() && target.empty()) {
        tool::logger().info(replace_braces(none_found, nevr(origin_rpm), nevr(target_rpm)));
        return tool::Json::array();
    }
    FilePairing pairing = format_fullpath_files(origin, target);
    tool::Json same = tool::Json::array(), changed = tool::Json::array();
    for (const auto& pair : pairing.pairs) {
        // The third element alone picks the group: CMP_RESULT_DIFF goes to the changed rows and
        // any other grade to the unchanged ones, so a callback must put its grade at index 2.
        tool::Json graded = row(pair);
        (graded.at(2) == tool::CMP_RESULT_DIFF ? changed : same).push_back(std::move(graded));
    }
    return four_groups(std::move(same), std::move(changed), pairing.origin_only, pairing.target_only);
}

tool::Json FileCompareExecutor::conf_compare_result() {
    return compare_pairs(
        &collector::BinaryRpm::get_config_files,
        "configure files check: No rpm config package found ignored with {} and {}",
        [this](const std::pair<std::string, std::string>& pair) {
            // diff exits with 0 for equal files, 1 for different ones and 2 for trouble, which is
            // why the test below splits at 2. With -N an absent file is compared as an empty one.
            tool::ShellResult diff = tool::shell_cmd({"diff", "-uN", pair.first, pair.second});
            std::string grade;
            if (diff.status < 0 || diff.status >= 2) {
                // diff could not compare (unreadable file, killed): never report that as unchanged.
                tool::logger().error("configure files diff failed with status " + std::to_string(diff.status) +
                                     " for " + pair.first + " and " + pair.second + ": " + tool::py_strip(diff.err));
                grade = tool::CMP_RESULT_DIFF;
            } else {
                grade = conf_diff_compare(diff.status, diff.out, pair);
            }
            return tool::Json::array({tool::ospath::basename(pair.first), tool::ospath::basename(pair.second), grade});
        });
}

// Sections are not told apart: a header such as [Unit] has no "=" and is skipped, so a setting
// that occurs in two sections is joined like any other repeat. "A=1" followed later by "A=2" gives
// A the value "1||SAMEKEY||2".
tool::Json FileCompareExecutor::_load_details(const std::string& file_path) {
    tool::Json details = tool::Json::object();
    // An alias of a unit the package does not ship names a unit of another package (or of the
    // host): like a loop of links, it has nothing to compare.
    std::optional<std::string> bytes = read_in_package(file_path);
    if (!bytes) {
        // A package must not bring host files into a report, nor end a check for a unit it lacks.
        tool::logger().info("services files check: " + file_path + " links outside its package, ignored");
        return details;
    }
    // Stray bytes are dropped: one bad byte must not end a whole repository comparison.
    std::string text = tool::universal_newlines(tool::decode_utf8_ignore(*bytes));
    const std::vector<std::string>& keys = service_key_words();
    size_t start = 0;
    // The bound includes the size so that the end of the text is handled without a special case:
    // for "A=1" the line ends at 3, `start` becomes 4 and the loop stops. After a final newline
    // one empty line is seen and skipped.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = tool::py_strip(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.starts_with("#")) continue;
        // Only the first "=" splits, so "Environment=A=1" gives the name Environment and the value
        // "A=1".
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        // Names must match a listed word exactly; an empty list switches the filter off.
        if (!keys.empty() && std::find(keys.begin(), keys.end(), name) == keys.end()) continue;
        auto it = details.find(name);
        if (it != details.end())
            *it = it->get<std::string>() + "||SAMEKEY||" + value;
        else
            details[name] = value;
    }
    return details;
}

tool::Json FileCompareExecutor::service_compare_result() {
    return compare_pairs(&collector::BinaryRpm::get_service_files,
                         "services files check: No rpm service package found ignored with {} and {}",
                         [this](const std::pair<std::string, std::string>& pair) {
                             const auto& [origin_path, target_path] = pair;
                             tool::Json origin_details = _load_details(origin_path);
                             tool::Json target_details = _load_details(target_path);
                             ServiceDetail detail_result = format_service_detail(origin_details, target_details);
                             // Unlike the rows of configuration files, which hold base names,
                             // these hold the paths inside the package and add the compared
                             // settings as a fourth element.
                             return tool::Json::array({in_package_path(origin_path), in_package_path(target_path),
                                                       detail_result.grade, std::move(detail_result.settings)});
                         });
}

// Element 0 of an entry is the link's name and element 1 where it leads. Each origin entry is held
// against each target entry; a link on one side only is passed over, and nothing but the log shows
// the outcome.
void FileCompareExecutor::compare_link_files(const tool::Json& base_dump_linkfiles,
                                             const tool::Json& other_dump_linkfiles) {
    for (const tool::Json& base : base_dump_linkfiles)
        for (const tool::Json& other : other_dump_linkfiles)
            if (base.at(0) == other.at(0) && base.at(1) != other.at(1))
                tool::logger().info(nevr(origin_rpm) + " " +
                                    (base.at(0).is_string() ? base.at(0).get<std::string>()
                                                            : tool::json_dumps(base.at(0))) +
                                    " link file is change!");
}

// Libraries come from the "data" entry of each package's map and links from the entry named by
// `link_file`. Changed links are logged even if there turns out to be no library to match.
tool::Json FileCompareExecutor::lib_compare_result(const tool::Json& model) {
    std::vector<std::string> origin, target;
    if (detail) {
        tool::Json& origin_map = origin_rpm.get_library_files();
        tool::Json& target_map = target_rpm.get_library_files();
        for (const tool::Json& entry : tool::json_getitem(origin_map, "data"))
            origin.push_back(entry.get<std::string>());
        for (const tool::Json& entry : tool::json_getitem(target_map, "data"))
            target.push_back(entry.get<std::string>());
        compare_link_files(tool::json_getitem(origin_map, link_file), tool::json_getitem(target_map, link_file));
    }
    if (!origin.empty() || !target.empty()) return match_library_pairs(origin, target, model);
    tool::logger().info(replace_braces("library files check: No rpm lib file package found ignored with {} and {}",
                                       nevr(origin_rpm), nevr(target_rpm)));
    return tool::Json::array();
}

// Looks in one direction only: libraries that just the target ships do not appear. Paths inside
// the package serve as keys, because the full paths contain each side's own unpack directory.
tool::Json FileCompareExecutor::static_libraries_result() {
    tool::Json result = tool::Json::array();
    if (!detail) return result;
    const std::vector<std::string> origin = origin_rpm.get_static_library_files();
    const std::vector<std::string> target = target_rpm.get_static_library_files();
    std::unordered_set<std::string> target_keys;
    for (const std::string& path : target) target_keys.insert(in_package_path(path));
    for (const std::string& path : origin)
        if (!target_keys.count(in_package_path(path))) result.push_back(path);
    return result;
}

}  // namespace executor
