#pragma once
// One file that a repository index names (a primary, filelists or other database, comps, a
// primary XML), read the one way every reader of repository metadata reads it: its bytes as
// served bounded by the size the index gives and hashed as they pass, decoded within the bound
// real metadata inflates to (or the open size below it), the decoded bytes hashed as well. The
// refusals carry the detail only: each caller words them in its own error kind and text.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tool/archive/decompress.hpp"
#include "tool/net/http.hpp"

namespace tool::fs {
class FileBeside;
}

namespace tool::repo {

/// A file that the index's figures refuse. what() is the detail a caller puts after its own
/// prefix: "larger than the 10 bytes expected", "checksum mismatch: sha256 … expected, …
/// received", "decoded larger than …", "decoded checksum mismatch: …".
class Refused : public std::runtime_error {
public:
    enum class Kind { too_large, checksum, decoded_too_large, decoded_checksum };
    Refused(Kind kind, const std::string& text, unsigned long long bound = 0)
        : std::runtime_error(text), kind(kind), bound(bound) {}
    Kind kind;
    unsigned long long bound;  ///< the bytes allowed, for the two size kinds
};

/// What the index says of one file.
struct Expected {
    std::string shown;  ///< the file's URL as messages show it
    std::optional<http::Checksum> digest;
    unsigned long long max_bytes = http::unknown_size_bound(0);
    /// Of the decoded content.
    std::optional<http::Checksum> open_digest;
    std::optional<unsigned long long> open_size;
};

/// The bound on a file's bytes as served: the size the index gives, else
/// http::unknown_size_bound of the largest size it declares.
unsigned long long served_bound(std::optional<unsigned long long> size, unsigned long long largest_declared);

/// The decoder's refusal of a metadata file in the words of the format's own tools (gzip's
/// "Not a gzipped file (b'..')", bzip2's "Invalid data stream", a truncated stream's
/// "Compressed file ended before the end-of-stream marker was reached").
std::string decompress_failure_text(const DecompressFailure& f);

/// True when the index gives a digest of a type nobody knows: the file is taken unchecked (the
/// caller says so as it does for a package).
bool unchecked(const Expected& e);

/// One file read against its Expected. Reading again (another fetch) starts every check afresh.
class EntryFile {
public:
    explicit EntryFile(Expected expected);
    ~EntryFile();
    EntryFile(const EntryFile&) = delete;
    EntryFile& operator=(const EntryFile&) = delete;

    const Expected& expected() const { return expected_; }

    /// GETs `url` into `file` (at most max_bytes, over `options`; the body of another answer
    /// than 200 is not read), tried again on a broken
    /// connection, a time-out or a 5xx answer as a package is. With a `format`, the body is
    /// decoded into `db` while it arrives, on a second thread (as a pipeline of curl and xz
    /// would); an attempt again starts both from their first byte. `attempt` sees each
    /// attempt's status once its transfer has ended. Returns the last attempt's status; a failed
    /// transfer passes through before anything else. The verdicts come after, in the order of
    /// downloading first and decoding after: check_served(), then the caller's status rule,
    /// then check_decoded().
    long fetch(const std::string& url, const http::Options& options, fs::FileBeside& file,
               std::optional<Compression> format, fs::FileBeside* db, const std::function<void(long)>& attempt = {});
    /// Reads the local file `from` (into `to` when given): Refused too_large past max_bytes,
    /// OSError naming `from`. Returns its size.
    unsigned long long copy(const std::string& from, fs::FileBeside* to);
    /// The same from the open regular file `in`, read from where it stands; errors name `shown`.
    unsigned long long copy(int in, const std::string& shown, fs::FileBeside* to);
    /// A body held whole in memory, as served: Refused too_large past max_bytes.
    void take(std::string_view body);
    /// Refused checksum when the bytes as served differ from the index's digest.
    void check_served();

    /// Decodes the file `compressed` into `db`: Refused decoded_too_large past the bound, the
    /// DecompressFailure of a refused input, OSError of the file; then check_decoded().
    void decode(Compression format, const std::string& compressed, fs::FileBeside& db);
    /// The same from the open regular file `in`, read from its start; errors name `shown`.
    void decode(Compression format, int in, const std::string& shown, fs::FileBeside& db);
    /// copy() of the open regular file `in` with no copy made, and decode() into `db`, in one
    /// reading of it: what is checked is what is decoded. The outcome is that of copy(),
    /// check_served(), then decode().
    void copy_and_decode(Compression format, int in, const std::string& shown, fs::FileBeside& db);
    /// Decodes a body held in memory (the one take() saw) and returns it, checked alike.
    std::string decode(Compression format, std::string_view body);
    /// After a fetch with a format: what its decoder met passes on (DecompressFailure, Refused),
    /// else Refused decoded_checksum when the decoded bytes differ from the open digest.
    void check_decoded();

    struct Checks;

private:
    Expected expected_;
    std::unique_ptr<Checks> checks_;
    std::exception_ptr decode_error_;
};

}  // namespace tool::repo
