/*
 * Collects the helpers the programs share: configuration access, the compatibility level tables,
 * running commands and decoding their output, RPM version comparison, downloads and moves, kABI
 * result parsing and the day key of the local web service. The groups hardly depend on each other,
 * though download_file reads its verifySSL setting through the configuration functions. The
 * lasting state is the pair of level tables, filled by load_module_data(), which startup() calls
 * early and the accessors call again. Failures of downloads and moves leave as
 * BaseCustomException, while run_shell_and_output turns them into a status and a text.
 */
#include "tool/utils.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <openssl/crypto.h>
#include <rpm/rpmver.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "tool/command.hpp"
#include "tool/digest.hpp"
#include "tool/exception.hpp"
#include "tool/fileio.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/http.hpp"
#include "tool/ini.hpp"
#include "tool/logger.hpp"
#include "tool/ospath.hpp"
#include "tool/pytext.hpp"
#include "tool/settings.hpp"

namespace tool {

std::string conf_file() { return settings::conf_file(); }

// Gives nothing both when the file is absent and when the option is not in it, so a caller cannot
// tell the two apart.
std::optional<std::string> get_from_conf(const std::string& option1, const std::string& option2,
                                         const std::optional<std::string>& file) {
    std::string path = file ? *file : conf_file();
    if (!ospath::exists(path)) return std::nullopt;
    return IniFile::read(path).get(option1, option2);
}

ConfValue get_from_conf_with_default_value(const std::string& option1, const std::string& option2,
                                           const ConfValue& default_value) {
    auto value = get_from_conf(option1, option2);
    if (!value) return default_value;
    // Only these exact spellings become a bool: "True" gives true, while "true" or "1" comes back
    // as a string. The bool overload of set_to_conf writes the same spellings, so a stored bool
    // reads back as one.
    if (*value == "False") return false;
    if (*value == "True") return true;
    return *value;
}

bool set_to_conf(const std::string& option1, const std::string& option2, const std::string& option) {
    std::string path = conf_file();
    if (!ospath::exists(path)) return false;
    IniFile ini = IniFile::read(path);
    // Only an option that already has a value is changed; a missing one gives false and the file
    // is left untouched.
    if (!ini.get(option1, option2)) return false;
    ini.set(option1, option2, option);
    // Replaced whole: the new file takes the old one's owner and permissions.
    fs::write_replacing(path, ini.write(), 0666);
    return true;
}

// Needed for string literals: without this overload a const char* would convert to bool rather
// than to std::string, and any text would be stored as "True".
bool set_to_conf(const std::string& option1, const std::string& option2, const char* option) {
    return set_to_conf(option1, option2, std::string(option));
}

bool set_to_conf(const std::string& option1, const std::string& option2, bool option) {
    return set_to_conf(option1, option2, std::string(option ? "True" : "False"));
}

Json get_rpm_level_dict(const std::string& path) { return json_load_file(path); }

const std::map<int, std::string>& analyser_result() {
    static const std::map<int, std::string> m = {{0, "通过"}, {1, "需人工分析"}, {2, "不通过"}};
    return m;
}

namespace {
std::once_flag data_once;
Json level_data;
Json level_data_for_repo;
}  // namespace

void load_module_data() {
    // Callers that arrive together wait for one load. When a file cannot be loaded the exception
    // reaches the caller and the flag stays unset, so the next call tries again. After a success
    // the tables are not assigned again, which keeps the references given out by the accessors
    // valid.
    std::call_once(data_once, [] {
        level_data = get_rpm_level_dict(settings::data_file("compatibility_level.json"));
        level_data_for_repo = get_rpm_level_dict(settings::data_file("compatibility_level_for_repo.json"));
    });
}

// Loads on first use, so it also works in a program run with StartUp::none, where startup() is
// skipped.
const Json& rpm_level_data() {
    load_module_data();
    return level_data;
}

const Json& rpm_level_data_for_repo() {
    load_module_data();
    return level_data_for_repo;
}

// ---- Running programs ----

namespace {

std::string decode_gb18030(std::string_view bytes) {
    iconv_t cd = ::iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw_errno();
    // Large enough for a single iconv call: GB18030 characters of one, two and four bytes take at
    // most one, three and four bytes in UTF-8, so the output cannot outgrow four times the input.
    std::string out(bytes.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char* dst = out.data();
    size_t out_left = out.size();
    size_t rc = ::iconv(cd, &in, &in_left, &dst, &out_left);
    // Saved at once, since iconv_close may change errno.
    int e = errno;
    ::iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) {
        // iconv stops at the start of the sequence it cannot convert: with 10 bytes given and 4
        // left, the position is 6. EINVAL means the input ends in the middle of a character.
        size_t pos = bytes.size() - in_left;
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(bytes[pos]));
        std::string why = e == EINVAL ? "incomplete multibyte sequence" : "illegal multibyte sequence";
        throw UnicodeDecodeError("'gb18030' codec can't decode byte " + std::string(byte) + " in position " +
                                 std::to_string(pos) + ": " + why);
    }
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace

// Bytes that are not UTF-8 are dropped from both texts, unlike in run_shell_and_output, which
// tries GB18030 for them. Standard output and standard error stay apart.
ShellResult shell_cmd(const std::vector<std::string>& cmd_list, const std::optional<std::string>& inmsg) {
    SpawnOptions options;
    options.new_session = false;
    options.input = inmsg.value_or(std::string());  // a pipe that is closed at once when empty
    ProcessResult r = run_process(cmd_list, options);
    return ShellResult{r.status, decode_utf8_ignore(r.out), decode_utf8_ignore(r.err)};
}

// UTF-8 is checked first because its rules are strict, while many UTF-8 texts would also decode as
// GB18030, into the wrong characters. Bytes valid in neither encoding end in UnicodeDecodeError.
std::string _decode_data(std::string_view byte_data) {
    if (byte_data.empty()) return {};
    if (is_valid_utf8(byte_data)) return std::string(byte_data);
    return decode_gb18030(byte_data);
}

// Prints the output and returns it with the status. Lines are printed after the command has ended,
// not while it runs, and the closing success or failure line is printed but not returned. A
// timeout, or an exception from starting the command or decoding its output, gives status 1 with
// the explanation as the text.
ShellOutput run_shell_and_output(const std::vector<std::string>& cmd, std::optional<double> timeout) {
    try {
        SpawnOptions options;
        options.new_session = false;
        options.merge_stderr = true;
        // No timeout, zero and negative values all leave the option unset.
        if (timeout && *timeout > 0) options.timeout = timeout;
        ProcessResult r = run_process(cmd, options);
        if (r.timed_out) {
            std::string text = (r.out.empty() ? std::string() : _decode_data(r.out)) + "\n命令执行超时";
            print_line(text);
            return {1, text};
        }
        std::vector<std::string> kept;
        if (!r.out.empty()) {
            for (auto& line : py_split(_decode_data(r.out), "\n")) {
                // Blank lines are neither printed nor returned, so the returned text can have
                // fewer lines than the command wrote; kept lines retain their indentation.
                if (py_strip(line).empty()) continue;
                print_line(line);
                kept.push_back(line);
            }
        }
        if (r.status == 0)
            print_line("命令执行成功");
        else
            print_line("命令执行失败，返回码: " + std::to_string(r.status));
        return {r.status, py_join(kept, "\n")};
    } catch (const std::exception& e) {
        std::string text = std::string("执行命令时发生未知错误: ") + e.what();
        print_line(text);
        return {1, text};
    }
}

// ---- RPM queries ----

Json get_rpm_qi_dictionary(const std::string& path) {
    std::string info_str = Command::run_signle_cmd({"rpm", "-qpi", path, "--nosignature"}, std::nullopt, true);
    std::vector<std::string> lines = py_splitlines(info_str);
    size_t idx_begin = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("Name ") != std::string::npos) {
            // Whatever precedes the first line holding "Name " is skipped. Without such a line
            // parsing starts at the top.
            idx_begin = i;
            break;
        }
    Json dic = Json::object();
    for (size_t i = idx_begin; i < lines.size(); ++i) {
        std::vector<std::string> arr = py_split(lines[i], ":");
        // Only lines with exactly one colon are taken. "Version : 1.2" gives Version and 1.2,
        // while a URL with its scheme or a date with a time of day splits into more parts and is
        // left out.
        if (arr.size() != 2) continue;
        std::string key = py_strip(arr[0]);
        std::string value = py_strip(arr[1]);
        if (key == "Description") value.clear();
        dic[key] = value;
    }
    return dic;
}

std::optional<std::string> get_rpm_ver(const std::optional<std::string>& path) {
    if (!path || path->empty()) return std::nullopt;
    Json info = get_rpm_qi_dictionary(*path);
    auto field = [&info](const char* key) {
        // An absent field counts as empty text, so the dash is there in any case: Version 1.2 and
        // Release 3 give "1.2-3", and with neither field the result is "-".
        auto it = info.find(key);
        return it == info.end() ? std::string() : it->get<std::string>();
    };
    return field("Version") + "-" + field("Release");
}

namespace {
// A missing value sorts below any present one, and two missing values are equal. The result is
// brought to -1, 0 or 1.
int compare_values(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a && !b) return 0;
    if (a && !b) return 1;
    if (!a && b) return -1;
    int rc = rpmvercmp(a->c_str(), b->c_str());
    return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}
}  // namespace

