/*
 * Turns one command line into calls to a Koji hub over XML-RPC and either prints the answers or
 * downloads files below the top URL. run reads the global options into a Session and hands the
 * remaining words to a cmd_ function, which parses them with parse_options and checks its
 * arguments before the first hub call. The download commands first build a complete list of
 * Download entries, then pass it to fetch_all. Problems travel as exceptions, and run alone turns
 * them into messages and an exit status.
 */
#include "kojiclient/client.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"
#include "tool/fs/names.hpp"
#include "tool/net/http.hpp"
#include "tool/net/xmlrpc.hpp"

namespace kojiclient {

using tool::Json;

namespace {

// Seconds without progress after which a hub call ends; downloads use the http defaults.
constexpr long kCallIdleSeconds = 300;
// Task trees deeper than this are not printed (a hub could answer with a cycle).
constexpr int kMaxTaskDepth = 8;

// The synopsis has to stay on the first line: run cuts this text at the first newline and prints
// only that part above a usage error, while --help prints it whole.
const char* const kUsage = "Usage: koji --server=URL --topurl=URL COMMAND [options] [arguments]\n"
                           "Commands:\n"
                           "  taskinfo [-v|--verbose] [-r|--recurse] TASK_ID...\n"
                           "  list-tagged --latest --rpms --inherit TAG [PACKAGE]\n"
                           "  download-task [--arch=ARCH]... [--noprogress] [-q|--quiet] TASK_ID\n"
                           "  download-build [--arch=ARCH]... [--debuginfo] [--noprogress] [-q|--quiet] NVR\n";

// ---- command lines -------------------------------------------------------------------------

struct OptSpec {
    std::string name;  // long name without "--"
    // Zero means the option has no short form; find_short tests for it before comparing.
    char short_name = 0;
    bool takes_value = false;
};

// Options are filed under their long name whichever way they were typed, so "-r" and "--recurse"
// both answer has("recurse"). A flag stores one empty string per use, and values keep their
// command-line order.
struct Parsed {
    std::map<std::string, std::vector<std::string>> opts;
    std::vector<std::string> args;
    bool has(const std::string& name) const { return opts.count(name) != 0; }
};

// Options may stand before, between or after the arguments, as optparse reads them; "--" ends them.
Parsed parse_options(const std::string& command, const std::vector<OptSpec>& specs,
                     const std::vector<std::string>& in) {
    Parsed p;
    auto find_long = [&](const std::string& name) -> const OptSpec* {
        for (const auto& s : specs)
            if (s.name == name) return &s;
        return nullptr;
    };
    auto find_short = [&](char c) -> const OptSpec* {
        for (const auto& s : specs)
            if (s.short_name && s.short_name == c) return &s;
        return nullptr;
    };
    for (size_t i = 0; i < in.size(); ++i) {
        const std::string& a = in[i];
        // The "--" itself is dropped and the rest is copied without a look, so after it "-r" is an
        // argument and not an option.
        if (a == "--") {
            p.args.insert(p.args.end(), in.begin() + static_cast<long>(i) + 1, in.end());
            break;
        }
        if (a.size() > 2 && a.starts_with("--")) {
            size_t eq = a.find('=');
            // Takes the text between the dashes and the "=". For "--arch=src" eq is 6, so four
            // characters from position 2 give "arch"; without "=" the rest of the word is the
            // name.
            std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const OptSpec* s = find_long(name);
            if (!s) throw UsageError(command + ": no such option: --" + name);
            if (!s->takes_value) {
                if (eq != std::string::npos)
                    throw UsageError(command + ": --" + name + " option does not take a value");
                p.opts[s->name].emplace_back();
            } else if (eq != std::string::npos) {
                // "--arch=" stores an empty value here; it is refused later, when check_arch looks
                // at it.
                p.opts[s->name].push_back(a.substr(eq + 1));
            } else {
                if (i + 1 >= in.size()) throw UsageError(command + ": --" + name + " option requires an argument");
                // The next word is taken as the value even if it begins with a dash, and the
                // increment keeps the loop from reading it a second time.
                p.opts[s->name].push_back(in[++i]);
            }
            continue;
        }
        // A lone "-" fails the size test and ends up among the arguments.
        if (a.size() > 1 && a[0] == '-') {
            const OptSpec* s = find_short(a[1]);
            if (!s) throw UsageError(command + ": no such option: " + a.substr(0, 2));
            if (!s->takes_value) {
                // Short flags cannot be joined: "-vr" finds the flag for "v", sees a third
                // character and is refused, so "-v -r" must be written apart.
                if (a.size() > 2) throw UsageError(command + ": no such option: " + a);
                p.opts[s->name].emplace_back();
            } else if (a.size() > 2) {
                // The value follows the letter directly: "-asrc" gives "src", while "-a=src" gives
                // "=src", which check_arch then refuses.
                p.opts[s->name].push_back(a.substr(2));
            } else {
                if (i + 1 >= in.size())
                    throw UsageError(command + ": -" + std::string(1, a[1]) + " option requires an argument");
                p.opts[s->name].push_back(in[++i]);
            }
            continue;
        }
        p.args.push_back(a);
    }
    return p;
}

// ---- values ----------------------------------------------------------------------------------

// Text the hub sends that we print: control characters would forge lines of their own.
std::string printable(std::string_view s) {
    // Each control byte becomes one "?", so the length stays the same. The cast matters where char
    // is signed: without it the bytes of UTF-8 letters would be negative, count as below 0x20 and
    // be replaced.
    std::string out;
    out.reserve(s.size());
    for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out;
}

// Strings lose their JSON quotes and null is shown the way Python writes it; numbers, lists and
// maps are shown as JSON text.
std::string text_of(const Json& v) {
    if (v.is_string()) return printable(v.get<std::string>());
    if (v.is_null()) return "None";
    return printable(tool::json_dumps(v));
}

// One name-version-release-arch piece from the hub that becomes part of a path or a line.
std::string hub_piece(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string())
        throw ClientError(std::string("The hub sent an entry without a text \"") + key + "\"");
    std::string v = it->get<std::string>();
    // A slash or ".." could lead out of the intended directory, and a blank or control character
    // could break an output line, so a piece holding one is refused rather than repaired. The
    // error quotes the value through py_repr.
    bool ok = !v.empty() && v.find('/') == std::string::npos && v.find("..") == std::string::npos;
    for (char c : v)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) ok = false;
    if (!ok) throw ClientError(std::string("Refusing the hub's ") + key + " " + tool::py_repr(v));
    return v;
}

