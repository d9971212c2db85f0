#pragma once
// Reads RPM package files without librpm: the signature and main headers (found by their magic,
// the lead skipped unread), the header dictionary of the data collection, the compressed newc
// cpio payload and its entries, and extraction of chosen entries below a directory.
//
// Value representation (tool::Json):
// - integers are JSON integers, integer lists JSON arrays of integers;
// - byte strings (RPM strings, i18n strings, binary data) are JSON *binary* values holding the
//   raw bytes, so they stay apart from texts; tool::json_dumps refuses them the way Python's
//   json module refuses bytes. The header dictionary of get_hdr turns them into texts where
//   they are valid UTF-8 and leaves them binary otherwise;
// - the marker of a type without a decoder is a JSON text;
// - a tag number without a name is keyed by its decimal text ("100"): JSON object keys are texts,
//   and no tag name is made of digits, so the key cannot collide with a named one.
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tool/base/bigroom.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"

namespace ovdata {

using tool::Json;

// ---------------------------------------------------------------------------------------------
// Reader errors. None of the six derives from another, so a handler for RPMError sees header
// failures only.

/// Python's NotImplementedError: the base of the three "decoder not available" errors.
class NotImplementedError : public tool::PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "NotImplementedError"; }
};

class RPMError : public tool::PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "RPMError"; }
};

class NoLZMAModuleError : public NotImplementedError {
public:
    using NotImplementedError::NotImplementedError;
    const char* kind() const noexcept override { return "NoLZMAModuleError"; }
};

class NoZSTANDARDModuleError : public NotImplementedError {
public:
    using NotImplementedError::NotImplementedError;
    const char* kind() const noexcept override { return "NoZSTANDARDModuleError"; }
};

/// Kept for callers that name it; this build always has an in-memory stream.
class NoBytesIOError : public NotImplementedError {
public:
    using NotImplementedError::NotImplementedError;
    const char* kind() const noexcept override { return "NoBytesIOError"; }
};

/// Kept for callers that name it; no operation raises it.
class NoPathInRPMError : public tool::PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "NoPathInRPMError"; }
};

class BadMagicError : public tool::PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "BadMagicError"; }
};

/// A fixed-size field that the input cannot fill (Python's struct.error).
class UnpackError : public tool::PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "error"; }
};

/// A string entry whose count is not positive.
class AssertionError : public tool::PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "AssertionError"; }
};

/// A gzip payload that does not start with the gzip magic ("Not a gzipped file (b'BZ')").
class BadGzipFile : public tool::PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "BadGzipFile"; }
};

/// Corrupt or truncated compressed data; kind() names the decoder's error ("zlib.error",
/// "LZMAError", "ZstdError") or "EOFError" for a stream that ends too early.
class DecompressError : public tool::PyError {
public:
    DecompressError(std::string kind, const std::string& message) : PyError(message), kind_(std::move(kind)) {}
    const char* kind() const noexcept override { return kind_.c_str(); }

private:
    std::string kind_;
};

/// A destination that is not a directory; the message is the path and " is not a directory".
class FileNotFoundError : public tool::PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "FileNotFoundError"; }
};

// ---------------------------------------------------------------------------------------------
// Tag table and value types.

inline constexpr int RPM_NULL_TYPE = 0;
inline constexpr int RPM_CHAR_TYPE = 1;
inline constexpr int RPM_INT8_TYPE = 2;
inline constexpr int RPM_INT16_TYPE = 3;
inline constexpr int RPM_INT32_TYPE = 4;
inline constexpr int RPM_INT64_TYPE = 5;
inline constexpr int RPM_STRING_TYPE = 6;
inline constexpr int RPM_BIN_TYPE = 7;
inline constexpr int RPM_STRING_ARRAY_TYPE = 8;
inline constexpr int RPM_I18NSTRING_TYPE = 9;

/// Tag name to number (295 names; "filenames" is 5000).
const std::unordered_map<std::string_view, int32_t>& tags();
/// Tag number to name (295 numbers; 1027 has none).
const std::unordered_map<int32_t, std::string_view>& rtags();
/// The key under which a header stores the value of `tag`: its name, or its decimal number.
std::string tag_key(int32_t tag);

