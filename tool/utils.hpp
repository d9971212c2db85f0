#pragma once
// Shared functions of tarnixer: the configuration file and the module data loaded at start-up,
// RPM queries, paths and downloads.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tool/exception.hpp"
#include "tool/http.hpp"
#include "tool/pyjson.hpp"

namespace tool {

/// What the default-aware configuration read gives: a truth value or a text.
using ConfValue = std::variant<bool, std::string>;

/// "/etc/tarnixer.conf", through the settings seam.
std::string conf_file();

/// The value of `option2` in section `option1`, or nothing (Python's False) when the file,
/// section or key is missing. Reads the file anew on every call; a broken file throws.
std::optional<std::string> get_from_conf(const std::string& option1, const std::string& option2,
                                         const std::optional<std::string>& file = std::nullopt);
/// "True"/"False" become truth values; a missing value gives `default_value`.
ConfValue get_from_conf_with_default_value(const std::string& option1, const std::string& option2,
                                           const ConfValue& default_value);
/// Changes an existing key (never creates one); false when the file, section or key is missing.
bool set_to_conf(const std::string& option1, const std::string& option2, const std::string& option);
/// A literal is text: without this overload it would convert to bool and be written "True".
bool set_to_conf(const std::string& option1, const std::string& option2, const char* option);
bool set_to_conf(const std::string& option1, const std::string& option2, bool option);
/// A number is written as Python's str() shows it (5 as "5", 1.5 as "1.5").
template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
bool set_to_conf(const std::string& option1, const std::string& option2, T option) {
    if constexpr (std::is_floating_point_v<T>)
        return set_to_conf(option1, option2, py_float_repr(static_cast<double>(option)));
    else
        return set_to_conf(option1, option2, std::to_string(option));
}

/// The parsed JSON value of the whole file at `path`.
Json get_rpm_level_dict(const std::string& path);

/// Display texts of the verdict numbers 0, 1 and 2.
const std::map<int, std::string>& analyser_result();

/// The module data read at start-up: "data/compatibility_level.json" and
/// "data/compatibility_level_for_repo.json". load_module_data() throws when either is unusable.
void load_module_data();
const Json& rpm_level_data();
const Json& rpm_level_data_for_repo();

// ---- Running programs ----

struct ShellResult {
    int status = 0;   // exit status, or the negated signal number
    std::string out;  // standard output, UTF-8 with undecodable bytes dropped
    std::string err;  // standard error, likewise
};
/// Runs the argument vector `cmd_list` (never a shell; the program is looked up in PATH) with the
/// environment, session and working directory of this process, no time-out; `inmsg` goes to its
/// standard input. A program that cannot be started throws OSError; one that fails is no error.
ShellResult shell_cmd(const std::vector<std::string>& cmd_list,
                      const std::optional<std::string>& inmsg = std::nullopt);

struct ShellOutput {
    int status = 0;
    std::string text;
};
/// Runs `cmd` with standard error merged into standard output, echoes the non-blank lines and a
/// verdict line to standard output and returns (status, those lines joined by "\n"). Never throws:
/// a time-out (`timeout` seconds, 0 or nothing for none) or any failure gives status 1 and a message.
ShellOutput run_shell_and_output(const std::vector<std::string>& cmd,
                                 std::optional<double> timeout = std::nullopt);

/// Output bytes as text: strict UTF-8, else strict GB18030 (whose UnicodeDecodeError escapes).
std::string _decode_data(std::string_view byte_data);

// ---- RPM queries ----

/// The "Key: value" lines of `rpm -qpi --nosignature path`, in first-seen key order. Lines with
/// no colon or with more than one are skipped; "Description" always maps to "". Any text rpm
/// writes on its standard error raises BaseCustomException (code None).
Json get_rpm_qi_dictionary(const std::string& path);
/// "Version-Release" of the package file; nothing for an empty or absent path.
std::optional<std::string> get_rpm_ver(const std::optional<std::string>& path);

/// (epoch, version, release); an absent element is std::nullopt.
struct VersionTriple {
    std::optional<std::string> epoch;
    std::optional<std::string> version;
    std::optional<std::string> release;
};
/// RPM's label comparison: -1 when `v1` is older, 0 when equal, 1 when newer. An absent or
/// empty epoch counts as "0"; an absent version or release is older than any present one.
int version_compare(const VersionTriple& v1, const VersionTriple& v2);

// ---- Paths and downloads ----

/// True for "ftp://", "http://" or "https://" (any letter case) followed by at least one
/// character that is not a line break.
bool path_is_remote(std::string_view path);
/// Fetches `download_url` (http or https, redirects followed) into `file_path`, with the
/// certificate check from "verifySSL". Only a final status 200 stores the file, and only once the
/// whole body arrived (and, given a `checksum` of a known type, matched it); another type is
/// taken unchecked with a warning. A broken connection, a time-out or a 5xx answer is tried
/// again, three attempts in all, one second apart. Every failure (another status, a transport,
/// checksum or file error) raises BaseCustomException("1012", "download file error: URL: ...")
/// with the URL shown without user name or password; nothing is stored then. A body longer than
/// `max_bytes` (the size metadata gives; nothing: http::unknown_size_bound) ends the transfer.
void download_file(const std::string& download_url, const std::string& file_path,
                   const std::optional<http::Checksum>& checksum = std::nullopt,
                   std::optional<unsigned long long> max_bytes = std::nullopt);
/// `path` in normal form (no repeated separators, no "." parts, no trailing separator; ".."
/// kept), prefixed with the working directory when relative. Nothing is resolved.
std::string get_abs_path(std::string_view path);
/// Moves every entry of directory `old_path` into directory `new_path`. A failed move raises
/// BaseCustomException("1002", "文件操作异常, ..."); an unlistable `old_path` raises OSError.
void remove_file(const std::string& old_path, const std::string& new_path);

// ---- Identifiers ----

/// The lower-case text form of a new time-based (version 1) UUID.
std::string time_uuid();

// ---- kABI result files of ksymcheck ----

/// "/usr/share/orvane-tarnixer/output/" through the settings seam (with its final "/").
std::string kabi_result_dir();
/// The mode-3 result file of reference list `index`: "<dir><index>_module_compare.txt".
std::string kabi_module_result_file(int index);
/// The mode-5 result file: "<dir>sys_comapre.txt".
std::string kabi_sys_result_file();
/// Reads one result file into the record {"result", "not_com_count", "uncontroll_count", "desc",
/// "compat_data"}. "result" is the text after the last "compare_restult: " line, or the number 0
/// when there is none. A missing file raises OSError; bytes that are not UTF-8 raise
/// UnicodeDecodeError.
Json parse_compat_kabi_data(const std::string& path);

// ---- Day key of the local web service ----

/// The day key: SHA-256, as 64 lower-case hex characters, of the local date ("%Y-%m-%d") of
/// `now` (default: the clock), a separator, a fixed word, a separator and the 12-character
/// constant of the setting AUTH_KEY_CONSTANT. Never log it.
std::string calc_auth_key();
std::string calc_auth_key(long long now);
/// Whether the day key is made with the constant that ships in the program (the setting is
/// unset, empty or that value): then any local user can compute it.
bool auth_key_constant_is_default();
/// Compares a key from a request with the expected one in constant time.
bool auth_key_equal(std::string_view given, std::string_view expected);

// ---- YAML check points ----
// A loaded document is a Json tree: mappings keep their order, scalars are resolved as the YAML
// 1.1 safe loader does (null, booleans, integers, floats; dates stay text), mapping keys are
// kept as their text, and "<<" merge keys are applied.

/// A YAML document that cannot be read (syntax, several documents, an unsafe tag).
class YamlError : public PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "YAMLError"; }
};

class YamlParser {
public:
    /// Loads `path`; a missing file raises OSError, a broken document YamlError.
    explicit YamlParser(const std::string& path);
    void load_yaml(const std::string& path);
    /// The stored entry under `check_type` (not a copy), or null when there is none. Throws
    /// TypeError when the document is not a mapping.
    const Json* get_check_point(const std::string& check_type) const;
    /// That entry with its placeholders filled from `variables`; nothing when there is none.
    std::optional<Json> set_check_point(const std::string& check_type, const Json& variables) const;

    Json config = Json::object();  // null for an empty document
};

/// A copy of `config` with every "${name}" in its texts filled from the mapping `variables`
/// (names found left to right, each replaced everywhere in turn; unknown names stay). Keys and
/// non-text values are untouched. Text values go in unchanged; other values as Python writes them
/// (True, None, 1.5), sequences and mappings as compact JSON.
Json replace_placeholders(const Json& config, const Json& variables);

}  // namespace tool