int version_compare(const VersionTriple& v1, const VersionTriple& v2) {
    auto epoch = [](const std::optional<std::string>& e) {
        return (!e || e->empty()) ? std::string("0") : *e;
    };
    int rc = compare_values(epoch(v1.epoch), epoch(v2.epoch));
    if (rc == 0) rc = compare_values(v1.version, v2.version);
    if (rc == 0) rc = compare_values(v1.release, v2.release);
    return rc;
}

// ---- Identifiers ----

std::string time_uuid() {
    uuid_t uu;
    ::uuid_generate_time(uu);
    // The text form has 36 characters, plus the closing NUL.
    char text[37];
    ::uuid_unparse_lower(uu, text);
    return text;
}

// ---- Paths and downloads ----

bool path_is_remote(std::string_view path) {
    std::string lower = py_lower(path.substr(0, std::min<size_t>(path.size(), 8)));
    size_t rest = 0;
    if (lower.starts_with("ftp://"))
        rest = 6;
    else if (lower.starts_with("http://"))
        rest = 7;
    else if (lower.starts_with("https://"))
        rest = 8;
    else
        return false;
    return path.size() > rest && path[rest] != '\n';
}

// Fetches the URL into file_path with retries; any final status but 200 is a failure. Errors carry
// code 1012 and the display form of the URL, except that a BaseCustomException from below passes
// through unchanged.
void download_file(const std::string& download_url, const std::string& file_path,
                   const std::optional<http::Checksum>& checksum, std::optional<unsigned long long> max_bytes) {
    ConfValue verify = get_from_conf_with_default_value("tarnixer", "verifySSL", true);
    http::Options options;
    // A setting of "True" or "False" arrives as a bool; any other text is handed on as a string.
    if (const bool* on = std::get_if<bool>(&verify))
        options.verify = *on;
    else
        options.verify = std::get<std::string>(verify);
    options.max_bytes = max_bytes ? *max_bytes : http::unknown_size_bound(0);
    const std::string shown = http::url_for_display(download_url);
    auto failed = [&shown](const std::string& text) {
        return BaseCustomException("1012", "download file error: " + shown + ": " + text);
    };
    // Stays null when there is nothing to compare with, and the download then goes ahead after a
    // warning. An empty value and an unknown type are told apart only for that warning; no
    // checksum at all gives none. The pointer refers to the caller's checksum, which outlives the
    // request.
    const http::Checksum* check = nullptr;
    if (checksum && checksum->known() && !checksum->value.empty())
        check = &*checksum;
    else if (checksum && checksum->value.empty())
        logger().warning("package taken unchecked, empty checksum of type " + py_repr(checksum->type) + ": " + shown);
    else if (checksum)
        logger().warning("package taken unchecked, unknown checksum type " + py_repr(checksum->type) + ": " + shown);
    long status = 0;
    try {
        status = http::kDownloadRetries.request(
            [&] { return http::get_to_file(download_url, file_path, options, {}, check).status; },
            [&shown](const std::string& again) { logger().warning("download of " + shown + " tried again: " + again); });
    } catch (const http::TransferError& e) {
        throw failed(e.what());
    } catch (const BaseCustomException&) {
        throw;
    } catch (const std::exception& e) {
        throw failed(e.what());
    }
    if (status != 200) throw failed("answered with status " + std::to_string(status));
}

