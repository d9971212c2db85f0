#include "ovdata/sheetrows.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "ovdata/config.hpp"
#include "tool/base/bigroom.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyitem.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

namespace ovdata {

using tool::Json;

namespace {

// ---- Header values --------------------------------------------------------------------------

const Json& at(const HdrView& header, const std::string& key) {
    const Json* v = header.find(key);
    if (!v) throw tool::KeyError(key);
    return *v;
}

const Json* find(const HdrView& header, const std::string& key) { return header.find(key); }

const Json& element(const Json& list, size_t index, const std::string& key) {
    if (!list.is_array()) throw tool::TypeError("'" + key + "' is not a list");
    if (index >= list.size())
        throw tool::IndexError("'" + key + "' has no entry " + std::to_string(index) + " (it has " +
                               std::to_string(list.size()) + ")");
    return list[index];
}

int64_t as_int(const Json& v, const std::string& key) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<int64_t>();
    throw tool::TypeError("'" + key + "' holds a value that is not an integer");
}

/// A value of the header looked up once for a loop over entries; absent, it raises KeyError
/// where the loop first needs it, as a lookup in the loop would.
struct Looked {
    const Json* value;
    const char* key;
    Looked(const HdrView& header, const char* k) : value(find(header, k)), key(k) {}
    const Json& get() const {
        if (!value) throw tool::KeyError(key);
        return *value;
    }
};

/// A per-file integer tag: the list's entry, or the single integer a one-file package has.
int64_t per_file(const Looked& tag, size_t index) {
    const Json& v = tag.get();
    if (v.is_array()) return as_int(element(v, index, tag.key), tag.key);
    return as_int(v, tag.key);
}

// ---- Texts that may be bytes -------------------------------------------------------------------

/// TypeError unless the value is a text or binary.
void need_text(const Json& v, const std::string& what) {
    if (!v.is_string() && !v.is_binary()) throw tool::TypeError(what + " is not a text");
}

/// The bytes of a text or binary value.
std::string bytes_of(const Json& v, const std::string& what) {
    need_text(v, what);
    if (v.is_string()) return v.get<std::string>();
    return std::string(v.get_binary().begin(), v.get_binary().end());
}

/// The reader's rule: valid UTF-8 is a text, anything else stays bytes.
Json text_value(const std::string& bytes) {
    if (tool::is_valid_utf8(bytes)) return Json(bytes);
    return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::string text_form(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return tool::py_bool(v.get<bool>());
        case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
        case Json::value_t::number_float: return tool::py_float_repr(v.get<double>());
        case Json::value_t::string:
        case Json::value_t::binary: return bytes_of(v, "value");
        default: return tool::json_dumps(v);
    }
}

// ---- Flags ------------------------------------------------------------------------------------

int64_t check_flags(const Json* v, const std::string& key, size_t index) {
    if (!v || !tool::py_truth(*v)) return 0;
    if (v->is_array()) return as_int(element(*v, index, key), key);
    if (v->is_string()) return parse_py_int(v->get<std::string>());
    return as_int(*v, key);
}

Json get_flags(const Json* v, const std::string& key, size_t index) {
    const int64_t low = check_flags(v, key, index) & 15;
    switch (low) {
        case 0: return nullptr;
        case 2: return "LT";
        case 4: return "GT";
        case 8: return "EQ";
        case 10: return "LE";
        case 12: return "GE";
        default: throw tool::KeyError(std::to_string(low));
    }
}

// ---- Dependencies -------------------------------------------------------------------------------

struct DepKeys {
    const char* name;
    const char* flags;
    const char* version;
    bool with_pre;
    const char* flags_by_number = nullptr;  // where the reader keeps the flags when its table has no name
};

Rows dependency_rows(const HdrView& header, const DepKeys& keys) {
    Rows rows;
    const Json* names = find(header, keys.name);
    if (!names || !tool::py_truth(*names)) return rows;
    if (!names->is_array()) throw tool::TypeError(std::string("'") + keys.name + "' is not a list");
    std::string flags_key = keys.flags;
    if (keys.flags_by_number && !find(header, flags_key) && find(header, keys.flags_by_number))
        flags_key = keys.flags_by_number;
    const Json* flag_values = find(header, flags_key);
    const Looked versions(header, keys.version), key(header, "pkg_key");
    // i is the entry's position in all three parallel values, skipped entries included.
    for (size_t i = 0; i < names->size(); ++i) {
        const Json& name = (*names)[i];
        if (tool::starts_with(bytes_of(name, keys.name), str_rpmlib)) continue;
        Json flags = get_flags(flag_values, flags_key, i);
        const Json& version = element(versions.get(), i, keys.version);
        auto [epoch, ver, rel] = Primary::_get_version(flags, version);
        Json row = Json::array({name, flags, epoch, ver, rel, key.get()});
        if (keys.with_pre) row.push_back(Primary::_get_pre(check_flags(flag_values, flags_key, i)));
        rows.push_back(std::move(row));
    }
    return rows;
}

Json pkg_key(const HdrView& header) { return at(header, "pkg_key"); }

}  // namespace

