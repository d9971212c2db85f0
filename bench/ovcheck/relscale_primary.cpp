/*
 * Turns a Debian package index and the file lists of installed packages into one SQL script that
 * fills the primary tables. Control starts in write_primary: it parses the index into field maps,
 * chooses which packages to keep, translates their relations into RPM-style dependencies, then
 * prints table after table through one Writer. A package's place in the chosen vector, plus one,
 * is its pkgKey in the tables, so that vector must keep its order once rows are being written.
 * Packages hold pointers into the parsed index and the file lists, and both must stay in place
 * until the last row is out.
 */
#include "relscale_primary.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "ovdata/database.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/fs/dirs.hpp"

namespace relscale {

namespace {

// What createrepo_c adds after the tables; `sqlite3 .dump` writes the trigger, then the indexes.
const char* const tail_lines[] = {
    "CREATE TRIGGER removals AFTER DELETE ON packages  BEGIN    DELETE FROM files WHERE pkgKey = old.pkgKey;    "
    "DELETE FROM requires WHERE pkgKey = old.pkgKey;    DELETE FROM provides WHERE pkgKey = old.pkgKey;    "
    "DELETE FROM conflicts WHERE pkgKey = old.pkgKey;    DELETE FROM obsoletes WHERE pkgKey = old.pkgKey;    "
    "DELETE FROM suggests WHERE pkgKey = old.pkgKey;    DELETE FROM enhances WHERE pkgKey = old.pkgKey;    "
    "DELETE FROM recommends WHERE pkgKey = old.pkgKey;    DELETE FROM supplements WHERE pkgKey = old.pkgKey;  END;",
    "CREATE INDEX packagename ON packages (name);",
    "CREATE INDEX packageId ON packages (pkgId);",
    "CREATE INDEX filenames ON files (name);",
    "CREATE INDEX pkgfiles ON files (pkgKey);",
    "CREATE INDEX pkgrequires on requires (pkgKey);",
    "CREATE INDEX requiresname ON requires (name);",
    "CREATE INDEX pkgprovides on provides (pkgKey);",
    "CREATE INDEX providesname ON provides (name);",
    "CREATE INDEX pkgconflicts on conflicts (pkgKey);",
    "CREATE INDEX pkgobsoletes on obsoletes (pkgKey);",
    "CREATE INDEX pkgsuggests on suggests (pkgKey);",
    "CREATE INDEX pkgenhances on enhances (pkgKey);",
    "CREATE INDEX pkgrecommends on recommends (pkgKey);",
    "CREATE INDEX pkgsupplements on supplements (pkgKey);",
};

// The mean file count of a package of the target release.
constexpr size_t mean_files = 115;

using Fields = std::unordered_map<std::string, std::string>;

// One row of a relation table. An empty optional is written as NULL, so a dependency without a
// version has four NULLs. For alternatives the name holds the whole rich expression and the
// optionals stay empty. Only the requires table writes pre.
struct Dep {
    std::string name;
    std::optional<std::string> flags, epoch, version, release;
    bool pre = false;
};

// Leaves flags, epoch, version and release empty; used for provides that are bare names, such as
// shared objects and paths.
Dep unversioned(std::string name) {
    Dep d;
    d.name = std::move(name);
    return d;
}

// A missing epoch becomes "0", but a missing release stays empty: dependency rows write it as
// NULL, while the packages row replaces it with "0".
struct Evr {
    std::string epoch, version;
    std::optional<std::string> release;
};

// Splits at the first colon and then at the last dash of what remains, since a version may itself
// contain dashes. "1:2.3-4-5" gives epoch "1", version "2.3-4" and release "5"; "2.3" gives epoch
// "0", version "2.3" and no release.
Evr split_evr(const std::string& v) {
    Evr e{"0", v, std::nullopt};
    if (auto colon = v.find(':'); colon != std::string::npos) {
        e.epoch = v.substr(0, colon);
        e.version = v.substr(colon + 1);
    }
    if (auto dash = e.version.rfind('-'); dash != std::string::npos) {
        e.release = e.version.substr(dash + 1);
        e.version = e.version.substr(0, dash);
    }
    return e;
}

// Debian's relations as RPM's flags ("<" and ">" are Debian's old spellings of "<=" and ">=").
std::optional<std::string> flag_of(const std::string& op) {
    static const std::map<std::string, std::string> flags = {{">=", "GE"}, {"<=", "LE"}, {"=", "EQ"}, {">>", "GT"},
                                                             {"<<", "LT"}, {">", "GE"},  {"<", "LE"}};
    // An unknown operator, the empty one included, gives nullopt; parse_one then keeps the name
    // and leaves the version out.
    auto it = flags.find(op);
    return it == flags.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Reverses flag_of for text inside rich dependencies. Whatever is not one of the four named flags
// falls through to "<", which is right only because flag_of can return nothing else but "LT".
const char* rpm_op(const std::string& flag) {
    return flag == "GE" ? ">=" : flag == "LE" ? "<=" : flag == "EQ" ? "=" : flag == "GT" ? ">" : "<";
}

// "name:any (>= 1.0)" as one dependency.
Dep parse_one(const std::string& text) {
    // For "libc6:any (>= 1:2.36-9)" rel becomes ">= 1:2.36-9" and t becomes "libc6:any", then
    // "libc6"; the result has flag "GE", epoch "1", version "2.36" and release "9".
    Dep d;
    std::string t = tool::py_strip(text);
    std::string rel;
    // Takes the text between the parentheses; if the closing one is absent, the rest of the string
    // counts as the relation.
    if (auto paren = t.find('('); paren != std::string::npos) {
        rel = tool::py_strip(t.substr(
            paren + 1, t.find(')', paren) == std::string::npos ? std::string::npos : t.find(')', paren) - paren - 1));
        // The relation must be cut off before the search for a colon below. Otherwise the epoch's
        // colon in "foo (>= 1:2.0)" would be taken for an architecture qualifier and the name
        // would end up as "foo (>= 1".
        t = tool::py_strip(t.substr(0, paren));
    }
    if (auto colon = t.find(':'); colon != std::string::npos) t = t.substr(0, colon);
    d.name = t;
    if (!rel.empty()) {
        size_t i = 0;
        while (i < rel.size() && std::string("<>=").find(rel[i]) != std::string::npos) ++i;
        // flags, epoch and version are set together here or not at all. parse_field relies on that
        // when it dereferences epoch and version after testing flags alone.
        if (auto f = flag_of(rel.substr(0, i))) {
            Evr e = split_evr(tool::py_strip(rel.substr(i)));
            d.flags = f;
            d.epoch = e.epoch;
            d.version = e.version;
            d.release = e.release;
        }
    }
    return d;
}

// A relation field; alternatives become one rich dependency, as RPM writes "(a >= 1 or b)".
std::vector<Dep> parse_field(const std::string& field, bool pre = false) {
    std::vector<Dep> out;
    if (field.empty()) return out;
    for (const auto& item : tool::py_split(field, ",")) {
        auto alts = tool::py_split(item, "|");
        if (alts.size() == 1) {
            Dep d = parse_one(alts[0]);
            d.pre = pre;
            // A trailing comma or a blank item yields an empty name, which must not become a row.
            if (!d.name.empty()) out.push_back(std::move(d));
            continue;
        }
        // Builds the expression from left to right, leaving out a zero epoch and an absent
        // release: "a (>= 1:2-3) | b (<< 4)" becomes "(a >= 1:2-3 or b < 4)".
        std::string rich = "(";
        for (size_t i = 0; i < alts.size(); ++i) {
            Dep a = parse_one(alts[i]);
            if (i) rich += " or ";
            rich += a.name;
            if (a.flags)
                rich += std::string(" ") + rpm_op(*a.flags) + " " + (*a.epoch == "0" ? "" : *a.epoch + ":") +
                        *a.version + (a.release ? "-" + *a.release : "");
        }
        // The versions are already inside the name, so this dependency's own flags and version
        // stay empty and are written as NULL.
        Dep d;
        d.name = rich + ")";
        d.pre = pre;
        out.push_back(std::move(d));
    }
    return out;
}

// The shared object a Debian library package is named after: libssl3 -> libssl.so.3,
// libfoo-2.0-0 -> libfoo-2.0.so.0, libc6 -> libc.so.6.
std::optional<std::string> soname_of(const std::string& name, const std::string& section) {
    // Accepts the plain section "libs" and one with an area in front, such as "contrib/libs".
    // Other packages whose names start with "lib" get no shared object.
    if (!name.starts_with("lib") || (section != "libs" && !section.ends_with("/libs"))) return std::nullopt;
    size_t end = name.size();
    // i walks back over the trailing digits and stops at 3, so the "lib" prefix is never consumed.
    // For "libssl3" it stops at 6, leaving base "libssl" and number "3".
    size_t i = end;
    while (i > 3 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
    // No trailing digits, or nothing but digits after "lib" as in "lib32", means there is no
    // library name to derive.
    if (i == end || i <= 3) return std::nullopt;
    std::string base = name.substr(0, i);
    if (base.ends_with("-"))
        base.pop_back();
    else if (base.ends_with("."))
        return std::nullopt;  // a version in the name: no rule to follow
    else if (std::isdigit(static_cast<unsigned char>(base.back())))
        return std::nullopt;
    // Catches names like "lib-1", where dropping the dash leaves only "lib".
    if (base.size() <= 3) return std::nullopt;
    return base + ".so." + name.substr(i);
}

// Paths that RPM packages of shells provide explicitly (Fedora's bash provides /bin/sh).
const std::map<std::string, std::vector<std::string>> path_provides = {
    {"bash", {"/bin/bash", "/usr/bin/bash"}},
    {"dash", {"/bin/sh", "/usr/bin/sh", "/bin/dash"}},
};

// write_primary points into a vector of these, so that vector must not grow or be reordered after
// the pointers are taken.
struct FileList {
    std::string owner;                                  // the installed package it came from
    std::vector<std::pair<std::string, bool>> entries;  // path, is a directory on this host
};

// Reads each package's .list file into memory and asks this host whether each path is a directory,
// so the result depends on the machine as well as on the lists.
std::vector<FileList> installed_lists(const std::string& info_dir) {
    std::vector<std::string> names;
    for (auto& n : tool::fs::list_dir(info_dir))
        if (n.ends_with(".list")) names.push_back(n);
    // Packages without a list of their own pick one by position, so the order must not depend on
    // how the directory happens to be read.
    std::sort(names.begin(), names.end());
    std::vector<FileList> lists;
    for (const auto& n : names) {
        FileList l;
        // Drops the five characters of ".list", then an architecture suffix: "libc6:amd64.list"
        // belongs to "libc6", the form in which the index names the package.
        l.owner = n.substr(0, n.size() - 5);
        if (auto colon = l.owner.find(':'); colon != std::string::npos) l.owner = l.owner.substr(0, colon);
        for (auto& line : tool::py_splitlines(tool::read_file(tool::ospath::join(info_dir, n)))) {
            // "/." is the root entry that dpkg puts in its lists. Paths that are not valid UTF-8
            // are left out of the text script.
            if (line.empty() || line == "/." || !tool::is_valid_utf8(line)) continue;
            struct stat st {};
            // lstat does not follow links, so a symlink to a directory counts as a file, and so
            // does a path that no longer exists.
            bool dir = ::lstat(line.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            l.entries.emplace_back(line, dir);
        }
        // Empty lists are dropped, so whichever list is recycled has at least one path.
        if (!l.entries.empty()) lists.push_back(std::move(l));
    }
    // Callers divide by the number of lists and take a hash modulo it, so the result must never be
    // empty.
    if (lists.empty()) throw std::runtime_error("no file lists of installed packages in " + info_dir);
    return lists;
}

// The cap on a recycled list that makes the lists' mean length `mean_files`.
size_t cap_for_mean(const std::vector<FileList>& lists) {
    // Binary search for the smallest cap whose mean, rounded down, reaches mean_files. It works
    // because raising the cap never lowers the mean. With lists of 50 and 300 paths the answer is
    // 180, since (50 + 180) / 2 = 115. If even the uncapped mean is too small, the search ends at
    // the longest length and nothing is cut.
    size_t lo = 1, hi = 1;
    for (const auto& l : lists) hi = std::max(hi, l.entries.size());
    while (lo < hi) {
        size_t mid = (lo + hi) / 2, total = 0;
        for (const auto& l : lists) total += std::min(l.entries.size(), mid);
        if (total / lists.size() >= mean_files)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Mixes each byte in by xor and multiply, with unsigned wraparound. The value depends on the bytes
// alone, so a package picks the same list in each run, which std::hash does not promise. The
// unsigned char loop variable keeps bytes above 127 from being sign-extended.
std::uint64_t fnv(const std::string& s) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

// Owns the output stream and counts what goes through it, newlines included, so the script's size
// is known without a stat of the file.
class Writer {
public:
    explicit Writer(const std::string& path) : f_(std::fopen(path.c_str(), "w")) {
        if (!f_) throw std::runtime_error("cannot write " + path);
        // A 4 MiB buffer, as the script is written one short row at a time. setvbuf has to come
        // before any other operation on the stream.
        std::setvbuf(f_, nullptr, _IOFBF, 1 << 22);
    }
    // Releases the stream when an exception leaves write_primary early. After a successful close()
    // the pointer is null and there is nothing left to do.
    ~Writer() {
        if (f_) std::fclose(f_);
    }
    void line(const std::string& s) {
        std::fwrite(s.data(), 1, s.size(), f_);
        std::fputc('\n', f_);
        bytes += s.size() + 1;
    }
    void close() {
        if (std::fclose(f_) != 0) throw std::runtime_error("write failed");
        f_ = nullptr;
    }
    size_t bytes = 0;

private:
    FILE* f_;
};

// Values as .dump writes them.
struct Row {
    // Collects one INSERT statement through chained calls. Values are positional, so the order of
    // the calls must match the table's column order, and done() adds the closing parenthesis.
    std::string s;
    explicit Row(const char* table) : s(std::string("INSERT INTO ") + table + " VALUES(") {}
    // Doubles single quotes, the only escape an SQL string literal needs: O'Neil becomes
    // 'O''Neil'.
    Row& text(const std::string& v) {
        sep();
        s += '\'';
        for (char c : v) {
            if (c == '\'') s += '\'';
            s += c;
        }
        s += '\'';
        return *this;
    }
    // Writes NULL for an empty optional. With this overload beside the other, a bare string
    // literal would convert equally well to both and the call would be ambiguous, hence the
    // std::string(...) around literals at the call sites.
    Row& text(const std::optional<std::string>& v) { return v ? text(*v) : null(); }
    Row& num(long long v) {
        sep();
        s += std::to_string(v);
        return *this;
    }
    Row& null() {
        sep();
        s += "NULL";
        return *this;
    }
    std::string done() { return s + ");"; }
    // Must run before each value, NULL included, or the columns would run together; the first call
    // only clears the flag.
    void sep() {
        if (!first) s += ',';
        first = false;
    }
    bool first = true;
};

// A missing field and one that is not a number both count as 0, so a sparse stanza still gives a
// full row.
long long whole(const Fields& f, const char* key) {
    auto it = f.find(key);
    if (it == f.end()) return 0;
    return tool::py_int(it->second).value_or(0);
}

// An absent field reads as an empty string; parse_field turns that into no dependencies.
std::string field(const Fields& f, const char* key) {
    auto it = f.find(key);
    return it == f.end() ? "" : it->second;
}

std::vector<Fields> read_index(const std::string& index) {
    if (!tool::ospath::isfile(index))
        throw std::runtime_error("needs Debian 12's package index " + index +
                                 " (on Debian 12: apt-get update) and lz4cat (apt-get install lz4)");
    // The decompressed index is held in memory as a whole, next to the maps parsed from it.
    auto r = tool::run_process({"lz4cat", index});
    if (r.status != 0) throw std::runtime_error("lz4cat " + index + " failed (apt-get install lz4): " + r.err);
    std::vector<Fields> out;
    Fields cur;
    std::string last;
    for (auto& line : tool::py_splitlines(r.out)) {
        if (line.empty()) {
            // A blank line ends a stanza. The test for an empty map makes several blank lines in a
            // row harmless.
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
            continue;
        }
        // An indented line continues the field read last. It loses one leading blank and is joined
        // with a newline, which is why a Description's first line can later be split off as the
        // summary.
        if (line[0] == ' ' || line[0] == '\t') {
            if (!last.empty()) cur[last] += "\n" + line.substr(1);
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Only the first colon separates key from value, so "Version: 1:2.3-4" keeps its epoch.
        last = line.substr(0, colon);
        cur[last] = tool::py_strip(line.substr(colon + 1));
    }
    // The last stanza may end at the end of the input without a blank line after it.
    if (!cur.empty()) out.push_back(std::move(cur));
    // With at least one package here, choose returns at least one index, and write_primary can use
    // pkgs.front().
    if (out.empty()) throw std::runtime_error("no packages in " + index);
    return out;
}

// Which packages a release of `count` packages holds: the base system (priorities required,
// important, standard) with everything it depends on, then packages spread evenly over the
// index. In index order.
std::vector<size_t> choose(const std::vector<Fields>& all, size_t count) {
    if (count == 0 || count >= all.size()) {
        std::vector<size_t> every(all.size());
        for (size_t i = 0; i < all.size(); ++i) every[i] = i;
        return every;
    }
    // emplace keeps the first entry for a name. Real package names go in before the Provides, so a
    // virtual name never displaces a real package, and among several providers the earliest in the
    // index wins.
    std::unordered_map<std::string, size_t> by_name;
    for (size_t i = 0; i < all.size(); ++i) by_name.emplace(field(all[i], "Package"), i);
    for (size_t i = 0; i < all.size(); ++i)
        for (const auto& d : parse_field(field(all[i], "Provides"))) by_name.emplace(d.name, i);
    std::vector<bool> in(all.size(), false);
    std::vector<size_t> todo;
    for (size_t i = 0; i < all.size(); ++i) {
        std::string p = field(all[i], "Priority");
        if (p == "required" || p == "important" || p == "standard") todo.push_back(i);
    }
    size_t taken = 0;
    // A stack of packages still to be taken, followed depth first. It stops once count is reached,
    // so with a small count the dependencies may be only partly included.
    while (!todo.empty() && taken < count) {
        size_t i = todo.back();
        todo.pop_back();
        // A package can be pushed by several dependents before it is taken; counting it twice
        // would leave the release short.
        if (in[i]) continue;
        in[i] = true;
        ++taken;
        for (const char* k : {"Depends", "Pre-Depends"})
            for (const auto& item : tool::py_split(field(all[i], k), ",")) {
                // Only the first alternative is followed: "a | b" pulls in a. Names that neither a
                // package nor a Provides supplies are skipped.
                auto it = by_name.find(parse_one(tool::py_split(item, "|")[0]).name);
                if (it != by_name.end() && !in[it->second]) todo.push_back(it->second);
            }
    }
    const size_t want = count - taken;
    for (size_t j = 0; j < want; ++j) {
        // Spreads the picks evenly: with 10 packages and want = 4, j gives 0, 2, 5 and 7. When
        // want is 0 the loop does not run, so there is no division by zero.
        size_t i = static_cast<size_t>(static_cast<unsigned long long>(j) * all.size() / want);
        if (!in[i]) {
            in[i] = true;
            ++taken;
        }
    }
    // Picks that landed on packages already taken left the total short; this fills the gap from
    // the start of the index.
    for (size_t i = 0; i < all.size() && taken < count; ++i)
        if (!in[i]) {
            in[i] = true;
            ++taken;
        }
    // Reading the flags from front to back restores index order, whatever order the packages were
    // taken in.
    std::vector<size_t> out;
    for (size_t i = 0; i < all.size(); ++i)
        if (in[i]) out.push_back(i);
    return out;
}

// f and files are borrowed from the vectors in write_primary. file_count may be smaller than the
// list's length, so loops over the files must use it rather than the size of entries.
struct Package {
    const Fields* f;
    std::string name, arch;
    Evr evr;
    std::optional<std::string> soname;
    const FileList* files;
    size_t file_count;
    std::vector<Dep> requires_, provides, conflicts, obsoletes, suggests, enhances, recommends;
};

// One writer for the relation tables; the member pointer selects which vector to print. It adds to
// count instead of setting it, so several tables can share one total, as the smaller ones do with
// counts.others.
void write_deps(Writer& w, const char* table, const std::vector<Package>& pkgs, std::vector<Dep> Package::*member,
                bool with_pre, size_t& count) {
    for (size_t k = 0; k < pkgs.size(); ++k)
        for (const auto& d : pkgs[k].*member) {
            Row r(table);
            // The key is the position plus one, the same number the packages and files tables use;
            // rows join only while all of them number pkgs alike.
            r.text(d.name).text(d.flags).text(d.epoch).text(d.version).text(d.release).num(static_cast<long long>(k +
                                                                                                                  1));
            if (with_pre) r.text(std::string(d.pre ? "TRUE" : "FALSE"));
            w.line(r.done());
            ++count;
        }
}

}  // namespace

PrimaryCounts write_primary(size_t packages, const std::string& out, const std::string& index,
                            const std::string& info_dir) {
    std::vector<Fields> all = read_index(index);
    std::vector<FileList> lists = installed_lists(info_dir);
    const size_t cap = cap_for_mean(lists);
    // A package installed for two architectures has two lists with the same owner; emplace keeps
    // the first in sorted order.
    std::unordered_map<std::string, const FileList*> own;
    for (const auto& l : lists) own.emplace(l.owner, &l);

    PrimaryCounts counts;
    counts.index_packages = all.size();
    std::vector<Package> pkgs;
    for (size_t i : choose(all, packages)) {
        const Fields& f = all[i];
        Package p;
        p.f = &f;
        p.name = field(f, "Package");
        std::string arch = field(f, "Architecture");
        p.arch = arch == "all" ? "noarch" : arch == "amd64" ? "x86_64" : arch;
        p.evr = split_evr(field(f, "Version"));
        // Limited to x86_64 because the provide made from it below carries the "()(64bit)" mark.
        p.soname = p.arch == "x86_64" ? soname_of(p.name, field(f, "Section")) : std::nullopt;
        // An installed package gets its own list in full. Any other borrows one chosen by the hash
        // of its name and cut at the cap.
        if (auto it = own.find(p.name); it != own.end()) {
            p.files = it->second;
            p.file_count = it->second->entries.size();
        } else {
            p.files = &lists[fnv(p.name) % lists.size()];
            p.file_count = std::min(cap, p.files->entries.size());
        }
        // Pre-Depends come first and are marked pre, then the plain Depends follow in the same
        // vector, so both land in the requires table.
        p.requires_ = parse_field(field(f, "Pre-Depends"), true);
        for (auto& d : parse_field(field(f, "Depends"))) p.requires_.push_back(std::move(d));
        // RPM's own provides of a package: its name, and its name with the architecture.
        Dep self{p.name, "EQ", p.evr.epoch, p.evr.version, p.evr.release, false};
        p.provides.push_back(self);
        if (p.arch == "x86_64") {
            self.name = p.name + "(x86-64)";
            p.provides.push_back(self);
        }
        // For libssl3 this gives "libssl.so.3()(64bit)", the form in which RPM names a 64-bit
        // shared object.
        if (p.soname) p.provides.push_back(unversioned(*p.soname + "()(64bit)"));
        if (auto it = path_provides.find(p.name); it != path_provides.end())
            for (const auto& path : it->second) p.provides.push_back(unversioned(path));
        for (auto& d : parse_field(field(f, "Provides"))) p.provides.push_back(std::move(d));
        p.conflicts = parse_field(field(f, "Conflicts"));
        // RPM has no separate relation for Breaks, so it shares the conflicts table.
        for (auto& d : parse_field(field(f, "Breaks"))) p.conflicts.push_back(std::move(d));
        p.obsoletes = parse_field(field(f, "Replaces"));
        p.suggests = parse_field(field(f, "Suggests"));
        p.enhances = parse_field(field(f, "Enhances"));
        p.recommends = parse_field(field(f, "Recommends"));
        if (p.soname) counts.sonames.emplace_back(*p.soname, tool::ospath::basename(field(f, "Filename")));
        pkgs.push_back(std::move(p));
    }

    // The output is opened only after both inputs have been read and parsed, so a missing index or
    // list directory does not truncate an existing file.
    Writer w(out);
    w.line("PRAGMA foreign_keys=OFF;");
    w.line("BEGIN TRANSACTION;");
    const auto& tables = ovdata::primary_tables();
    // Looks up the CREATE statement by table name and throws if there is none. Each call has to
    // come before the first row of its table.
    auto create = [&](const std::string& name) {
        for (const auto& [n, sql] : tables)
            if (n == name) return w.line(sql + ";");
        throw std::runtime_error("no primary table " + name);
    };
    create("db_info");
    w.line(Row("db_info").num(10).text(field(*pkgs.front().f, "SHA256")).done());
    create("packages");
    for (size_t k = 0; k < pkgs.size(); ++k) {
        const Package& p = pkgs[k];
        const Fields& f = *p.f;
        std::string summary = tool::py_split(field(f, "Description"), "\n")[0];
        // Source may carry a version, as in "glibc (2.36-9)"; the first word is the name. Without
        // the field, the source is named like the package.
        std::string source = tool::py_split(field(f, "Source").empty() ? p.name : field(f, "Source"))[0];
        std::string evr_text = p.evr.version + "-" + p.evr.release.value_or("0");
        // Debian gives Installed-Size in KiB, so 10 becomes 10240 bytes.
        long long installed = whole(f, "Installed-Size") * 1024;
        // The key also offsets the two time columns below, which start from constants and not from
        // the clock, so that a second run gives the same bytes.
        long long key = static_cast<long long>(k + 1);
        Row r("packages");
        // The first line of the description is written twice, once as the summary and once as the
        // description.
        r.num(key)
            .text(field(f, "SHA256"))
            .text(p.name)
            .text(p.arch)
            .text(p.evr.version)
            .text(p.evr.epoch)
            .text(p.evr.release.value_or("0"))
            .text(summary)
            .text(summary);
        field(f, "Homepage").empty() ? r.null() : r.text(field(f, "Homepage"));
        // clang-format off
        r.num(1700000000 + key).num(1690000000 + key).text(std::string("Unspecified")).text(std::string("Debian"))
            .text(field(f, "Section")).text(std::string("buildd.debian.org")).text(source + "-" + evr_text + ".src.rpm")
            .num(4504).num(4504 + 64 * static_cast<long long>(p.file_count + p.provides.size() + p.requires_.size()))
            .text(field(f, "Maintainer")).num(whole(f, "Size")).num(installed).num(installed + 1024)
            .text(field(f, "Filename")).null().text(std::string("sha256"));
        // clang-format on
        w.line(r.done());
    }
    counts.packages = pkgs.size();
    create("files");
    for (size_t k = 0; k < pkgs.size(); ++k) {
        const Package& p = pkgs[k];
        const bool recycled = p.files->owner != p.name;
        for (size_t j = 0; j < p.file_count; ++j) {
            const auto& [path, dir] = p.files->entries[j];
            std::string name = recycled && p.files->owner.size() >= 3 ? tool::py_replace(path, p.files->owner, p.name)
                                                                      : path;
            w.line(Row("files")
                       .text(name)
                       .text(std::string(dir ? "dir" : "file"))
                       .num(static_cast<long long>(k + 1))
                       .done());
            ++counts.files;
        }
        // Adds the file behind the shared-object provide, on top of file_count and outside the
        // cap.
        if (p.soname) {
            w.line(Row("files")
                       .text("/usr/lib/x86_64-linux-gnu/" + *p.soname)
                       .text(std::string("file"))
                       .num(static_cast<long long>(k + 1))
                       .done());
            ++counts.files;
        }
    }
    create("requires");
    write_deps(w, "requires", pkgs, &Package::requires_, true, counts.requires_);
    create("provides");
    write_deps(w, "provides", pkgs, &Package::provides, false, counts.provides);
    create("conflicts");
    write_deps(w, "conflicts", pkgs, &Package::conflicts, false, counts.others);
    create("obsoletes");
    write_deps(w, "obsoletes", pkgs, &Package::obsoletes, false, counts.others);
    create("suggests");
    write_deps(w, "suggests", pkgs, &Package::suggests, false, counts.others);
    create("enhances");
    write_deps(w, "enhances", pkgs, &Package::enhances, false, counts.others);
    create("recommends");
    write_deps(w, "recommends", pkgs, &Package::recommends, false, counts.others);
    // No rows follow, but the table must exist: the trigger and an index in tail_lines refer to
    // it.
    create("supplements");
    // Goes after all rows, so SQLite builds each index once from the full table instead of
    // updating it at every INSERT.
    for (const char* line : tail_lines) w.line(line);
    w.line("COMMIT;");
    counts.bytes = w.bytes;
    w.close();
    return counts;
}

}  // namespace relscale