// Works on the text alone: empty parts and "." go, ".." stays, and links are not resolved.
// "/a//./b/" becomes "/a/b".
std::string get_abs_path(std::string_view path) {
    std::string root;
    // Exactly two leading slashes are kept, since POSIX lets them have a meaning of their own;
    // three or more count as one.
    if (path.starts_with("/")) root = (path.starts_with("//") && !path.starts_with("///")) ? "//" : "/";
    std::string rel;
    for (auto& part : py_split(path, "/")) {
        if (part.empty() || part == ".") continue;
        if (!rel.empty()) rel += "/";
        rel += part;
    }
    if (!root.empty()) return root + rel;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) throw_errno();
    std::string cwd = buf;
    if (rel.empty()) return cwd;
    // The check avoids a double slash when the current directory is "/".
    return cwd.ends_with('/') ? cwd + rel : cwd + "/" + rel;
}

namespace {

// Copies one entry to a place on another file system: links as links, trees whole, mode and
// times kept. `dst` must not exist.
void copy_entry(const std::string& src, const std::string& dst);

// Sets the times through `fd` when there is one, otherwise by path. For a link the flag makes the
// call change the link itself and not its target.
void copy_times(int fd, const std::string& path, const struct stat& st, bool is_link) {
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    int rc = fd >= 0 ? ::futimens(fd, ts) : ::utimensat(AT_FDCWD, path.c_str(), ts, is_link ? AT_SYMLINK_NOFOLLOW : 0);
    if (rc != 0) throw_errno(path);
}

void copy_file(const std::string& src, const std::string& dst, const struct stat& st) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw_errno(src);
    // O_EXCL makes an existing file or link at `dst` an error, so nothing is overwritten or
    // followed.
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        int e = errno;
        ::close(in);
        throw OSError(e, dst);
    }
    // errno is passed in by value, so the two close calls cannot change the error that is
    // reported.
    auto fail = [&](int e, const std::string& where) {
        ::close(in);
        ::close(out);
        throw OSError(e, where);
    };
    std::string buf(1 << 20, '\0');
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, src);
        }
        if (n == 0) break;
        if (!write_all(out, std::string_view(buf.data(), static_cast<size_t>(n)))) fail(errno, dst);
    }
    // Needed although open was given the mode: the umask may have taken bits away there, and
    // writing can clear the set-user-ID and set-group-ID bits. The times follow the last write,
    // which would otherwise renew them.
    if (::fchmod(out, st.st_mode & 07777) != 0) fail(errno, dst);
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, ts) != 0) fail(errno, dst);
    ::close(in);
    // The result is checked because some file systems report a failed write only on close.
    if (::close(out) != 0) throw_errno(dst);
}

