/*
 * Computes the checker's settings from the JSON mapping rwconf and the installation directory.
 * Text settings go through get, which treats a value that is not text as absent, and the larger
 * values are built from the smaller: names and releases give src_os and dest_os, and these with
 * arch give the database paths. The results are not cached, so a changed setting shows at the next
 * read. Both releases must be stored before a path that names the release pair is asked for.
 */
#include "ovcheck/utils/config.hpp"

#include <sys/utsname.h>

#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/dirs.hpp"

namespace ovcheck {

namespace {

std::string without_dashes(std::string text) {
    std::erase(text, '-');
    return text;
}

std::string with_one_slash(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text + "/";
}

std::string fill(const std::string& pattern, const std::string& a, const std::string& b, const std::string& c) {
    std::string out;
    // One pass over the pattern, so braces inside an inserted value are not expanded again. With a
    // = "A8", b = "B9" and c = "x86_64", "{0}-{1}/{2}/{1}.sql" becomes "A8-B9/x86_64/B9.sql". Any
    // character but 0 and 1 between the braces takes c.
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}') {
            char d = pattern[i + 1];
            out += d == '0' ? a : d == '1' ? b : c;
            i += 2;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace

BaseConfig& BaseConfig::instance() {
    // A function-local static is built once, on the first call, even when threads race for it.
    static BaseConfig made;
    return made;
}

BaseConfig& conf() { return BaseConfig::instance(); }

std::optional<std::string> BaseConfig::get(const std::string& key) const {
    auto it = rwconf.find(key);
    if (it == rwconf.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> BaseConfig::origin_os() const { return get("origin_os"); }
std::optional<std::string> BaseConfig::target_os() const { return get("target_os"); }
std::optional<std::string> BaseConfig::app_check_path() const { return get("app_check_path"); }
std::optional<std::string> BaseConfig::app_check_repo() const { return get("app_check_repo"); }

std::string BaseConfig::origin_version() const {
    auto v = get("origin_version");
    if (!v) throw tool::KeyError("origin_version");
    // Every dash goes, so "8-1" is used as "81".
    return without_dashes(*v);
}

std::string BaseConfig::target_version() const {
    auto v = get("target_version");
    if (!v) throw tool::KeyError("target_version");
    return without_dashes(*v);
}

std::string BaseConfig::root_path() const {
    std::string root = tool::settings::value("OVCHECK_ROOT", "");
    if (root.empty()) {
        // tarnixer lies at the top of a build tree, ovcheck one folder down: both share its root.
        const std::string tree = tool::settings::build_tree();
        root = tree.empty() ? tool::settings::program_dir() + "/../share/orvane-tarnixer/ovcheck"
                            : tree + "/share/orvane-tarnixer/ovcheck";
    }
    return tool::fs::real_path_lenient(root);
}

std::string BaseConfig::output() const {
    auto v = get("output");
    if (v && !v->empty()) return *v;
    return root_path() + "/output";
}

std::string BaseConfig::subdir(const std::string& name) const {
    std::string path = tool::ospath::join(output(), name);
    tool::fs::makedirs(path, 0777, true);
    return path;
}

std::string BaseConfig::output_jsondir() const { return subdir("json"); }
std::string BaseConfig::output_htmldir() const { return subdir("html"); }
std::string BaseConfig::output_logdir() const { return subdir("logs"); }

bool BaseConfig::console_log() const {
    auto it = rwconf.find("console_log");
    // get cannot serve here, since it drops values that are not text. The type test comes before
    // get<bool>, so a stored text "true" counts as false.
    return it != rwconf.end() && it->is_boolean() && it->get<bool>();
}

// An unset name becomes empty text, but an unset release throws from origin_version, so db_path
// and the lists below throw too instead of naming a wrong file.
std::string BaseConfig::src_os() const { return origin_os().value_or("") + origin_version(); }
std::string BaseConfig::dest_os() const { return target_os().value_or("") + target_version(); }

std::string BaseConfig::db_path() const {
    return tool::ospath::join(root_path(), "db", src_os() + "-" + dest_os() + ".db");
}

std::string BaseConfig::arch() const {
    if (auto v = get("arch")) return *v;
    struct utsname u {};
    if (::uname(&u) != 0) tool::throw_errno();
    return u.machine;
}

std::optional<std::string> BaseConfig::base_url() const {
    auto repo = app_check_repo();
    // The emptiness test keeps an empty setting from turning into "/", which is what
    // with_one_slash makes of empty text.
    if (repo && !repo->empty()) return with_one_slash(*repo);
    return repo;
}

std::vector<std::string> BaseConfig::repo_url() const {
    auto v = get("repo_url");
    std::vector<std::string> urls;
    if (!v || v->empty()) return urls;
    for (auto& piece : tool::py_split(*v, ",")) urls.push_back(with_one_slash(piece));
    return urls;
}

std::vector<std::string> BaseConfig::elf_db_list() const {
    std::string s = src_os(), d = dest_os(), a = arch();
    return {fill("{0}-{1}/{2}/{0}-{1}.sql", s, d, a), fill("{0}-{1}/{2}/{1}.sql", s, d, a)};
}

std::vector<std::string> BaseConfig::ldd_db_list() const {
    return {fill("{0}-{1}/{2}/{1}/primary.sql", src_os(), dest_os(), arch())};
}

}  // namespace ovcheck