long long parse_task_id(const std::string& text) {
    if (!valid_task_id(text)) throw ClientError("Invalid task id: " + tool::py_repr(text) + " (digits only)");
    // The digit check comes first because stoll would also take a sign or leading blanks. Eighteen
    // digits fit a 64-bit integer, so stoll cannot overflow; leading zeros count towards the
    // limit.
    if (text.size() > 18) throw ClientError("Invalid task id: " + tool::py_repr(text) + " (too large)");
    return std::stoll(text);
}

long long task_id_of(const Json& task) {
    auto it = task.find("id");
    if (it == task.end() || !it->is_number_integer()) throw ClientError("The hub sent a task without an id");
    return it->get<long long>();
}

// Hands its argument back, so callers can check a value in the middle of an expression; check_name
// works the same way.
std::string check_arch(const std::string& arch) {
    if (!valid_arch(arch)) throw ClientError("Invalid architecture: " + tool::py_repr(arch));
    return arch;
}

std::string check_name(const std::string& what, const std::string& name) {
    if (!valid_name(name)) throw ClientError("Invalid " + what + ": " + tool::py_repr(name));
    return name;
}

// Path pieces of a URL: everything but unreserved characters is escaped.
std::string url_piece(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned because isalnum must not get a negative value and the shift
    // below has to give an index from 0 to 15. A space, 0x20, becomes "%20" through hex[2] and
    // hex[0].
    for (unsigned char c : s) {
        // "+" is kept as well, since in a URL path it stands for itself, as in "libstdc++".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string strip_slashes(std::string s) {
    while (s.ends_with('/')) s.pop_back();
    return s;
}

// ---- the hub -------------------------------------------------------------------------------

struct Session {
    // Both are filled in by run, which refuses an empty server before any command starts; an empty
    // topurl is noticed only when files_url is called.
    std::string server;
    std::string topurl;

    Json call(std::string_view method, const Json& params) const {
        return tool::xmlrpc::call(server, method, params, tool::xmlrpc::call_options(kCallIdleSeconds));
    }

    // Checked on use and not at start, so taskinfo and list-tagged work without --topurl.
    const std::string& files_url() const {
        if (topurl.empty()) throw UsageError("no file URL given (--topurl=URL)");
        return topurl;
    }

    Json task_info(long long id) const {
        // The true asks the hub to include the task's request, from which request_lines takes the
        // parameters.
        Json info = call("getTaskInfo", Json::array({id, true}));
        // Null is the answer for an unknown id and gets its own message; after both checks callers
        // can rely on having an object.
        if (info.is_null()) throw ClientError("No such task: " + std::to_string(id));
        if (!info.is_object()) throw ClientError("The hub sent an unusable answer for task " + std::to_string(id));
        return info;
    }

    // The children of a task in id order.
    Json task_children(long long id) const {
        Json kids = call("getTaskChildren", Json::array({id}));
        if (!kids.is_array()) throw ClientError("The hub sent an unusable list of subtasks");
        // The comparator throws on a child without an integer id, but with a single child it is
        // not called at all. Callers therefore read the id through task_id_of again.
        std::vector<Json> v(kids.begin(), kids.end());
        std::stable_sort(v.begin(), v.end(),
                         [](const Json& a, const Json& b) { return task_id_of(a) < task_id_of(b); });
        return Json(v);
    }

    std::vector<std::string> task_output(long long id) const {
        Json files = call("listTaskOutput", Json::array({id}));
        std::vector<std::string> names;
        // listTaskOutput with all volumes answers a map of names.
        if (files.is_object()) {
            // Only the keys are file names; the values of the map are ignored.
            for (auto it = files.begin(); it != files.end(); ++it) names.push_back(it.key());
        } else if (files.is_array()) {
            for (const Json& f : files) {
                if (!f.is_string())
                    throw ClientError("The hub sent an unusable file list for task " + std::to_string(id));
                names.push_back(f.get<std::string>());
            }
        } else {
            throw ClientError("The hub sent an unusable file list for task " + std::to_string(id));
        }
        // All names are checked before the list is returned, so one bad name refuses the whole
        // answer and callers can put the names into paths.
        for (const std::string& n : names)
            if (!valid_hub_file_name(n)) throw ClientError("Refusing the hub's file name " + tool::py_repr(n));
        return names;
    }
};

// ---- taskinfo ----------------------------------------------------------------------------

const char* state_name(const Json& state) {
    // The position in this table is the hub's state number, so the order must not change: 2 gives
    // "closed", 5 gives "failed", and 6, -1 or a text gives "unknown".
    static const char* names[] = {"free", "open", "closed", "canceled", "assigned", "failed"};
    if (state.is_number_integer()) {
        long long s = state.get<long long>();
        if (s >= 0 && s < 6) return names[s];
    }
    return "unknown";
}

std::string time_text(const Json& ts) {
    // An empty result means there is no time to show, and print_task then leaves the line out.
    if (!ts.is_number()) return "";
    std::time_t t = static_cast<std::time_t>(ts.get<double>());
    std::tm tm{};
    // Uses UTC, so the same task prints the same times whatever the machine's time zone. Fractions
    // of a second were cut off by the cast above.
    if (!gmtime_r(&t, &tm)) return "";
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
    return buf;
}

// Returns the lines without indentation, which print_task adds. A missing request, or one that is
// not a list, gives no lines and no error.
std::vector<std::string> request_lines(const Session& s, const Json& info) {
    std::vector<std::string> lines;
    auto it = info.find("request");
    if (it == info.end() || !it->is_array()) return lines;
    const Json& params = *it;
    const std::string method = info.value("method", "");
    // Reading past the end gives null, which text_of shows as "None", so a short request still
    // prints all of its labels.
    auto param = [&](size_t i) { return i < params.size() ? params[i] : Json(nullptr); };
    if (method == "build") {
        lines.push_back("Source: " + text_of(param(0)));
        lines.push_back("Build Target: " + text_of(param(1)));
    } else if (method == "buildArch") {
        lines.push_back("SRPM: " + text_of(param(0)));
        Json tag = param(1);
        // A real hub names the build tag by its id.
        if (tag.is_number_integer()) {
            // Costs one more hub call for a buildArch task. If the answer has no name, the tag
            // keeps its number and that is printed.
            Json t = s.call("getTag", Json::array({tag}));
            if (t.is_object() && t.contains("name")) tag = t["name"];
        }
        lines.push_back("Build Tag: " + text_of(tag));
        lines.push_back("Build Arch: " + text_of(param(2)));
    } else {
        for (const Json& p : params) lines.push_back(text_of(p));
    }
    return lines;
}

// Prints one task, then its children depth first, each level indented by two more blanks. The
// caller's seen set is shared by the whole walk, so a task that can be reached twice is printed
// once.
void print_task(const Session& s, long long id, int level, bool recurse, bool verbose, std::set<long long>& seen,
                std::ostream& out) {
    // Marked before the children are visited, so a child list that leads back to this task cannot
    // start it again.
    seen.insert(id);
    const std::string indent(static_cast<size_t>(level) * 2, ' ');
    // Fetched before the first line is written, so an unknown task leaves no half-printed block.
    Json info = s.task_info(id);
    const std::string method = info.value("method", "");
    out << indent << "Task: " << id << "\n";
    out << indent << "Type: " << printable(method) << "\n";
    // The architecture a task builds for; parent and helper tasks carry "noarch" and name none.
    std::string arch = info.contains("arch") && info["arch"].is_string() ? info["arch"].get<std::string>() : "";
    // "noarch" on a buildArch task is a real build architecture, so the line is printed there and
    // dropped for other methods.
    if (!arch.empty() && (method == "buildArch" || arch != "noarch"))
        out << indent << "Arch: " << printable(arch) << "\n";
    if (verbose) {
        out << indent << "Request Parameters:\n";
        for (const std::string& line : request_lines(s, info)) out << indent << "  " << line << "\n";
    }
    out << indent << "State: " << state_name(info.value("state", Json(nullptr))) << "\n";
    for (auto [key, label] :
         {std::pair{"create_ts", "Created"}, {"start_ts", "Started"}, {"completion_ts", "Finished"}}) {
        // A time that is absent or null gives an empty text, so a task still running simply has no
        // "Finished" line.
        std::string t = info.contains(key) ? time_text(info[key]) : "";
        if (!t.empty()) out << indent << label << ": " << t << "\n";
    }
    // File names carry package names, which may hold architecture words: only when asked for.
    if (verbose) {
        std::vector<std::string> logs, files;
        // Each name goes to one of the two lists by its suffix, with its directory in front:
        // build.log of task 12345 becomes "work/tasks/2345/12345/build.log". Both lists keep the
        // hub's order.
        for (const std::string& f : s.task_output(id))
            (f.ends_with(".log") ? logs : files).push_back(task_dir(id) + "/" + f);
        if (!logs.empty()) {
            out << indent << "Log Files:\n";
            for (const auto& f : logs) out << indent << "  " << printable(f) << "\n";
        }
        if (!files.empty()) {
            out << indent << "Output:\n";
            for (const auto& f : files) out << indent << "  " << printable(f) << "\n";
        }
    }
    out << "\n";
    // The top task is level 0. A task at level 8 is still printed, but its children are not asked
    // for, which bounds the recursion even where ids keep changing.
    if (!recurse || level + 1 > kMaxTaskDepth) return;
    for (const Json& child : s.task_children(id)) {
        long long cid = task_id_of(child);
        if (seen.count(cid)) continue;
        print_task(s, cid, level + 1, recurse, verbose, seen, out);
    }
}

int cmd_taskinfo(const Session& s, const std::vector<std::string>& rest, std::ostream& out) {
    Parsed p = parse_options("taskinfo", {{"recurse", 'r', false}, {"verbose", 'v', false}}, rest);
    if (p.args.empty()) throw UsageError("taskinfo: You must specify at least one task ID");
    std::vector<long long> ids;
    // All ids are parsed before the first hub call, so a bad one at the end stops the command with
    // nothing printed.
    for (const auto& a : p.args) ids.push_back(parse_task_id(a));
    for (long long id : ids) {
        // A fresh set for each id given: a task that was already shown as a child of an earlier id
        // is printed again when it is named itself.
        std::set<long long> seen;
        print_task(s, id, 0, p.has("recurse"), p.has("verbose"), seen, out);
    }
    return 0;
}

// ---- list-tagged -------------------------------------------------------------------------

int cmd_list_tagged(const Session& s, const std::vector<std::string>& rest, std::ostream& out) {
    Parsed p = parse_options("list-tagged", {{"latest", 0, false}, {"rpms", 0, false}, {"inherit", 0, false}}, rest);
    if (p.args.empty() || p.args.size() > 2)
        throw UsageError("list-tagged: A tag name must be specified, and at most one package");
    // The hub's getLatestRPMS always follows inheritance: that is the one listing we offer.
    if (!p.has("latest") || !p.has("rpms") || !p.has("inherit"))
        throw UsageError(
            "list-tagged: only the latest RPMs with inheritance are supported (--latest --rpms --inherit)");
    Json params = Json::array({check_name("tag", p.args[0])});
    if (p.args.size() == 2) params.push_back(check_name("package", p.args[1]));
    Json answer = s.call("getLatestRPMS", params);
    // The RPM entries are in the first element of the answer; whatever follows it is not used.
    if (!answer.is_array() || answer.empty() || !answer[0].is_array())
        throw ClientError("The hub sent an unusable RPM list");
    // Lines are collected first, so an unusable entry ends the command before part of the list is
    // out.
    std::vector<std::string> lines;
    for (const Json& rpm : answer[0]) {
        if (!rpm.is_object()) throw ClientError("The hub sent an unusable RPM list");
        lines.push_back(hub_piece(rpm, "name") + "-" + hub_piece(rpm, "version") + "-" + hub_piece(rpm, "release") +
                        "." + hub_piece(rpm, "arch"));
    }
    // Plain text order, not version order: "a-1.10-1.noarch" comes before "a-1.9-1.noarch".
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) out << l << "\n";
    return 0;
}