using Decoder = Json (*)(int64_t offset, int64_t count, std::string_view store);
/// Type code to decoder: exactly the ten codes 0..9; codes 0, 1 and 2 map to no decoder.
const std::map<int, Decoder>& type2Func();

// Value decoders over a header's data store. Ranges are clipped to the store; nothing outside
// it is ever read. Negative offsets and counts are refused by the header reader before any
// decoder runs; the decoders refuse them too (ValueError).
Json take_int16(int64_t offset, int64_t count, std::string_view store);
Json take_int32(int64_t offset, int64_t count, std::string_view store);
Json take_int64(int64_t offset, int64_t count, std::string_view store);
Json take_string(int64_t offset, int64_t count, std::string_view store);
Json take_bin(int64_t offset, int64_t count, std::string_view store);
Json take_array(int64_t offset, int64_t count, std::string_view store);
/// The decoder's value for `typ`, or the text "couldn't take the data for <typ>".
Json take_data(int64_t typ, int64_t offset, int64_t count, std::string_view store);

// ---------------------------------------------------------------------------------------------
// Streams.

/// A readable byte stream with positions counted from its first byte.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    /// Up to `n` bytes into `buf`; fewer only at the end, 0 once exhausted.
    virtual size_t readinto(char* buf, size_t n) = 0;
    virtual int64_t tell() = 0;
    /// whence 0: from the start, 1: from the current position, 2: from the end.
    virtual int64_t seek(int64_t offset, int whence = 0) = 0;
    virtual void close() = 0;
    virtual bool closed() const = 0;
    /// The file name behind the stream, when there is one.
    virtual std::string name() const { return {}; }

    /// Up to `n` bytes (everything left for a negative `n`).
    std::string read(int64_t n = -1);
    /// One line up to and including "\n", of at most `n` bytes (no limit for a negative `n`).
    virtual std::string readline(int64_t n = -1);
    /// The next byte, or -1 at the end.
    virtual int read_byte();
};

/// A buffered read-only file.
class FileStream : public ByteStream {
public:
    /// Opens the regular file `path` for reading (tool::fs::open_regular, a link followed where
    /// its owner owns the file); tool::OSError naming `path` when it cannot or it is none.
    explicit FileStream(const std::string& path);
    size_t readinto(char* buf, size_t n) override;
    int64_t tell() override;
    int64_t seek(int64_t offset, int whence = 0) override;
    void close() override;
    bool closed() const override { return !fd_; }
    std::string name() const override { return path_; }
    int read_byte() override;

private:
    void check_open() const;
    [[noreturn]] void read_failed() const;
    std::string path_;
    tool::fs::Fd fd_;
    int64_t file_pos_ = 0;  // offset of buf_[0]
    static constexpr size_t kBufSize = 16 * 1024;
    std::unique_ptr<char[]> buf_;
    size_t buf_len_ = 0;
    size_t buf_pos_ = 0;
};

/// Bytes held in memory.
class MemoryStream : public ByteStream {
public:
    explicit MemoryStream(std::string data) : data_(std::move(data)) {}
    size_t readinto(char* buf, size_t n) override;
    int64_t tell() override;
    int64_t seek(int64_t offset, int whence = 0) override;
    void close() override { closed_ = true; }
    bool closed() const override { return closed_; }

private:
    void check_open() const;
    std::string data_;
    int64_t pos_ = 0;
    bool closed_ = false;
};

/// A window over a section of a seekable stream, positions counted from the window's start.
/// Many windows may share one stream: every read first puts the stream at the window's own
/// position. The window never closes the stream and returns nothing outside its section.
class FileWrapper {
public:
    /// Without `size` the window runs to the stream's end (the stream is left there).
    explicit FileWrapper(std::shared_ptr<ByteStream> file_obj, int64_t start = 0,
                         std::optional<int64_t> size = std::nullopt);

    /// At most `size` bytes; an absent, zero or negative size means the rest of the window.
    /// The position advances by the resolved count, whatever the stream delivers.
    std::string read(std::optional<int64_t> size = std::nullopt);
    /// read() into a buffer of `n` (> 0) bytes; returns the bytes delivered.
    size_t readinto(char* buf, size_t n);
    /// One line of at most the resolved count; the position advances by its length.
    std::string readline(std::optional<int64_t> size = std::nullopt);

    /// Lazy lines of a window: nothing is read before the first next().
    class Lines {
    public:
        /// The next line, or nothing once a line comes back empty.
        std::optional<std::string> next();

