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

#include "ovdata/packedrows_internal.hpp"
#include "ovdata/pkgreader.hpp"
#include "tool/base/bigroom.hpp"
#include "tool/base/pyjson.hpp"

namespace ovdata {

/// (table name, rows) in the order the tables are filled.
using Tables = std::vector<std::pair<std::string, Rows>>;
/// ("dir" | "ghost" | "file", full paths in header order), always the three, in this order.
using FileCategories = std::vector<std::pair<std::string, std::vector<tool::Json>>>;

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
    static std::tuple<tool::Json, tool::Json, tool::Json> _get_version(const tool::Json& flags, const tool::Json& data);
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