// ---- downloads -----------------------------------------------------------------------------

struct Download {
    std::string url;
    std::string name;
    // When empty, fetch_all uses the general bound for files of unknown size.
    std::optional<unsigned long long> size;  // as the hub gives it
};

// The architecture part of an RPM file name ("src" for source packages).
std::string file_arch(const std::string& name) {
    if (name.ends_with(".src.rpm")) return "src";
    // Expects a name ending in ".rpm", which the caller tests first. "foo-1.0-1.x86_64.rpm" loses
    // four characters, and the text after the last dot is "x86_64".
    std::string stem = name.substr(0, name.size() - 4);
    size_t dot = stem.rfind('.');
    return dot == std::string::npos ? "" : stem.substr(dot + 1);
}

bool is_debuginfo(const std::string& name) {
    // Meant for the bare package name: "foo-debugsource" matches, but the full file name
    // "foo-debugsource-1-1.x86_64.rpm" would not. The search in the middle catches names such as
    // "kernel-debuginfo-common".
    return name.ends_with("-debuginfo") || name.ends_with("-debugsource") ||
           name.find("-debuginfo-") != std::string::npos;
}

std::vector<std::string> arch_options(const Parsed& p) {
    std::vector<std::string> arches;
    if (p.opts.count("arch"))
        for (const auto& a : p.opts.at("arch")) arches.push_back(check_arch(a));
    return arches;
}