    private:
        friend class FileWrapper;
        Lines(FileWrapper& w, std::optional<int64_t> size) : w_(w), size_(size) {}
        FileWrapper& w_;
        std::optional<int64_t> size_;
        int64_t budget_ = 0;
        bool started_ = false;
        bool done_ = false;
    };
    Lines readlines(std::optional<int64_t> size = std::nullopt) { return Lines(*this, size); }

    /// whence 0: absolute, 1: relative, anything else: from the window's end; clamped at 0.
    void seek(int64_t offset, int whence = 0);
    int64_t tell() const { return pos_; }
    int64_t remain() const { return size_ - pos_; }
    /// Does nothing: the wrapped stream belongs to someone else.
    void close() {}
    /// Answered by the wrapped stream.
    std::string name() const { return file_obj_->name(); }
    const std::shared_ptr<ByteStream>& wrapped() const { return file_obj_; }
    int64_t start() const { return start_; }
    int64_t size() const { return size_; }

private:
    int64_t num(std::optional<int64_t> size) const;
    std::shared_ptr<ByteStream> file_obj_;
    int64_t start_;
    int64_t size_;
    int64_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Headers.

struct HeaderRead {
    int64_t header_start;
    int64_t header_end;
    Json data_dict;
};

/// Reads one header from the stream's current position: scans to the first 8E byte, checks the
/// magic, reads the index and the store, decodes every entry. Leaves the stream at the header's
/// end. Counts and sizes from the file are checked (RPMError) before anything is allocated.
HeaderRead read_a_header(ByteStream& fo);

/// One header with its offsets; the value map is shared, not copied.
class HeaderInfo {
public:
    HeaderInfo(int64_t start, int64_t end, std::shared_ptr<Json> data_dict)
        : start_(start), end_(end), data_dict_(std::move(data_dict)) {}
    int64_t start() const { return start_; }
    int64_t end() const { return end_; }
    /// The stored value or `default_value`; stored zero and empty values are returned as they are.
    Json get(const std::string& key, const Json& default_value = nullptr) const;
    Json get(int32_t tag, const Json& default_value = nullptr) const { return get(tag_key(tag), default_value); }
    /// The stored value without copying, or null when absent.
    const Json* find(const std::string& key) const;
    void set(const std::string& key, Json value);
    const std::shared_ptr<Json>& data_dict() const { return data_dict_; }

private:
    int64_t start_;
    int64_t end_;
    std::shared_ptr<Json> data_dict_;
};

// ---------------------------------------------------------------------------------------------
// Header dictionary and package keys.

/// The most files one package may list: a header whose base names claim more is refused where
/// it is read (RPMError), before any reader sizes anything by the claim; each file costs a few
/// bytes of bookkeeping in the file rows, however short its names.
inline constexpr uint64_t kMaxPackageFiles = uint64_t{1} << 24;
/// RPMError "bad header: N files, more than ..." when `files` is past kMaxPackageFiles.
void check_file_count(uint64_t files);

namespace detail {

/// One index entry, in host byte order.
struct IndexEntry {
    int32_t tag, typ, offset, count;
};

/// One header as read: where it lies in the file, its index and its data store in one block.
class RawHeader {
public:
    RawHeader() = default;
    RawHeader(int64_t start, int64_t end, uint32_t entries, uint32_t store_size, tool::RoomArray<int32_t> words)
        : start_(start), end_(end), entries_(entries), store_size_(store_size), words_(std::move(words)) {}
    int64_t start() const { return start_; }
    int64_t end() const { return end_; }
    uint32_t size() const { return entries_; }
    IndexEntry entry(size_t i) const {
        const int32_t* w = words_.get() + 4 * i;
        return {w[0], w[1], w[2], w[3]};
    }
    /// The bytes of the store that were read; a short file gives fewer than the header claims.
    std::string_view store() const {
        return {reinterpret_cast<const char*>(words_.get() + 4 * size_t{entries_}), store_size_};
    }
    /// The bytes held: the index and the store.
    size_t bytes() const { return 16 * size_t{entries_} + store_size_; }