void copy_entry(const std::string& src, const std::string& dst) {
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) throw_errno(src);
    if (S_ISLNK(st.st_mode)) {
        // st_size is the length of the link's text; readlink adds no NUL, so the string is cut to
        // the count it returns.
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
        if (n < 0) throw_errno(src);
        target.resize(static_cast<size_t>(n));
        if (::symlink(target.c_str(), dst.c_str()) != 0) throw_errno(dst);
        copy_times(-1, dst, st, true);
    } else if (S_ISDIR(st.st_mode)) {
        // Made with owner access first, so that entries can be added even when the source
        // directory is read-only. The real mode comes after the entries, and the times last, since
        // each added entry changes the directory's modification time.
        if (::mkdir(dst.c_str(), 0700) != 0) throw_errno(dst);
        for (auto& n : fs::list_dir(src)) copy_entry(src + "/" + n, dst + "/" + n);
        if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) throw_errno(dst);
        copy_times(-1, dst, st, false);
    } else if (S_ISREG(st.st_mode)) {
        copy_file(src, dst, st);
    } else {
        // Device nodes, FIFOs and sockets are not copied across file systems.
        throw OSError(EINVAL, src);
    }
}

void remove_tree_of(const std::string& path) {
    struct stat st;
    // lstat keeps a link to a directory from being entered: the link itself is unlinked. Entries
    // go before their directory, as rmdir needs it empty.
    if (::lstat(path.c_str(), &st) != 0) throw_errno(path);
    if (S_ISDIR(st.st_mode)) {
        for (auto& n : fs::list_dir(path)) remove_tree_of(path + "/" + n);
        if (::rmdir(path.c_str()) != 0) throw_errno(path);
    } else if (::unlink(path.c_str()) != 0) {
        throw_errno(path);
    }
}