bool wanted_arch(const std::vector<std::string>& arches, const std::string& arch) {
    // No --arch means no filter. Otherwise the match is exact, so --arch=x86_64 leaves out
    // "noarch" and "src" files unless they are asked for too.
    return arches.empty() || std::find(arches.begin(), arches.end(), arch) != arches.end();
}

void fetch_all(const std::vector<Download>& list, const std::string& dir, bool quiet, std::ostream& out) {
    // Filters that match nothing count as a failure, so a script does not take an empty download
    // for success.
    if (list.empty()) throw ClientError("No files for download found.");
    size_t i = 0;
    for (const Download& d : list) {
        ++i;
        // endl flushes, so the line is visible while the transfer is still running.
        if (!quiet) out << "Downloading [" << i << "/" << list.size() << "]: " << d.name << std::endl;
        tool::http::Options options;
        // A size known from the hub is also the most that is accepted for that file.
        options.max_bytes = d.size ? *d.size : tool::http::unknown_size_bound(0);
        tool::http::Response r = tool::http::get_to_file(d.url, tool::ospath::join(dir, d.name), options);
        // The first failure ends the loop; files fetched before it stay in the directory.
        if (r.status != 200)
            throw ClientError("Failed to download " + tool::http::url_for_display(d.url) + ": HTTP status " +
                              std::to_string(r.status));
    }
}