int64_t _check_flags(const HdrView& header, const std::string& key, size_t index) {
    return check_flags(find(header, key), key, index);
}

Json _get_flags(const HdrView& header, const std::string& key, size_t index) {
    return get_flags(find(header, key), key, index);
}

Json _modify(const Json& obj) {
    if (!obj.is_array()) return obj;
    std::string out;
    for (const auto& e : obj) out += ", " + text_form(e);
    return text_value(out);
}

namespace {

constexpr std::array<const char*, 3> kCategories = {"dir", "ghost", "file"};
// A packed files row besides its path: row and value tags, lengths, "ghost" at most, the key.
constexpr size_t kPackedFileRow = 5 + 5 + 5 + 5 + 9;

template <class T>
using RoomVector = std::vector<T, tool::RoomAllocator<T>>;

/// A file's category number (kCategories). Regular files and links read negative as signed
/// 16-bit modes: sign before type.
uint8_t file_category(int64_t mode, int64_t flags) {
    if (mode > 0 && (mode & 0xF000) == 0x4000) return 0;
    return flags & 64 ? 1 : 2;
}

/// The bytes of a text or binary value, in place.
std::string_view text_view(const Json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>();
    const auto& b = v.get_binary();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

/// The files of one header, checked, with their categories; their names stay where the header
/// holds them. A path is made when a row needs it: a package's paths are its directory names
/// times its base names, many times its header.
class FileTable {
public:
    /// Every entry is checked first, in header order, so a header fails here as the one-pass walk
    /// over its values would, before any row is made.
    explicit FileTable(const HdrView& header) {
        if (!from_entries(header)) from_values(header);
        if (path_bytes_ > kMaxPackagePathBytes)
            throw RPMError("bad header: file paths of " + std::to_string(path_bytes_) + " bytes, more than " +
                           std::to_string(kMaxPackagePathBytes));
    }

    size_t size() const { return category_.size(); }
    uint8_t category(size_t i) const { return category_[i]; }
    /// A bound on the bytes of every path: directory name, "/" and base name of each file.
    uint64_t path_bytes() const { return path_bytes_; }
    /// The same bound on the longest path.
    uint64_t longest_path() const { return longest_path_; }
    /// The file's full path, its directory name and base name joined, into `out`.
    void path(size_t i, std::string& out) const { tool::ospath::join_into(out, dir(i), base(i)); }

    /// f(i) for every file in row order: directories, then ghost files, then the rest, each in
    /// header order.
    template <class F>
    void each_in_row_order(F f) const {
        for (uint8_t cat = 0; cat < 3; ++cat)
            for (size_t i = 0; i < size(); ++i)
                if (category_[i] == cat) f(i);
    }

private:
    void count_path(uint64_t bytes) {
        path_bytes_ += bytes;
        longest_path_ = std::max(longest_path_, bytes);
    }

    std::string_view dir(size_t i) const {
        if (base_values_) return text_view(*dir_values_[i]);
        return piece(dir_ends_, dirs_, dir_of_[i]);
    }
    std::string_view base(size_t i) const {
        if (base_values_) return text_view((*base_values_)[i]);
        return piece(base_ends_, bases_, i);
    }
    static std::string_view piece(const RoomVector<size_t>& ends, const HdrView::Entry& e, size_t i) {
        const size_t from = i ? ends[i - 1] + 1 : static_cast<size_t>(std::min<int64_t>(e.offset, e.store.size()));
        return e.store.substr(from, ends[i] - from);
    }

    /// The table from a compact header's own entries, with no JSON value per file (a big package
    /// has tens of thousands). False when an entry is held otherwise or holds anything the walk
    /// over values would raise on; from_values then reads the header as it always did.
    bool from_entries(const HdrView& header) {
        using Held = HdrView::Held;
        HdrView::Entry index{}, modes{}, flags{};
        if (header.entry("basenames", bases_) != Held::entry || bases_.type != RPM_STRING_ARRAY_TYPE) return false;
        // The claimed count was checked against kMaxPackageFiles when the header was read.
        if (bases_.offset < 0 || bases_.count < 0) return false;
        detail::string_ends(bases_, base_ends_);
        if (base_ends_.empty()) return true;  // an empty list: no files
        if (header.entry("dirindexes", index) != Held::entry || index.type != RPM_INT32_TYPE) return false;
        if (header.entry("filemodes", modes) != Held::entry || modes.type != RPM_INT16_TYPE) return false;
        if (header.entry("dirnames", dirs_) != Held::entry || dirs_.type != RPM_STRING_ARRAY_TYPE) return false;
        if (dirs_.offset < 0 || dirs_.count < 0) return false;
        const Held has_flags = header.entry("fileflags", flags);
        if (has_flags == Held::value || (has_flags == Held::entry && flags.type != RPM_INT32_TYPE)) return false;
        detail::string_ends(dirs_, dir_ends_);
        // A one-element integer entry is a single integer for every file; a longer one a list.
        auto per_file = [](const HdrView::Entry& e, size_t i) {
            return detail::int_at(e, e.count == 1 ? 0 : static_cast<int64_t>(i));
        };
        const size_t n = base_ends_.size();
        dir_of_.resize(n);
        category_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const std::optional<int64_t> dirindex = per_file(index, i);
            const std::optional<int64_t> mode = per_file(modes, i);
            if (!dirindex || !mode || *dirindex < 0 || static_cast<uint64_t>(*dirindex) >= dir_ends_.size())
                return false;
            int64_t flag = 0;
            // Absent, empty or a single zero: no flags; a longer list needs an entry per file.
            if (has_flags == Held::entry && flags.count > 0) {
                const std::optional<int64_t> f = per_file(flags, i);
                if (!f) return false;
                flag = *f;
            }
            dir_of_[i] = static_cast<uint32_t>(*dirindex);
            count_path(piece(dir_ends_, dirs_, dir_of_[i]).size() + 1 + piece(base_ends_, bases_, i).size());
            category_[i] = file_category(*mode, flag);
        }
        return true;
    }

    void from_values(const HdrView& header) {
        base_ends_.clear();
        dir_ends_.clear();
        dir_of_.clear();
        category_.clear();
        path_bytes_ = longest_path_ = 0;
        const Json* basenames = find(header, "basenames");
        if (!basenames || !tool::py_truth(*basenames)) return;
        if (!basenames->is_array()) throw tool::TypeError("'basenames' is not a list");
        check_file_count(basenames->size());
        // The header does not change while its files are walked: each value is looked up once.
        const Looked dirindexes(header, "dirindexes"), filemodes(header, "filemodes"), dirnames(header, "dirnames");
        const Json* fileflags = find(header, "fileflags");
        const size_t n = basenames->size();
        category_.resize(n);
        dir_values_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const int64_t dirindex = per_file(dirindexes, i);
            const int64_t mode = per_file(filemodes, i);
            const Json& dirlist = dirnames.get();
            if (dirindex < 0) throw tool::IndexError("'dirindexes' holds a negative entry " + std::to_string(dirindex));
            const Json& dirname = element(dirlist, static_cast<size_t>(dirindex), "dirnames");
            need_text(dirname, "directory name");
            need_text((*basenames)[i], "base name");
            dir_values_[i] = &dirname;
            count_path(text_view(dirname).size() + 1 + text_view((*basenames)[i]).size());
            category_[i] = file_category(mode, check_flags(fileflags, "fileflags", i));
        }
        base_values_ = basenames;
    }