// Moves `src` to `dst` as a move command does: into `dst` when that is a directory.
void move_entry(const std::string& src, const std::string& dst) {
    std::string real_dst = dst;
    if (ospath::isdir(dst)) {
        real_dst = ospath::join(dst, ospath::basename(src));
        if (ospath::lexists(real_dst)) throw ValueError("Destination path '" + real_dst + "' already exists");
    }
    // On one file system the rename is the whole move. Only EXDEV, a target on another file
    // system, leads to the copy below.
    if (::rename(src.c_str(), real_dst.c_str()) == 0) return;
    if (errno != EXDEV) throw OSError(errno, src, real_dst);
    if (ospath::isdir(src) && !ospath::islink(src)) {
        std::string s = ospath::realpath(src), d = ospath::realpath(real_dst);
        // Copying a directory into its own subtree would keep meeting its own copies. The added
        // slash keeps "/a/bc" from passing as inside "/a/b".
        if (d == s || d.starts_with(s + "/"))
            throw ValueError("Cannot move a directory '" + src + "' into itself '" + real_dst + "'.");
    }
    // Holds only when `dst` itself names something that is not a directory, since an entry already
    // present inside a directory was refused above.
    if (ospath::lexists(real_dst) && !ospath::isdir(real_dst)) {
        // A file replaced across file systems: the copy goes in under a new name beside it
        // first, made exclusively (never through what someone put there).
        const std::string tmp = fs::name_beside(real_dst, "moving");
        try {
            copy_entry(src, tmp);
            if (::rename(tmp.c_str(), real_dst.c_str()) != 0) throw OSError(errno, real_dst);
        } catch (const OSError& e) {
            // The name taken by someone else: what is there is theirs.
            if (!(e.err == EEXIST && e.path == tmp)) fs::remove_tree(tmp);
            throw;
        } catch (...) {
            fs::remove_tree(tmp);
            throw;
        }
    } else {
        copy_entry(src, real_dst);
    }
    // Reached only after the copy is complete, so a failed copy leaves the source in place.
    remove_tree_of(src);
}

}  // namespace

// Moves every entry of old_path into new_path and leaves old_path itself in place. The first
// failure ends the loop with code 1002; entries moved before it stay moved.
void remove_file(const std::string& old_path, const std::string& new_path) {
    for (auto& name : fs::list_dir(old_path)) {
        try {
            move_entry(ospath::join(old_path, name), ospath::join(new_path, name));
        } catch (const std::exception& err) {
            throw BaseCustomException("1002", std::string("文件操作异常, ") + err.what());
        }
    }
}

// ---- kABI result files of ksymcheck ----

std::string kabi_result_dir() { return settings::system_path("/usr/share/orvane-tarnixer/output/"); }

// Index 3 gives "3_module_compare.txt" in the result directory.
std::string kabi_module_result_file(int index) { return kabi_result_dir() + std::to_string(index) + "_module_compare.txt"; }

std::string kabi_sys_result_file() { return kabi_result_dir() + "sys_comapre.txt"; }

namespace {
}  // namespace

