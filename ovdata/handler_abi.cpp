/*
 * Compares the shared libraries and commands of one source package between two releases and stores
 * the outcome. handle_diff drives the steps in a fixed order: extract both sides below one work
 * directory, build the command lists and library maps, compare the paired libraries, write the
 * rows, remove the directory. Row ids come in blocks from the ABI front, so that front must exist
 * before the inventory starts. The library maps need their ids before _get_diffs runs, because
 * each difference row refers to two library ids. An exception from any step ends the process
 * through detail::end_work_item.
 */
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "ovdata/const.hpp"
#include "ovdata/handler.hpp"
#include "ovdata/handler_abi_internal.hpp"
#include "ovdata/handler_internal.hpp"
#include "ovdata/opt.hpp"
#include "ovdata/singleton.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/names.hpp"
#include "vidadizuruvu/binding.hpp"

namespace ovdata {

namespace {

// Thrown where the ABI front is null. Its kind() is what describe_failure puts before the message,
// so the log line reads "AttributeError: the ABI store is not open...".
class NoFrontError : public tool::PyError {
public:
    NoFrontError() : PyError("the ABI store is not open: no ids to reserve") {}
    const char* kind() const noexcept override { return "AttributeError"; }
};

// Takes a block of `length` consecutive ids for one kind of row. Callers use the first value of
// the pair as the start and count up from it themselves.
std::pair<int64_t, int64_t> reserve_ids(int id_type, int64_t length) {
    DataBase* front = get_database_for_abi();
    if (!front) throw NoFrontError();
    return front->get_ids(id_type, length);
}

bool contains(const std::string& name, const char* part) { return name.find(part) != std::string::npos; }

/// Text before the last ".so" (ValueError when there is none).
std::string so_stem(const std::string& name) {
    // The last ".so" counts: "libfoo.so.1.2" gives position 6 and the stem "libfoo", while
    // "a.so.b.so.1" gives "a.so.b".
    const size_t at = name.rfind(".so");
    if (at == std::string::npos) throw tool::ValueError("no '.so' in the library name " + tool::py_repr(name));
    return name.substr(0, at);
}

/// Whether `path` lies below `root` (both absolute and normalised).
bool below(const std::string& path, const std::string& root) {
    // The trailing slash keeps siblings apart: "/w/src2/x" is not below "/w/src". The root itself
    // does not count as below itself.
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    return path.starts_with(prefix);
}

/// A path inside the work directory, also once links on the way are followed (a debug
/// package may carry links that lead out of it).
bool inside_work_dir(const std::string& path, const std::string& work_dir) {
    // The plain text test runs first, then both sides are resolved. The work directory must be
    // resolved too, since it may itself be reached through a link and the two prefixes would then
    // differ.
    return below(path, work_dir) && below(tool::fs::real_path_lenient(path), tool::fs::real_path_lenient(work_dir));
}

// Seconds since the epoch. This clock can be set back while a call runs, so a difference of two
// readings may be negative; _spend_line copes with that.
double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Null becomes an absent value, a string is taken without quotes, and anything else is stored as
// its JSON text, so the number 3 becomes "3".
std::optional<std::string> item_text(const tool::Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    return tool::json_dumps(value);
}

}  // namespace

// ---- The work item -------------------------------------------------------------------------------

std::string handle_diff(const std::string& source, const RpmMap& src_rpm_objs, const RpmMap& dst_rpm_objs) {
    // The step's operation is replaced before each stage, so the failure line names the stage that
    // was running when the exception came.
    detail::WorkStep step{"handle_diff", source};
    try {
        step.operation = "work directories";
        // The name becomes one directory below tmp_dir, which the item extracts into and removes.
        if (!tool::fs::usable_file_name(source))
            throw tool::ValueError("source package name unusable as a directory name: " + tool::py_repr(source));
        // Both releases get their own directory below the one named after the source package, so
        // the same library path from each side can exist at once and a single removal clears both.
        const std::string my_work_dir = tool::ospath::join(Option::required(Option::tmp_dir, "tmp-dir"), source);
        const std::string src_work_dir = tool::ospath::join(my_work_dir,
                                                            Option::required(Option::src_os_name, "src-os-name"));
        const std::string dst_work_dir = tool::ospath::join(my_work_dir,
                                                            Option::required(Option::dst_os_name, "dst-os-name"));
        tool::fs::makedirs(src_work_dir, 0777, false);
        tool::fs::makedirs(dst_work_dir, 0777, false);

        step.operation = "extraction of the source release's packages";
        const auto holders1 = _extract_rpms(src_rpm_objs, src_work_dir);
        step.operation = "extraction of the target release's packages";
        const auto holders2 = _extract_rpms(dst_rpm_objs, dst_work_dir);

        step.operation = "inventory";
        // One holder list is filtered twice: commands are recognised by their full path, libraries
        // by their base name alone.
        auto select = [](const std::vector<FileHolderPtr>& holders, bool commands) {
            std::vector<FileHolderPtr> out;
            for (const auto& h : holders)
                if (commands ? is_command_path(h->name()) : is_so_path(h->base_name())) out.push_back(h);
            return out;
        };
        std::vector<Command> cmd_list1 = _create_command_list(select(holders1, true), ROLE::V1);
        std::vector<Command> cmd_list2 = _create_command_list(select(holders2, true), ROLE::V2);
        SoDict so_dict1 = _create_so_dict(select(holders1, false), ROLE::V1);
        SoDict so_dict2 = _create_so_dict(select(holders2, false), ROLE::V2);

        step.operation = "ABI differences";
        std::optional<std::vector<SoDiff>> diffs = _get_diffs(src_work_dir, dst_work_dir, so_dict1, so_dict2);

        step.operation = "write to the ABI store";
        // Copies the records out in the map's order and drops the keys, as each record carries its
        // own name. The maps are no longer needed for lookups by then.
        auto records = [](const SoDict& dict) {
            std::vector<So> out;
            out.reserve(dict.size());
            for (const auto& entry : dict) out.push_back(entry.second);
            return out;
        };
        DataBase* front = get_database_for_abi();
        if (!front) throw NoFrontError();
        // The commands and libraries are written even when nothing could be compared; an absent
        // diff list is passed on as an empty one.
        front->write(std::move(cmd_list1), records(so_dict1), std::move(cmd_list2), records(so_dict2),
                     diffs ? std::move(*diffs) : std::vector<SoDiff>{}, source);

        step.operation = "removal of the work directory";
        // Comes after the write, so a failure in an earlier stage leaves the extracted files on
        // disk.
        tool::fs::remove_tree(my_work_dir);
        return source + " handle diff done";
    } catch (...) {
        detail::end_work_item(step, std::current_exception());
    }
}

// Unpacks what the comparison needs from one release's packages and returns the file holders for
// the inventory. The holders are still read after close_info() has been called on their package.
std::vector<FileHolderPtr> _extract_rpms(const RpmMap& rpm_objs, const std::string& out_dir) {
    tool::Logger& log = handler_log();
    std::vector<FileHolderPtr> result;
    for (const auto& [name, rpm] : rpm_objs) {
        // Tested as a substring anywhere in the name; such a package is neither opened nor
        // extracted.
        if (contains(name, "-devel-debuginfo")) continue;
        log.debug(name + " open info ...");
        rpm->open_info();
        Pkgreader& info = *rpm->info();
        // Debug packages add nothing to the inventory, so their files do not become library or
        // command rows, yet they can still be extracted below.
        if (!contains(name, "-debuginfo") && !contains(name, "-debugsource")) {
            const auto& holders = info.file_holders();
            result.insert(result.end(), holders.begin(), holders.end());
        }
        const std::vector<std::string> so_files = rpm->so_files();
        log.debug(name + " so files: " + tool::py_repr(so_files));
        log.debug(name + " command files: " + tool::py_repr(rpm->command_files()));
        // A debug package is unpacked whole, because its content serves as the debug directory
        // later. Other packages give up just their library files, and those without any are not
        // unpacked.
        if (rpm->is_debug_package()) {
            log.debug(name + " extracted: " + tool::py_repr(info.extract(out_dir)));
        } else if (!so_files.empty()) {
            log.debug(name + " extracted: " + tool::py_repr(info.extract(out_dir, so_files)));
        } else {
            log.debug(name + " has nothing to extract");
        }
        log.debug(name + " extract done");
        rpm->close_info();
        log.debug(name + " closed info");
    }
    return result;
}

// ---- Inventory -----------------------------------------------------------------------------------

SoDict _create_so_dict(const std::vector<FileHolderPtr>& holders, int role) {
    // The map is keyed by base name, so files of the same name in different directories share one
    // entry.
    SoDict so_dict;
    for (const auto& h : holders) {
        const bool is_link = h->is_symbol_link();
        std::optional<std::string> link_to, link_to_path;
        // Only the last part of the target is kept for lookups: "../lib64/libx.so.1" gives link_to
        // "libx.so.1", which matches the map's keys. The full target stays in link_to_path.
        if (is_link && h->link_to()) {
            link_to_path = *h->link_to();
            const size_t slash = link_to_path->rfind('/');
            link_to = slash == std::string::npos ? *link_to_path : link_to_path->substr(slash + 1);
        }
        So record(std::nullopt, h->package_name(), std::nullopt, h->base_name(), std::nullopt, h->name(), is_link,
                  link_to, link_to_path);
        // A link to its own file name (in another directory) names nothing new.
        if (record.link_to() && *record.link_to() == record.so_name()) continue;
        // The key is copied first because the next call moves the record away.
        std::string key = record.so_name();
        so_dict.set(key, std::move(record));
    }
    // Ids are reserved once the map is complete, so skipped links and repeated names use none.
    // With a start of 100, three records get 100, 101 and 102.
    const int64_t id_begin = reserve_ids(role | TAB::SO, static_cast<int64_t>(so_dict.size())).first;
    int64_t i = 0;
    for (auto& entry : so_dict) entry.second.set_so_id(id_begin + i++);

    // A second pass is needed because a link may come before its target in the map, and the
    // target's id must already be set.
    for (auto& entry : so_dict) {
        So& record = entry.second;
        if (!record.is_link()) {
            record.set_real_so_id(record.so_id());
            continue;
        }
        // A walk longer than the map has gone round a cycle of links.
        const So* cur = &record;
        // For libx.so -> libx.so.1 -> libx.so.1.2 the walk takes two steps and stops at the
        // regular file. With two links pointing at each other, the third step exceeds the map's
        // size of 2 and the walk gives up.
        size_t steps = 0;
        while (cur && cur->is_link() && cur->link_to() != cur->so_name()) {
            if (++steps > so_dict.size()) {
                cur = nullptr;
                break;
            }
            cur = cur->link_to() ? so_dict.find(*cur->link_to()) : nullptr;
        }
        // Stays unset when the chain leaves the map, for instance when the target belongs to a
        // package that is not part of this item, or when it runs in a circle.
        record.set_real_so_id(cur ? cur->so_id() : std::nullopt);
    }
    return so_dict;
}

std::vector<Command> _create_command_list(const std::vector<FileHolderPtr>& holders, int role) {
    // Commands of the same base name collapse into one before ids are reserved, so the block has
    // no gaps.
    tool::OrderedMap<FileHolderPtr> by_name;
    for (const auto& h : holders) by_name.set(h->base_name(), h);
    const int64_t id_begin = reserve_ids(role | TAB::CMD, static_cast<int64_t>(by_name.size())).first;
    std::vector<Command> result;
    result.reserve(by_name.size());
    int64_t i = 0;
    for (const auto& [name, h] : by_name) result.emplace_back(id_begin + i++, h->base_name(), h->package_name());
    return result;
}

// ---- Pairing -------------------------------------------------------------------------------------

bool _so_file_name_compare_level1(const std::string& name1, const std::string& name2) { return name1 == name2; }

// Ignores whatever follows the last ".so": "libx.so.1" equals "libx.so.2". Throws ValueError if
// either name lacks ".so".
bool _so_file_name_compare_level2(const std::string& name1, const std::string& name2) {
    return so_stem(name1) == so_stem(name2);
}

// Also ignores digits in the stem: "libx-1.2.so" and "libx-1.3.so" both reduce to "libx-.".
bool _so_file_name_compare_level3(const std::string& name1, const std::string& name2) {
    auto strip_digits = [](std::string text) {
        std::erase_if(text, [](char c) { return c >= '0' && c <= '9'; });
        return text;
    };
    return strip_digits(so_stem(name1)) == strip_digits(so_stem(name2));
}

// Pairs the regular files of both sides in three passes, from the strictest comparison to the
// loosest. A name is used in at most one pair, and among several candidates the first in map order
// wins.
std::vector<SoPair> _match(const SoDict& so_dict1, const SoDict& so_dict2) {
    std::vector<SoPair> pairs;
    auto regular_files = [](const SoDict& dict) {
        std::vector<std::string> keys;
        for (const auto& [name, record] : dict)
            if (!record.is_link()) keys.push_back(name);
        return keys;
    };
    std::vector<std::string> keys1 = regular_files(so_dict1);
    std::vector<std::string> keys2 = regular_files(so_dict2);
    std::unordered_set<std::string> paired2;
    using Compare = bool (*)(const std::string&, const std::string&);
    // The strict pass must finish over all names first. With liba.so.1 and liba.so.2 against
    // liba.so.2 and liba.so.3, it pairs the two liba.so.2, and the next pass pairs liba.so.1 with
    // liba.so.3. Starting with the looser test, liba.so.1 would take liba.so.2.
    for (Compare method :
         {&_so_file_name_compare_level1, &_so_file_name_compare_level2, &_so_file_name_compare_level3}) {
        const std::vector<std::string> copy_keys1 = keys1;
        const std::vector<std::string> copy_keys2 = keys2;
        std::unordered_set<std::string> paired1;
        for (const auto& k1 : copy_keys1) {
            for (const auto& k2 : copy_keys2) {
                if (!method(k1, k2) || paired2.count(k2)) continue;
                pairs.emplace_back(k1, k2);
                paired1.insert(k1);
                paired2.insert(k2);
                break;
            }
        }
        // Paired names leave both lists before the next, looser pass; the loops above run over
        // copies.
        std::erase_if(keys1, [&](const std::string& k) { return paired1.count(k) != 0; });
        std::erase_if(keys2, [&](const std::string& k) { return paired2.count(k) != 0; });
    }
    return pairs;
}

// ---- ABI differences -----------------------------------------------------------------------------

std::optional<std::vector<SoDiff>> _get_diffs(const std::string& src_work_dir, const std::string& dst_work_dir,
                                              const SoDict& so_dict1, const SoDict& so_dict2) {
    // Supplies the bound library's function; the overload below accepts any callable of that
    // shape.
    return _get_diffs(src_work_dir, dst_work_dir, so_dict1, so_dict2, &vidadizuruvu::sodiff);
}

std::optional<std::vector<SoDiff>> _get_diffs(const std::string& src_work_dir, const std::string& dst_work_dir,
                                              const SoDict& so_dict1, const SoDict& so_dict2,
                                              const SodiffCall& sodiff) {
    // An absent result means no comparison was attempted, while an empty vector means pairs were
    // compared or skipped without yielding a row.
    if (so_dict1.empty() || so_dict2.empty()) return std::nullopt;
    const std::vector<SoPair> pairs = _match(so_dict1, so_dict2);
    if (pairs.empty()) return std::nullopt;
    tool::Logger& log = handler_log();
    std::string match_line = "match: {";
    for (const auto& [name1, name2] : pairs) match_line += " (" + name1 + "  vs  " + name2 + " )";
    log.debug(match_line + " }");

    // below() needs absolute, normalised paths, hence abspath here and on each library path.
    const std::string src_root = tool::ospath::abspath(src_work_dir);
    const std::string dst_root = tool::ospath::abspath(dst_work_dir);
    const std::string so1_debug_dir = tool::ospath::abspath(tool::ospath::join(src_work_dir, "usr/lib/debug"));
    const std::string so2_debug_dir = tool::ospath::abspath(tool::ospath::join(dst_work_dir, "usr/lib/debug"));
    std::vector<SoDiff> diffs;
    for (const auto& [name1, name2] : pairs) {
        const So& so1 = so_dict1.at(name1);
        const So& so2 = so_dict2.at(name2);
        // The leading dot turns a payload path such as "/usr/lib64/liba.so" into a relative one,
        // so it is joined below the work directory.
        const std::string so1_path = tool::ospath::abspath(tool::ospath::join(src_work_dir, "." + so1.path()));
        const std::string so2_path = tool::ospath::abspath(tool::ospath::join(dst_work_dir, "." + so2.path()));
        // A payload name with ".." would have the library read a file of the host.
        if (!inside_work_dir(so1_path, src_root) || !inside_work_dir(so2_path, dst_root)) {
            // Names the offending path for the log; if both lie outside, the source side's is
            // shown.
            const std::string& outside = inside_work_dir(so1_path, src_root) ? so2_path : so1_path;
            log.warning("liovabidiff error: path outside work directory: " + outside);
            continue;
        }
        std::string so1_debug_path, so2_debug_path;
        // Debug directories are passed for both sides or for neither. They get the same
        // containment test as the libraries, since a package could make usr/lib/debug a link.
        if (tool::ospath::exists(so1_debug_dir) && tool::ospath::exists(so2_debug_dir) &&
            inside_work_dir(so1_debug_dir, src_root) && inside_work_dir(so2_debug_dir, dst_root)) {
            so1_debug_path = so1_debug_dir;
            so2_debug_path = so2_debug_dir;
        }
        // Text for the log only; no command is started, the comparison is the sodiff call below.
        const std::string abidiff_cmd_str = "abidiff " + so1_path + " " + so2_path + " --d1 " + so1_debug_path +
                                            " --d2 " + so2_debug_path;
        log.debug(abidiff_cmd_str);
        const double start = wall_clock();
        const std::optional<tool::Json> result = sodiff(so1_path, so1_debug_path, so2_path, so2_debug_path);
        log.debug(_spend_line(wall_clock() - start, abidiff_cmd_str));
        // A missing, null or empty answer costs just this pair, and the loop goes on. An answer
        // without "retcode", in contrast, throws from at() and ends the item.
        if (!result || result->is_null() || (result->is_object() && result->empty())) {
            log.warning("liovabidiff error: vidadizuruvu.sodiff return None");
            continue;
        }
        if (result->at("retcode") != 0) {
            const tool::Json& retmsg = result->at("retmsg");
            log.warning("liovabidiff error: " +
                        (retmsg.is_string() ? retmsg.get<std::string>() : tool::py_repr_json(retmsg)));
            continue;
        }
        // Success with a message: the objects were compared without debug information.
        if (auto note = result->find("retmsg");
            note != result->end() && note->is_string() && !note->get_ref<const std::string&>().empty())
            log.warning("liovabidiff warning: " + note->get<std::string>());
        // Each entry must hold at least six values, as at() throws for a missing index. The row id
        // stays unset until the total is known.
        for (const auto& item : result->at("retdata")) {
            diffs.emplace_back(std::nullopt, so1.so_id().value(), so2.so_id().value(), item_text(item.at(0)),
                               item_text(item.at(1)), item_text(item.at(2)), item_text(item.at(3)),
                               item_text(item.at(4)), item_text(item.at(5)));
        }
    }
    // One block covers the rows of all pairs, so it is reserved after the loop, also when there
    // are none and the length is 0.
    const int64_t id_begin = reserve_ids(ROLE::NONE | TAB::SODIFF, static_cast<int64_t>(diffs.size())).first;
    for (size_t i = 0; i < diffs.size(); ++i) diffs[i].set_so_diff_id(id_begin + static_cast<int64_t>(i));
    return diffs;
}

// Splits the duration into whole minutes and remaining seconds: 125.5 gives a remainder of 5.5 and
// (125.5 - 5.5) / 60 = 2 minutes.
std::string _spend_line(double elapsed, const std::string& abidiff_cmd_str) {
    // divmod(elapsed, 60) of two floats, as Python computes it.
    constexpr double by = 60.0;
    double mod = std::fmod(elapsed, by);
    double div = (elapsed - mod) / by;
    if (mod != 0.0) {
        // fmod keeps the sign of the elapsed time, so a negative one is shifted up: -5 gives mod
        // -5 and div 0, which become 55 seconds and -1 minutes.
        if (mod < 0.0) {
            mod += by;
            div -= 1.0;
        }
    } else {
        // A zero remainder takes the divisor's sign, so -0.0 is not printed for the seconds.
        mod = std::copysign(0.0, by);
    }
    double minutes;
    if (div != 0.0) {
        // The division can land a hair below a whole number; floor alone would then lose a minute,
        // so a remainder above 0.5 rounds up again.
        minutes = std::floor(div);
        if (div - minutes > 0.5) minutes += 1.0;
    } else {
        minutes = std::copysign(0.0, elapsed / by);
    }
    return "spends " + tool::py_float_repr(minutes) + " minutes and " + tool::py_float_repr(mod) +
           " seconds for calling " + abidiff_cmd_str;
}

}  // namespace ovdata