    // A compact header's entries: the strings of both lists end at these places of their store.
    HdrView::Entry bases_{}, dirs_{};
    RoomVector<size_t> base_ends_, dir_ends_;
    RoomVector<uint32_t> dir_of_;
    // A header of values: the list of base names and each file's directory name.
    const Json* base_values_ = nullptr;
    RoomVector<const Json*> dir_values_;
    RoomVector<uint8_t> category_;
    uint64_t path_bytes_ = 0;
    uint64_t longest_path_ = 0;
};

/// A file's place in the filelist rows: the directory part of its path (trailing "/" dropped
/// unless it is all "/") and its base name ("/" for a path that ends with "/"). Both view `path`.
std::pair<std::string_view, std::string_view> listed_parts(std::string_view path) {
    const size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view part = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    if (part.find_first_not_of('/') != std::string_view::npos) part = part.substr(0, part.find_last_not_of('/') + 1);
    if (base.empty()) base = "/";
    return {part, base};
}

/// The directory parts met so far, found by their hash; the parts themselves are not kept (a
/// hostile package's parts are as long as its paths), the caller tells whether two are the same.
class PartIndex {
public:
    /// The group of `part`, or `fresh` when it is new (then added under that number).
    template <class Same>
    uint32_t find_or_add(std::string_view part, uint32_t fresh, Same same) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        const size_t hash = std::hash<std::string_view>{}(part);
        const size_t mask = slots_.size() - 1;
        for (size_t k = hash & mask;; k = (k + 1) & mask) {
            Slot& s = slots_[k];
            if (s.group == kFree) {
                s = {hash, fresh};
                ++used_;
                return fresh;
            }
            if (s.hash == hash && same(s.group)) return s.group;
        }
    }