    /// The index and store bytes, for packing; null once dropped.
    const char* data() const { return reinterpret_cast<const char*>(words_.get()); }
    /// The same counts and offsets without the bytes.
    RawHeader shell() const { return RawHeader(start_, end_, entries_, store_size_, {}); }
    /// Gives the bytes up (the counts and offsets stay); make_room() takes them back.
    void drop() { words_.reset(); }
    /// Room for bytes() bytes, filled by the caller, then held again.
    char* make_room() {
        words_ = tool::RoomArray<int32_t>(4 * size_t{entries_} + (size_t{store_size_} + 3) / 4);
        return reinterpret_cast<char*>(words_.get());
    }

private:
    int64_t start_ = 0;
    int64_t end_ = 0;
    uint32_t entries_ = 0;
    uint32_t store_size_ = 0;
    // 4 words per index entry, then the store's bytes; a big header's in room of its own, so
    // that the worker that read or unpacked it does not keep its size once it is done.
    tool::RoomArray<int32_t> words_;
};

}  // namespace detail

/// The header dictionary of one RPM file (see get_hdr) in compact form: the two headers' own
/// index and store bytes as read, their offsets, the path and the package key. Nothing is
/// decoded until a reader asks through an HdrView. Reading checks every entry the way decoding
/// would, so a header fails with the same error at the same point as get_hdr.
class CompactHdr {
public:
    /// Reads the signature and main header of the file at `path`; the errors of get_hdr.
    static CompactHdr read(const std::string& path);

    /// The whole dictionary as get_hdr gives it, with "pkg_key" last once set.
    Json to_json() const;
    /// The value under `key`, decoded; tool::KeyError when absent.
    Json at(std::string_view key) const;
    bool contains(std::string_view key) const;

    void set_pkg_key(int64_t key) { pkg_key_ = key; }
    const std::optional<int64_t>& pkg_key() const { return pkg_key_; }
    const std::string& rpm_path() const { return path_; }
    /// The bytes of both headers' index and store.
    size_t header_bytes() const { return sig_.bytes() + main_.bytes(); }

    /// Holds both headers' bytes compressed from now on, a few times smaller: for headers kept
    /// long and read seldom. Views and to_json() unpack a copy; nothing else changes.
    void pack();
    /// Frees the compression contexts pack() keeps for the next header: each is about half a
    /// megabyte, one per thread that packed at once.
    static void drop_packers();
    bool packed() const { return packed_; }
    size_t packed_bytes() const { return packed_sig_.size() + packed_main_.size(); }
    /// The header with its bytes as read (a copy when packed).
    CompactHdr unpacked() const;

    /// The headers as read; not for a packed header.
    const detail::RawHeader& signature() const { return sig_; }
    const detail::RawHeader& main() const { return main_; }

private:
    CompactHdr(std::string path, detail::RawHeader sig, detail::RawHeader main)
        : path_(std::move(path)), sig_(std::move(sig)), main_(std::move(main)) {}

    std::string path_;
    detail::RawHeader sig_;
    detail::RawHeader main_;
    std::optional<int64_t> pkg_key_;
    bool packed_ = false;
    std::string packed_sig_, packed_main_;
};

/// What the row builders read a header dictionary through: a JSON dictionary as it is, or a
/// compact one decoded key by key as asked and kept for the view's life. A view belongs to one
/// thread; it must not outlive what it views (it is meant to be a parameter).
class HdrView {
public:
    HdrView(const Json& dict);       // NOLINT(google-explicit-constructor): either form is a header
    HdrView(const CompactHdr& hdr);  // NOLINT(google-explicit-constructor)
    ~HdrView();
    HdrView(const HdrView&) = delete;
    HdrView& operator=(const HdrView&) = delete;

    /// The value under `key`, or null when absent.
    const Json* find(std::string_view key) const;
    /// Whether the header is a dictionary at all (a compact one always is).
    bool is_object() const { return json_ ? json_->is_object() : true; }
    /// Every key, in the dictionary's order.
    std::vector<std::string> keys() const;

    /// A value as it lies in a compact header: its entry over the store it was read with.
    struct Entry {
        int32_t type;
        int64_t offset;
        int64_t count;
        std::string_view store;
    };
    enum class Held { absent, entry, value };
    /// How the value under `key` is held: absent, a compact header's own entry (put in `out`, for
    /// readers that walk long arrays without a JSON value of them), or a value only find() gives
    /// (the JSON form; values the dictionary makes).
    Held entry(std::string_view key, Entry& out) const;

private:
    struct Decoded;
    Decoded& decoded() const;