const std::vector<OptSpec> kDownloadOptions = {{"arch", 'a', true}, {"noprogress", 0, false}, {"quiet", 'q', false}};

int cmd_download_task(const Session& s, const std::vector<std::string>& rest, const std::string& dir,
                      std::ostream& out) {
    Parsed p = parse_options("download-task", kDownloadOptions, rest);
    if (p.args.size() != 1) throw UsageError("download-task: Please specify exactly one task ID");
    long long id = parse_task_id(p.args[0]);
    std::vector<std::string> arches = arch_options(p);
    // Asked for before the hub is called, so a missing --topurl is reported without any network
    // traffic.
    const std::string top = strip_slashes(s.files_url());

    // The answer is not needed; the call is made because it throws for an unknown task.
    s.task_info(id);
    // The task itself comes first, then its direct children in id order. Deeper levels are not
    // searched.
    std::vector<long long> tasks = {id};
    for (const Json& child : s.task_children(id)) {
        long long cid = task_id_of(child);
        if (std::find(tasks.begin(), tasks.end(), cid) == tasks.end()) tasks.push_back(cid);
    }
    // Every name is checked before anything is written; a name two tasks share comes once.
    std::vector<Download> list;
    std::set<std::string> names;
    for (long long t : tasks) {
        for (const std::string& f : s.task_output(t)) {
            // The order of the tests matters: file_arch relies on the ".rpm" ending, and insert
            // comes last so that only a wanted file claims its name. Of two tasks with the same
            // name, the earlier one in the list supplies the file.
            if (!f.ends_with(".rpm") || !wanted_arch(arches, file_arch(f)) || !names.insert(f).second) continue;
            list.push_back({top + "/" + task_dir(t) + "/" + url_piece(f), f, std::nullopt});
        }
    }
    fetch_all(list, dir, p.has("quiet"), out);
    return 0;
}