private:
    static constexpr uint32_t kFree = UINT32_MAX;
    struct Slot {
        size_t hash = 0;
        uint32_t group = kFree;
    };
    void grow() {
        RoomVector<Slot> old(std::max<size_t>(16, slots_.size() * 2));
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.group == kFree) continue;
            size_t k = s.hash & mask;
            while (slots_[k].group != kFree) k = (k + 1) & mask;
            slots_[k] = s;
        }
    }
    RoomVector<Slot> slots_;
    size_t used_ = 0;
};

/// The filelist rows of a package as file numbers: the files of each directory part together,
/// the parts in the order they are first met in row order, the files of each in row order.
struct Listing {
    RoomVector<uint32_t> order;  // file numbers, part by part
    RoomVector<uint32_t> ends;   // where each part's files end in `order`

    explicit Listing(const FileTable& table) {
        std::string path, other, last_part;
        RoomVector<uint32_t> first_file;  // of each part: where its text is made again
        RoomVector<uint32_t> counts;
        RoomVector<uint32_t> part_of(table.size());  // by place in row order
        PartIndex index;
        uint32_t last = UINT32_MAX;
        size_t at = 0;
        table.each_in_row_order([&](size_t i) {
            table.path(i, path);
            const std::string_view part = listed_parts(path).first;
            // Files of one directory mostly follow each other: the last part is kept at hand.
            if (last == UINT32_MAX || part != last_part) {
                last = index.find_or_add(part, static_cast<uint32_t>(first_file.size()), [&](uint32_t group) {
                    table.path(first_file[group], other);
                    return listed_parts(other).first == part;
                });
                if (last == first_file.size()) {
                    first_file.push_back(static_cast<uint32_t>(i));
                    counts.push_back(0);
                }
                last_part.assign(part);
            }
            part_of[at++] = last;
            ++counts[last];
        });
        ends.resize(counts.size());
        RoomVector<uint32_t> next(counts.size());
        uint32_t end = 0;
        for (size_t g = 0; g < counts.size(); ++g) {
            next[g] = end;
            end += counts[g];
            ends[g] = end;
        }
        order.resize(table.size());
        at = 0;
        table.each_in_row_order([&](size_t i) { order[next[part_of[at++]]++] = static_cast<uint32_t>(i); });
    }