    const Json* json_ = nullptr;
    const CompactHdr* hdr_ = nullptr;
    mutable std::unique_ptr<Decoded> decoded_;
};

namespace detail {

/// Where the strings of a string array entry end (each at its NUL), as its dictionary value splits
/// them: at most `count`, an unterminated tail dropped; nothing when offset or count is negative
/// (the value raises instead).
template <class Vec>
void string_ends(const HdrView::Entry& e, Vec& ends) {
    ends.clear();
    if (e.offset < 0 || e.count < 0) return;
    const std::string_view store = e.store;
    size_t pos = e.offset >= static_cast<int64_t>(store.size()) ? store.size() : static_cast<size_t>(e.offset);
    for (int64_t n = 0; n < e.count; ++n) {
        const void* nul = std::memchr(store.data() + pos, 0, store.size() - pos);
        if (!nul) break;
        ends.push_back(static_cast<size_t>(static_cast<const char*>(nul) - store.data()));
        pos = ends.back() + 1;
    }
}

/// Element `i` of an int16 or int32 entry as the dictionary reads it (signed); nothing outside
/// the entry or the store.
std::optional<int64_t> int_at(const HdrView::Entry& e, int64_t i);

}  // namespace detail

/// The header dictionary of one RPM file: both headers merged (the main header wins) plus
/// "rpm_header_start", "rpm_header_end", "archivesize", "sigsize", "epoch", "rpm_path",
/// "hashtype" and "hash". Byte strings are texts where valid UTF-8, binary otherwise.
/// "archivesize"/"sigsize" come from signature entries 1007/1000, or from the 64-bit entries
/// "longarchivesize"/"longsigsize" when a package carries only those, else null. Built from
/// the compact form (CompactHdr::read(path).to_json()).
Json get_hdr(const std::string& path);

/// Hands out package keys 1, 2, 3, ... from any thread.
class PkgKeyGen {
public:
    PkgKeyGen() = default;
    /// Stores the next key under "pkg_key" and returns the same map.
    Json& set_pkg_key(Json& header);
    CompactHdr& set_pkg_key(CompactHdr& header);

private:
    std::mutex lock_;
    int64_t pkg_key_ = 1;
};

/// The source system's and the target system's generators.
extern PkgKeyGen gen1;
extern PkgKeyGen gen2;

// ---------------------------------------------------------------------------------------------
// Payload entries.

class FileHolder {
public:
    FileHolder(std::string file_name, int64_t file_start, int64_t file_size, std::shared_ptr<ByteStream> payload,
               int64_t mode, int64_t uid, int64_t gid, std::string package_name);

    const std::string& name() const { return name_; }
    const std::string& base_name() const { return base_name_; }
    const std::string& package_name() const { return package_name_; }
    int64_t mode() const { return mode_; }
    int64_t uid() const { return uid_; }
    int64_t gid() const { return gid_; }
    /// The single directory bit (16384 or 0); block devices and sockets carry it too.
    int64_t is_dir() const { return mode_ & 040000; }
    bool is_symbol_link() const { return (mode_ & 0170000) == 0120000; }
    /// Where the entry's data lies in the decompressed payload.
    int64_t start() const { return start_; }
    int64_t size() const { return size_; }

    /// The entry's window over the payload, made on first use and kept.
    FileWrapper& file_object();
    /// The link target (read once, cached); nothing for entries that are not links.
    const std::optional<std::string>& link_to();
    /// Caches the link target while the payload is open.
    void load() { (void)link_to(); }
    /// A symbolic link at `out_file_path` to the stored target, unaltered.
    void create_symbol_link(const std::string& out_file_path);
    /// Writes the entry's whole data to `out_file_path` (created or emptied). Every call
    /// writes the same bytes: the window is moved to the entry's start first.
    void write_to_out_file(const std::string& out_file_path);
    /// The same into an open descriptor; the data is streamed in chunks.
    void write_to_fd(int fd, const std::string& out_file_path);
    /// "<FileHolder '/usr/bin/ls'>".
    std::string repr() const;