int cmd_download_build(const Session& s, const std::vector<std::string>& rest, const std::string& dir,
                       std::ostream& out) {
    Parsed p = parse_options(
        "download-build",
        [] {
            // Works on a copy, so the list shared with download-task does not gain --debuginfo.
            auto v = kDownloadOptions;
            v.push_back({"debuginfo", 0, false});
            return v;
        }(),
        rest);
    if (p.args.size() != 1) throw UsageError("download-build: Please specify exactly one package N-V-R or build ID");
    const std::string nvr = check_name("build", p.args[0]);
    std::vector<std::string> arches = arch_options(p);
    const std::string top = strip_slashes(s.files_url());

    // Up to 18 digits are sent as a number, a build id; anything else is sent as text. "12345"
    // becomes the integer 12345 and "bash-5.1-2" stays a string. Longer digit strings also stay
    // text, which keeps stoll in range.
    Json ref = valid_task_id(nvr) && nvr.size() <= 18 ? Json(std::stoll(nvr)) : Json(nvr);
    Json build = s.call("getBuild", Json::array({ref}));
    if (build.is_null()) throw ClientError("No such build: " + nvr);
    if (!build.is_object() || !build.contains("id") || !build["id"].is_number_integer())
        throw ClientError("The hub sent an unusable build for " + nvr);
    // Koji's layout: packages/<build name>/<version>/<release>/<arch>/<rpm file>.
    const std::string bdir = top + "/packages/" + url_piece(hub_piece(build, "name")) + "/" +
                             url_piece(hub_piece(build, "version")) + "/" + url_piece(hub_piece(build, "release"));
    Json rpms = s.call("listRPMs", Json::array({build["id"]}));
    if (!rpms.is_array()) throw ClientError("The hub sent an unusable RPM list for " + nvr);
    std::vector<Download> list;
    std::set<std::string> names;
    for (const Json& rpm : rpms) {
        if (!rpm.is_object()) throw ClientError("The hub sent an unusable RPM list for " + nvr);
        const std::string name = hub_piece(rpm, "name");
        const std::string arch = hub_piece(rpm, "arch");
        const std::string file = name + "-" + hub_piece(rpm, "version") + "-" + hub_piece(rpm, "release") + "." + arch +
                                 ".rpm";
        // As in download-task, the insert stands last, so a file that was filtered out does not
        // take up its name.
        if (!wanted_arch(arches, arch) || (!p.has("debuginfo") && is_debuginfo(name)) || !names.insert(file).second)
            continue;
        std::optional<unsigned long long> size;
        // A size that is missing, null or negative is left unset and is no error.
        if (rpm.contains("size") && rpm["size"].is_number_unsigned()) size = rpm["size"].get<unsigned long long>();
        list.push_back({bdir + "/" + url_piece(arch) + "/" + url_piece(file), file, size});
    }
    fetch_all(list, dir, p.has("quiet"), out);
    return 0;
}

}  // namespace