// Turns the "key: value" lines of a result file into one record. Keys are matched as the file
// spells them, "compare_restult" included, and lines with other keys are passed over. The counts
// are those of the two lists, and compat_data holds the "not_com" entries first, then the
// "out_inline" ones.
Json parse_compat_kabi_data(const std::string& path) {
    Json result = 0;
    Json not_com_data = Json::array();
    Json uncontroll_data = Json::array();
    std::string text = universal_newlines(decode_utf8_strict(read_file(path)));
    for (auto& raw : py_split(text, "\n")) {
        std::string line = py_strip(raw);
        // The first ": " divides the line, so a value may contain another one. "not_com: foo"
        // gives an entry with name foo and type "2".
        size_t sep = line.find(": ");
        if (line.empty() || sep == std::string::npos) continue;
        std::string key = line.substr(0, sep);
        std::string value = line.substr(sep + 2);
        if (key == "compare_restult") {
            // Kept as the file's text, which is why the comparisons below use "0" and "1" as
            // strings. The last such line wins.
            result = value;
        } else if (key == "not_com") {
            not_com_data.push_back(Json{{"name", value}, {"type", "2"}});
        } else if (key == "out_inline") {
            uncontroll_data.push_back(Json{{"name", value}, {"type", "1"}});
        }
    }
    std::string desc;
    if (result == "0")
        desc = "KABI兼容";
    else if (result == "1")
        desc = "存在不在管控范围内的符号无法判断";
    else if (result == "2")
        desc = "KABI不兼容";
    else if (result == "-1" && uncontroll_data.empty())
        desc = "符号都不兼容, 请检查";
    else
        desc = "符号都不在管控范围内, 请检查";
    Json record = Json::object();
    record["result"] = result;
    record["not_com_count"] = not_com_data.size();
    record["uncontroll_count"] = uncontroll_data.size();
    record["desc"] = desc;
    Json compat = not_com_data;
    for (auto& item : uncontroll_data) compat.push_back(item);
    record["compat_data"] = compat;
    return record;
}

// ---- Day key of the local web service ----

namespace {
// Shared by the service and its client; the constant can be changed for both at once through
// the setting AUTH_KEY_CONSTANT.
constexpr char kAuthSeparator1 = '|';
constexpr const char* kAuthWord = "webconsole";
constexpr char kAuthSeparator2 = '#';
constexpr const char* kAuthConstant = "Ov7rQx2mK9pT";
}  // namespace

std::string calc_auth_key() { return calc_auth_key(static_cast<long long>(std::time(nullptr))); }

// True when the setting is empty or repeats the built-in constant.
bool auth_key_constant_is_default() {
    const std::string given = settings::value("AUTH_KEY_CONSTANT", "");
    return given.empty() || given == kAuthConstant;
}

// The key is the SHA-256, in hex, of the local date, '|', the word, '#' and the constant. It
// changes at local midnight, so the service and its client agree only while their local dates and
// their constants match.
std::string calc_auth_key(long long now) {
    std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::string material = std::string(date) + kAuthSeparator1 + kAuthWord + kAuthSeparator2 +
                           settings::value("AUTH_KEY_CONSTANT", kAuthConstant);
    Hasher hasher("sha256");
    hasher.update(material);
    // Wipes the joined text once it is hashed; unlike a plain memset, this call is not optimised
    // away.
    OPENSSL_cleanse(material.data(), material.size());
    return hasher.hex_digest();
}

bool auth_key_equal(std::string_view given, std::string_view expected) {
    // The content is compared in full whatever the lengths; only the length itself can show.
    std::string padded(expected.size(), '\0');
    // Copies at most the expected length. A shorter key is filled up with zero bytes and a longer
    // one is cut, so the comparison reads the same number of bytes each time.
    for (size_t i = 0; i < padded.size() && i < given.size(); ++i) padded[i] = given[i];
    bool same = CRYPTO_memcmp(padded.data(), expected.data(), expected.size()) == 0;
    // The length test is still needed: "abcde" against "abcd" is cut to an equal "abcd" above and
    // is refused only here.
    return same && given.size() == expected.size();
}

}  // namespace tool
