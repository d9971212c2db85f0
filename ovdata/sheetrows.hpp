#pragma once
// Rows of the primary and filelists databases built from one header dictionary (get_hdr), read
// through an HdrView: a JSON dictionary or the compact form, decoded key by key.
// A row is a JSON array of null, integers and texts in the table's column order; texts that
// are not valid UTF-8 stay binary values, as the reader gives them. Nothing is converted: the
// store binds the values as they are.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ovdata/pkgreader.hpp"
#include "tool/bigroom.hpp"
#include "tool/pyjson.hpp"

namespace ovdata {

using Row = tool::Json;
using Rows = std::vector<Row>;
/// (table name, rows) in the order the tables are filled.
using Tables = std::vector<std::pair<std::string, Rows>>;
/// ("dir" | "ghost" | "file", full paths in header order), always the three, in this order.
using FileCategories = std::vector<std::pair<std::string, std::vector<tool::Json>>>;

/// One value of a row as the store binds it; `other` is a value no column takes (its type
/// name in `text`), kept so that binding fails where it would for the JSON row.
struct RowValue {
    enum Kind : uint8_t { null, integer, unsigned_integer, real, text, blob, boolean, other } kind = null;
    int64_t integer_value = 0;
    uint64_t unsigned_value = 0;
    double real_value = 0;
    std::string_view text_value;  // text, blob bytes or the type name of `other`
};

/// A JSON value as the store binds it.
RowValue row_value(const tool::Json& v);

class PackedRows;

/// The rest of a table's rows when they come in pieces: a package's file rows can be many times
/// its header, and nothing holds them all at once.
class RowPieces {
public:
    virtual ~RowPieces() = default;
    /// The next piece; an empty one once every row has come.
    virtual PackedRows next() = 0;
};

/// Rows packed into one buffer, each value tagged: the form the repodata queue holds and the
/// store binds from (a few times smaller than JSON rows, and one allocation instead of several
/// a value). Same rows, same values, same binding failures as the JSON rows they stand for.
class PackedRows {
public:
    /// A row of `width` values, given next by exactly that many add calls.
    void begin_row(uint32_t width);
    /// A row that is no sequence of values (binding it fails).
    void add_non_row();
    void add_null();
    void add_integer(int64_t v);
    void add_text(std::string_view bytes);
    void add_blob(std::string_view bytes);
    /// Text when valid UTF-8, else bytes: the reader's rule for header texts.
    void add_text_or_bytes(std::string_view bytes);
    void add(const RowValue& v);
    void add(const tool::Json& v) { add(row_value(v)); }
    /// A JSON row as it is.
    void add_row(const tool::Json& row);

    /// Gives back the room grown ahead while rows were added.
    void shrink() { buf_.shrink_to_fit(); }
    /// Room for `bytes` of rows ahead.
    void reserve(size_t bytes) { buf_.reserve(bytes); }
    bool empty() const { return rows_ == 0; }
    size_t size() const { return rows_; }
    size_t bytes() const { return buf_.size(); }
    /// The rows that follow these, when the table comes in pieces; null when these are all.
    RowPieces* more() const { return more_.get(); }
    void set_more(std::shared_ptr<RowPieces> more) { more_ = std::move(more); }

    /// Reads the rows back in order.
    class Reader {
    public:
        explicit Reader(const PackedRows& rows) : p_(rows.buf_.data()), end_(rows.buf_.data() + rows.buf_.size()) {}
        bool done() const { return p_ == end_; }
        /// The next row's number of values, or -1 for a row that is no sequence.
        int64_t row();
        RowValue value();