    size_t parts() const { return ends.size(); }

    /// f(part, names joined by "/", letters) of the part `g`; the texts live until the next call.
    template <class F>
    void row(const FileTable& table, size_t g, std::string& path, std::string& names, std::string& letters, F f) const {
        names.clear();
        letters.clear();
        for (size_t k = g ? ends[g - 1] : 0; k < ends[g]; ++k) {
            table.path(order[k], path);
            if (!letters.empty()) names += '/';
            names += listed_parts(path).second;
            letters += kCategories[table.category(order[k])][0];
        }
        table.path(order[g ? ends[g - 1] : 0], path);
        f(listed_parts(path).first, names, letters);
    }
};

}  // namespace

// ---- File rows in pieces ------------------------------------------------------------------------

struct FileRows::Walk {
    Walk(const HdrView& header, size_t piece) : key(header, "pkg_key"), table(header), piece_bytes(piece) {
        bytes_left = table.path_bytes() + table.size() * kPackedFileRow;
        advance();
    }

    /// The next file of the files rows, from `next` on in the category `cat`.
    void advance() {
        for (; cat < 3; ++cat, next = 0)
            for (; next < table.size(); ++next)
                if (table.category(next) == cat) return;
    }
    bool files_done() const { return cat >= 3; }

    PackedRows files() {
        PackedRows rows;
        // Room for the piece at once, the row that fills it included: grown by doubling, a big
        // piece would need twice its size.
        rows.reserve(piece_bytes >= bytes_left
                         ? bytes_left
                         : std::min<uint64_t>(bytes_left, piece_bytes + table.longest_path() + kPackedFileRow));
        while (!files_done() && rows.bytes() < piece_bytes) {
            table.path(next, path);
            rows.begin_row(3);
            rows.add_text_or_bytes(path);
            rows.add_text(kCategories[cat]);
            rows.add(key.get());
            bytes_left -= std::min<uint64_t>(bytes_left, path.size() + kPackedFileRow);
            ++next;
            advance();
        }
        return rows;
    }

    const Listing& listing() {
        if (!listed) listed.emplace(table);
        return *listed;
    }
    bool filelist_done() const { return listed ? next_part >= listed->parts() : table.size() == 0; }

    PackedRows filelist() {
        const Listing& l = listing();
        PackedRows rows;
        while (next_part < l.parts() && rows.bytes() < piece_bytes) {
            l.row(table, next_part++, path, names, letters,
                  [&](std::string_view part, const std::string& joined, const std::string& kinds) {
                      rows.begin_row(4);
                      rows.add(key.get());
                      rows.add_text_or_bytes(part);
                      rows.add_text_or_bytes(joined);
                      rows.add_text(kinds);
                  });
        }
        rows.shrink();
        return rows;
    }

    const Looked key;
    const FileTable table;
    const size_t piece_bytes;
    uint64_t bytes_left = 0;  // a bound on the files rows still to come
    uint8_t cat = 0;
    size_t next = 0;
    std::optional<Listing> listed;
    size_t next_part = 0;
    std::string path, names, letters;
};

FileRows::FileRows(const HdrView& header, size_t piece_bytes)
    : walk_(std::make_unique<Walk>(header, std::max<size_t>(piece_bytes, 1))) {}
FileRows::~FileRows() = default;
PackedRows FileRows::next_files() { return walk_->files(); }
PackedRows FileRows::next_filelist() { return walk_->filelist(); }
bool FileRows::files_done() const { return walk_->files_done(); }
bool FileRows::filelist_done() const { return walk_->filelist_done(); }

FileCategories _classify_files(const HdrView& header) {
    FileCategories cats = {{"dir", {}}, {"ghost", {}}, {"file", {}}};
    const FileTable table(header);
    std::string path;
    table.each_in_row_order([&](size_t i) {
        table.path(i, path);
        cats[table.category(i)].second.push_back(text_value(path));
    });
    return cats;
}

// ---- Primary ----------------------------------------------------------------------------------