bool valid_task_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_arch(std::string_view arch) {
    return !arch.empty() && std::all_of(arch.begin(), arch.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool valid_name(std::string_view name) {
    // The empty test must stay first, as name[0] is read after it. Blanks and ".." pass here:
    // these names go to the hub as arguments, while URL paths are built from pieces checked by
    // hub_piece.
    return !name.empty() && name.find('/') == std::string_view::npos && name[0] != '-' &&
           name.find('\0') == std::string_view::npos;
}

bool valid_hub_file_name(std::string_view name) {
    return tool::fs::usable_file_name(name) && name.find("..") == std::string_view::npos;
}

std::string task_dir(long long task_id) {
    // The remainder is not padded with zeros: 12345 gives "work/tasks/2345/12345" and 10007 gives
    // "work/tasks/7/10007".
    return "work/tasks/" + std::to_string(task_id % 10000) + "/" + std::to_string(task_id);
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const std::string& dir) {
    try {
        Session s;
        size_t i = 0;
        // Global options come before the command.
        for (; i < args.size(); ++i) {
            const std::string& a = args[i];
            // Works without a hub URL, but only ahead of the command; later words go to
            // parse_options, which knows no --help.
            if (a == "-h" || a == "--help") {
                out << kUsage;
                return 0;
            }
            // The first word without a dash is the command. An empty word also ends the options
            // and is then refused as an unknown command.
            if (a.empty() || a[0] != '-') break;
            std::string name = a, value;
            size_t eq = a.find('=');
            // Only long names are split at "=", so "-s=URL" is reported as an unknown option.
            bool inline_value = a.starts_with("--") && eq != std::string::npos;
            if (inline_value) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
            }
            if (name != "--server" && name != "-s" && name != "--topurl") throw UsageError("no such option: " + name);
            if (!inline_value) {
                if (i + 1 >= args.size()) throw UsageError(name + " option requires an argument");
                value = args[++i];
            }
            // Each value is checked as it is read; if an option is repeated, the last value stays.
            if (!tool::http::is_http_url(value))
                throw UsageError(name +
                                 " must be an http or https URL: " + tool::py_repr(tool::http::url_for_display(value)));
            (name == "--topurl" ? s.topurl : s.server) = value;
        }
        if (i >= args.size()) throw UsageError("Please specify a command");
        const std::string& command = args[i];
        std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
        // Tested before the hub URL, so a mistyped command is reported as such even when --server
        // is missing too.
        if (command != "taskinfo" && command != "list-tagged" && command != "download-task" &&
            command != "download-build")
            throw UsageError("Unknown command: " + tool::py_repr(command));
        if (s.server.empty()) throw UsageError("no hub URL given (--server=URL)");
        if (command == "taskinfo") return cmd_taskinfo(s, rest, out);
        if (command == "list-tagged") return cmd_list_tagged(s, rest, out);
        if (command == "download-task") return cmd_download_task(s, rest, dir, out);
        return cmd_download_build(s, rest, dir, out);
    } catch (const UsageError& e) {
        // UsageError has to be caught ahead of std::exception, its base, or it would end with
        // status 1. The flush puts finished output ahead of the message.
        out.flush();
        const std::string usage = kUsage;
        err << usage.substr(0, usage.find('\n') + 1) << "koji: error: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        out.flush();
        err << "koji: error: " << e.what() << "\n";
        return 1;
    } catch (...) {
        out.flush();
        err << "koji: error: unexpected failure\n";
        return 1;
    }
}

}  // namespace kojiclient