    private:
        const char* p_;
        const char* end_;
    };

private:
    void tag(char t) { buf_.push_back(t); }
    void raw(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
    // A big package's rows in room of their own: the worker that made them and the writer that
    // frees them keep nothing of their size.
    std::basic_string<char, std::char_traits<char>, tool::RoomAllocator<char>> buf_;
    size_t rows_ = 0;
    std::shared_ptr<RowPieces> more_;
};

/// (table name, packed rows) in the order the tables are filled.
using PackedTables = std::vector<std::pair<std::string, PackedRows>>;

PackedRows pack_rows(const Rows& rows);

/// Requirements on rpm's own features carry this prefix; they get no row.
inline constexpr std::string_view str_rpmlib = "rpmlib(";

/// Entry `index` of the per-entry integer value under `key`: 0 when absent or empty, the element
/// of a list, a text read as a decimal integer, a single integer for every index.
int64_t _check_flags(const HdrView& header, const std::string& key, size_t index);
/// "LT", "GT", "EQ", "LE", "GE" or null from the entry's low four flag bits; tool::KeyError
/// for bits without a comparison (1, 3, 5, 6, 7, 9, 11, 13, 14, 15).
tool::Json _get_flags(const HdrView& header, const std::string& key, size_t index);
/// A list becomes ", a, b" (", " before every element, the first too); anything else as it is.
tool::Json _modify(const tool::Json& obj);
/// The files of the package as directories, ghost files and other files.
FileCategories _classify_files(const HdrView& header);

/// The most path text the file rows of one package may hold (directory names times base names):
/// far past any package a release ships, and refused before a row is made.
inline constexpr uint64_t kMaxPackagePathBytes = uint64_t{4} << 30;
/// About the bytes of file rows made at once: the rows of a bigger package go to the store in
/// pieces of this size.
inline constexpr size_t kFileRowPiece = size_t{1} << 20;

namespace detail {
/// The piece size the repodata work items use (kFileRowPiece); tests make it small.
inline std::atomic<size_t> file_row_piece{kFileRowPiece};
}  // namespace detail

/// The file rows of one package, primary's files and filelists' filelist, made a piece at a
/// time. Construction checks the header's file tables as _classify_files does, failing as it
/// fails, and refuses a package past kMaxPackagePathBytes or kMaxPackageFiles (RPMError). Views
/// the header's own bytes: it must not outlive the header's view.
class FileRows {
public:
    explicit FileRows(const HdrView& header, size_t piece_bytes = SIZE_MAX);
    ~FileRows();
    FileRows(const FileRows&) = delete;
    FileRows& operator=(const FileRows&) = delete;

    /// The next files rows: whole rows, as many as fill `piece_bytes`; empty once all were given.
    PackedRows next_files();
    /// The next filelist rows, alike.
    PackedRows next_filelist();
    bool files_done() const;
    bool filelist_done() const;

private:
    struct Walk;
    std::unique_ptr<Walk> walk_;
};

/// Rows of primary.sqlite. Holder of operations only.
struct Primary {
    Primary() = delete;

    /// packages, files, requires, provides, obsoletes, conflicts, enhances, recommends,
    /// suggests, supplements.
    static Tables get_data(const HdrView& header);
    /// The same tables packed, the file rows packed as they are made: no JSON row for a file.
    static PackedTables get_packed_data(const HdrView& header);
    /// The same with the files rows of `files`, made here when the packages row is: "files"
    /// holds their first piece, `files` makes the rest.
    static PackedTables get_packed_data(const HdrView& header, std::optional<FileRows>& files,
                                        size_t piece_bytes = detail::file_row_piece);
    /// The one packages row; stats the RPM file twice (time_file, then size_package).
    static Rows _get_packages(const HdrView& header);
    /// (path, "dir" | "ghost" | "file", pkgKey): directories, then ghost files, then the rest.
    static Rows _get_files(const HdrView& header);
    /// The same rows packed as they are made.
    static PackedRows _pack_files(const HdrView& header);

    // (name, flags, epoch, version, release, pkgKey[, pre]) per entry, rpmlib( ones left out.
    static Rows _get_requires(const HdrView& header);
    static Rows _get_provides(const HdrView& header);
    static Rows _get_obsoletes(const HdrView& header);
    static Rows _get_conflicts(const HdrView& header);
    static Rows _get_enhances(const HdrView& header);
    static Rows _get_recommends(const HdrView& header);
    static Rows _get_suggests(const HdrView& header);
    static Rows _get_supplements(const HdrView& header);

    /// [epoch:]version[-release] split at the first ":" and the first "-". Defaults are 0 when
    /// `flags` is a comparison and null when it is null; a "-" without ":" makes the epoch 0.
    static std::tuple<tool::Json, tool::Json, tool::Json> _get_version(const tool::Json& flags,
                                                                       const tool::Json& data);
    /// "TRUE" when any of PREREQ, SCRIPT_PRE, SCRIPT_POST (0x640) is set.
    static std::string _get_pre(int64_t flags);
};

/// Rows of filelists.sqlite. Holder of operations only.
struct Filelists {
    Filelists() = delete;

    /// packages, filelist.
    static Tables get_data(const HdrView& header);
    static PackedTables get_packed_data(const HdrView& header);
    /// The same with the first piece of the filelist rows of `files`.
    static PackedTables get_packed_data(const HdrView& header, FileRows& files);
    /// The one (pkgKey, pkgId) row.
    static Rows _get_packages(const HdrView& header);
    /// (pkgKey, dirname, names joined by "/", letters d/g/f) per directory, in the order the
    /// directories are first met (directories, ghost files, other files).
    static Rows _get_filelist(const HdrView& header);
    static PackedRows _pack_filelist(const HdrView& header);
};

}  // namespace ovdata