Tables Primary::get_data(const HdrView& header) {
    Tables t;
    t.emplace_back("packages", _get_packages(header));
    t.emplace_back("files", _get_files(header));
    t.emplace_back("requires", _get_requires(header));
    t.emplace_back("provides", _get_provides(header));
    t.emplace_back("obsoletes", _get_obsoletes(header));
    t.emplace_back("conflicts", _get_conflicts(header));
    t.emplace_back("enhances", _get_enhances(header));
    t.emplace_back("recommends", _get_recommends(header));
    t.emplace_back("suggests", _get_suggests(header));
    t.emplace_back("supplements", _get_supplements(header));
    return t;
}

namespace {

struct stat stat_rpm(const HdrView& header) {
    const std::string path = bytes_of(at(header, "rpm_path"), "rpm_path");
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) tool::throw_errno(path);
    return st;
}

Json get_or(const HdrView& header, const std::string& key, const Json& fallback) {
    const Json* v = find(header, key);
    return v ? *v : fallback;
}

}  // namespace

Rows Primary::_get_packages(const HdrView& header) {
    Json row = Json::array();
    row.push_back(at(header, "pkg_key"));
    row.push_back(at(header, "hash"));
    row.push_back(at(header, "name"));
    row.push_back(get_or(header, "arch", "noarch"));
    row.push_back(at(header, "version"));
    row.push_back(at(header, "epoch"));
    row.push_back(at(header, "release"));
    row.push_back(_modify(at(header, "summary")));
    row.push_back(_modify(at(header, "description")));
    row.push_back(_modify(get_or(header, "url", nullptr)));
    row.push_back(static_cast<int64_t>(stat_rpm(header).st_mtime));
    row.push_back(at(header, "buildtime"));
    row.push_back(at(header, "copyright"));
    row.push_back(get_or(header, "vendor", nullptr));
    row.push_back(at(header, "group"));
    row.push_back(at(header, "buildhost"));
    row.push_back(get_or(header, "sourcerpm", nullptr));
    row.push_back(at(header, "rpm_header_start"));
    row.push_back(at(header, "rpm_header_end"));
    row.push_back(get_or(header, "packager", nullptr));
    row.push_back(static_cast<int64_t>(stat_rpm(header).st_size));
    row.push_back(at(header, "size"));
    row.push_back(at(header, "archivesize"));
    row.push_back(text_value(tool::ospath::basename(bytes_of(at(header, "rpm_path"), "rpm_path"))));
    row.push_back("NULL");
    row.push_back(at(header, "hashtype"));
    return {std::move(row)};
}

Rows Primary::_get_files(const HdrView& header) {
    Rows rows;
    auto cats = _classify_files(header);
    const Looked key(header, "pkg_key");
    for (auto& [category, paths] : cats)
        for (auto& path : paths) rows.push_back(Json::array({std::move(path), category, key.get()}));
    return rows;
}

PackedRows Primary::_pack_files(const HdrView& header) { return FileRows(header).next_files(); }

PackedTables Primary::get_packed_data(const HdrView& header) {
    std::optional<FileRows> files;
    return get_packed_data(header, files, SIZE_MAX);
}

PackedTables Primary::get_packed_data(const HdrView& header, std::optional<FileRows>& files, size_t piece_bytes) {
    PackedTables t;
    t.emplace_back("packages", pack_rows(_get_packages(header)));
    files.emplace(header, piece_bytes);
    t.emplace_back("files", files->next_files());
    t.emplace_back("requires", pack_rows(_get_requires(header)));
    t.emplace_back("provides", pack_rows(_get_provides(header)));
    t.emplace_back("obsoletes", pack_rows(_get_obsoletes(header)));
    t.emplace_back("conflicts", pack_rows(_get_conflicts(header)));
    t.emplace_back("enhances", pack_rows(_get_enhances(header)));
    t.emplace_back("recommends", pack_rows(_get_recommends(header)));
    t.emplace_back("suggests", pack_rows(_get_suggests(header)));
    t.emplace_back("supplements", pack_rows(_get_supplements(header)));
    return t;
}