    // Used by the listing.
    void set_link_to(std::string target) { link_to_ = std::move(target); }
    /// A hard-link member stored without data takes the data of its group's carrier.
    void share_data(int64_t start, int64_t size);
    /// Members of one hard-link group share a number; -1 for every other entry.
    int64_t link_group() const { return link_group_; }
    void set_link_group(int64_t group) { link_group_ = group; }

private:
    std::string name_;
    std::string base_name_;
    int64_t start_;
    int64_t size_;
    std::unique_ptr<FileWrapper> file_object_;
    std::shared_ptr<ByteStream> payload_ref_;
    int64_t mode_;
    int64_t uid_;
    int64_t gid_;
    std::optional<std::string> link_to_;
    std::string package_name_;
    int64_t link_group_ = -1;
};

using FileHolderPtr = std::shared_ptr<FileHolder>;

// ---------------------------------------------------------------------------------------------
// Package reader.

/// One RPM package file held open: both headers, the decompressed payload and its listing.
/// A reader and its holders are used by one thread at a time.
class Pkgreader {
public:
    /// Opens and loads the package; only the binary reading mode "rb" is accepted.
    explicit Pkgreader(std::string path, std::string mode = "rb");
    ~Pkgreader();
    Pkgreader(const Pkgreader&) = delete;
    Pkgreader& operator=(const Pkgreader&) = delete;

    const std::string& path() const { return path_; }
    const std::string& file_name() const { return file_name_; }
    bool is_loaded() const { return is_loaded_; }

    /// Opens the file anew, reads both headers and lists the payload. On a loaded reader the
    /// previous file and payload are released once the new load has succeeded; a failed
    /// reload leaves the reader as it was.
    void reload();
    /// Closes the payload and the file; the headers and the listing stay. Fails (ValueError)
    /// on a reader that is not loaded.
    void close();
    /// The main header's value when truthy, else the signature header's when truthy, else
    /// `default_value`. Values are raw: byte strings stay binary.
    Json get(const std::string& key, const Json& default_value = nullptr) const;
    Json get(int32_t tag, const Json& default_value = nullptr) const { return get(tag_key(tag), default_value); }

    const std::optional<HeaderInfo>& second_header() const { return second_header_; }

    /// The decompressed payload, created on first use ("xz" and "zstd" by their decoders,
    /// everything else as gzip) and kept until close(). Every payload, zstd included, is
    /// decoded while it is read or moved forward; nothing holds it whole.
    std::shared_ptr<ByteStream> payload();
    /// Walks the archive from the payload's current position and replaces the listing.
    /// Hard-link members stored without data get the data of their group's carrier.
    std::vector<FileHolderPtr>& load_file_holders();

    /// The reader's own listing (the same list on every call), built when missing.
    std::vector<FileHolderPtr>& file_holders();
    /// A fresh list of the listed names, in archive order.
    std::vector<std::string> file_list();
    /// The holder stored under exactly `name`, or null.
    FileHolderPtr get_file_holder(const std::string& name);
    /// The directory an entry goes into below `root_dir` (created when missing), or nothing
    /// when `path` holds no "/". ValueError "错误路径: ..." when it would leave `root_dir`.
    std::optional<std::string> make_parent_dirs(const std::string& root_dir, const std::string& path);
    /// Writes the named entries (every listed entry without `paths`) below `dest_dir` and
    /// returns the paths written or linked. Everything goes through tool::SafeTree: no
    /// setuid/setgid bits, owners not restored, devices and FIFOs skipped; a failed extract
    /// removes what it created before the error passes on.
    std::vector<std::string> extract(const std::string& dest_dir,
                                     const std::optional<std::vector<std::string>>& paths = std::nullopt);

private:
    std::string path_;
    std::string file_name_;
    std::string mode_;
    std::shared_ptr<ByteStream> file_obj_;
    std::optional<HeaderInfo> first_header_;
    std::optional<HeaderInfo> second_header_;
    std::shared_ptr<ByteStream> payload_;
    std::optional<std::vector<FileHolderPtr>> file_holders_;
    std::optional<std::unordered_map<std::string, FileHolderPtr>> file_holders_dict_;
    bool is_loaded_ = false;
};

/// Which optional decoders the running build offers; tests switch them off to see the
/// "module not present" errors.
enum class Codec { xz, zstd };
bool codec_available(Codec codec);
void set_codec_available(Codec codec, bool available);

}  // namespace ovdata