Rows Primary::_get_requires(const HdrView& header) {
    return dependency_rows(header, {"requirename", "requireflags", "requireversion", true});
}
Rows Primary::_get_provides(const HdrView& header) {
    return dependency_rows(header, {"provides", "provideflags", "provideversion", false});
}
Rows Primary::_get_obsoletes(const HdrView& header) {
    return dependency_rows(header, {"obsoletes", "obsoleteflags", "obsoleteversion", false});
}
Rows Primary::_get_conflicts(const HdrView& header) {
    return dependency_rows(header, {"conflictname", "conflictflags", "conflictversion", false});
}
Rows Primary::_get_enhances(const HdrView& header) {
    // The reader's tag table names 5055 and 5056 but not 5057: without this the enhancing
    // dependencies would lose their comparison while keeping their versions.
    return dependency_rows(header, {"enhancename", "enhanceflags", "enhanceversion", false, "5057"});
}
Rows Primary::_get_recommends(const HdrView& header) {
    return dependency_rows(header, {"recommendname", "recommendflags", "recommendversion", false});
}
Rows Primary::_get_suggests(const HdrView& header) {
    return dependency_rows(header, {"suggestname", "suggestflags", "suggestversion", false});
}
Rows Primary::_get_supplements(const HdrView& header) {
    return dependency_rows(header, {"supplementname", "supplementflags", "supplementversion", false});
}

std::tuple<Json, Json, Json> Primary::_get_version(const Json& flags, const Json& data) {
    Json epoch = flags.is_null() ? Json(nullptr) : Json(0);
    Json version = epoch;
    Json release = epoch;
    if (!tool::py_truth(data)) return {epoch, version, release};
    const std::string d = bytes_of(data, "version");
    if (auto colon = d.find(':'); colon != std::string::npos) {
        epoch = text_value(d.substr(0, colon));
        const std::string ver_rels = d.substr(colon + 1);
        if (auto dash = ver_rels.find('-'); dash != std::string::npos) {
            version = text_value(ver_rels.substr(0, dash));
            release = text_value(ver_rels.substr(dash + 1));
        } else {
            version = text_value(ver_rels);
            release = nullptr;
        }
    } else if (auto dash = d.find('-'); dash != std::string::npos) {
        epoch = 0;
        version = text_value(d.substr(0, dash));
        release = text_value(d.substr(dash + 1));
    } else {
        version = text_value(d);
        release = nullptr;
    }
    return {epoch, version, release};
}

std::string Primary::_get_pre(int64_t flags) { return (flags & 0x640) ? "TRUE" : "FALSE"; }

// ---- Filelists --------------------------------------------------------------------------------

Tables Filelists::get_data(const HdrView& header) {
    Tables t;
    t.emplace_back("packages", _get_packages(header));
    t.emplace_back("filelist", _get_filelist(header));
    return t;
}

Rows Filelists::_get_packages(const HdrView& header) {
    return {Json::array({at(header, "pkg_key"), at(header, "hash")})};
}

Rows Filelists::_get_filelist(const HdrView& header) {
    Rows rows;
    const FileTable table(header);
    const Listing listing(table);
    std::string path, names, letters;
    for (size_t g = 0; g < listing.parts(); ++g)
        listing.row(table, g, path, names, letters,
                    [&](std::string_view part, const std::string& joined, const std::string& kinds) {
                        rows.push_back(Json::array({pkg_key(header), text_value(std::string(part)), text_value(joined),
                                                    kinds}));
                    });
    return rows;
}

PackedRows Filelists::_pack_filelist(const HdrView& header) { return FileRows(header).next_filelist(); }

PackedTables Filelists::get_packed_data(const HdrView& header) {
    PackedTables t;
    t.emplace_back("packages", pack_rows(_get_packages(header)));
    t.emplace_back("filelist", _pack_filelist(header));
    return t;
}

PackedTables Filelists::get_packed_data(const HdrView& header, FileRows& files) {
    PackedTables t;
    t.emplace_back("packages", pack_rows(_get_packages(header)));
    t.emplace_back("filelist", files.next_filelist());
    return t;
}

}  // namespace ovdata
