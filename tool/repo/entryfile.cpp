/*
 * Reads one file named by a repository index, holds its bytes against the size and digest the
 * index gives, and does the same for its decoded content. Each reading (fetch, copy, take,
 * copy_and_decode) replaces checks_, the running totals and hashes; decode() continues on the
 * checks already there. Sizes are judged as the bytes pass, digests only when check_served() and
 * check_decoded() run at the end. In fetch() a second thread decodes through a pipe, and what it
 * throws waits in decode_error_ for check_decoded().
 */
#include "tool/repo/entryfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/formats/digest.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/regular.hpp"
#include "tool/logger.hpp"
#include "tool/repo/repomd.hpp"

namespace tool::repo {

namespace {

std::string mismatch(const char* what, const http::Checksum& want, const std::string& got) {
    return std::string(what) + want.type + " " + ascii_lower(want.value) + " expected, " + got + " received";
}

}  // namespace

// The running checks of one reading: the bytes as served and the decoded ones.
struct EntryFile::Checks {
    // A digest of an unknown type gets no hasher, and the verdict on it then passes. The reference
    // is to EntryFile's own expected_, which outlives the checks.
    explicit Checks(const Expected& e) : e(e) {
        if (e.digest && e.digest->known()) served_hash.emplace(e.digest->type);
        if (e.open_digest && e.open_digest->known()) decoded_hash.emplace(e.open_digest->type);
    }

    void served(std::string_view piece) {
        served_total += piece.size();
        // Exactly max_bytes is still accepted: with a bound of 10, a total of 10 passes and 11
        // throws, before the piece is hashed or, in copy(), written.
        if (served_total > e.max_bytes)
            throw Refused(Refused::Kind::too_large,
                          "larger than the " + std::to_string(e.max_bytes) + " bytes expected", e.max_bytes);
        if (served_hash) served_hash->update(piece);
    }

    // `compressed`: what the decoder has read so far; a stream's bound grows with it.
    void decoded(std::string_view block, unsigned long long compressed) {
        decoded_total += block.size();
        const unsigned long long bound = decoded_bound(e.open_size, compressed);
        if (decoded_total > bound)
            throw Refused(Refused::Kind::decoded_too_large,
                          "decoded larger than the " + std::to_string(bound) + " bytes expected", bound);
        if (decoded_hash) decoded_hash->update(block);
    }

    const Expected& e;
    std::optional<Hasher> served_hash, decoded_hash;
    unsigned long long served_total = 0, decoded_total = 0;
    bool decoding = false;  // decoded() is to be judged
    // Set before the verdict is given, so a digest is judged once per reading; a later call
    // returns without comparing, even if the first one threw.
    bool served_checked = false, decoded_checked = false;
};

bool unchecked(const Expected& e) { return e.digest && !e.digest->known(); }

unsigned long long served_bound(std::optional<unsigned long long> size, unsigned long long largest_declared) {
    return size ? *size : http::unknown_size_bound(largest_declared);
}

std::string decompress_failure_text(const DecompressFailure& f) {
    using Reason = DecompressFailure::Reason;
    // Tested before the format, so a cut-off stream reads the same for every format; a gzip
    // failure of another kind falls through to the decoder's own detail.
    if (f.reason == Reason::truncated) return "Compressed file ended before the end-of-stream marker was reached";
    if (f.format == Compression::gzip && f.reason == Reason::not_format)
        return "Not a gzipped file (" + py_bytes_repr(f.detail) + ")";
    if (f.format == Compression::bzip2) return "Invalid data stream";
    return f.detail;
}

EntryFile::EntryFile(Expected expected) : expected_(std::move(expected)) {}
EntryFile::~EntryFile() = default;

long EntryFile::fetch(const std::string& url, const http::Options& base_options, fs::FileBeside& file,
                      std::optional<Compression> format, fs::FileBeside* db, const std::function<void(long)>& attempt) {
    http::Options options = base_options;
    options.max_bytes = expected_.max_bytes;
    if (!db) format.reset();
    unsigned long long consumed = 0;  // compressed bytes the decoder has read, on its thread
    return http::kDownloadRetries.request(
        [&]() -> long {
            decode_error_ = nullptr;
            consumed = 0;
            checks_ = std::make_unique<Checks>(expected_);
            // Both threads use this object but different fields: the download updates the served
            // ones, the decoder the decoded ones. consumed is touched by the decoder alone while
            // it runs.
            Checks& checks = *checks_;
            checks.decoding = format.has_value();
            file.rewind();
            if (db) db->rewind();
            int p[2] = {-1, -1};
            // Close-on-exec keeps a program started meanwhile from inheriting the write end, which
            // would hold the pipe open and leave the decoder waiting for its end.
            if (format && ::pipe2(p, O_CLOEXEC) != 0) throw_errno();
            fs::Fd read_end(p[0]), write_end(p[1]);
            if (format) ::fcntl(write_end.get(), F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups; the default works too
            std::thread decoder;
            if (format) {
                decoder = std::thread([&] {
                    auto source = [&](char* buf, size_t n) -> size_t {
                        for (;;) {
                            ssize_t got = ::read(read_end.get(), buf, n);
                            if (got >= 0) {
                                consumed += static_cast<unsigned long long>(got);
                                return static_cast<size_t>(got);
                            }
                            if (errno != EINTR) throw_errno();
                        }
                    };
                    // An exception leaving a thread's function would end the process, so it is
                    // kept here and rethrown by check_decoded() in the caller's thread.
                    try {
                        decompress_into(*format, source, *db, XzInput::xz_or_lzma,
                                        [&](std::string_view block) { checks.decoded(block, consumed); });
                    } catch (...) {
                        decode_error_ = std::current_exception();
                    }
                    // The rest is read and dropped, so that the download never blocks on a full pipe.
                    char sink[65536];
                    for (;;) {
                        ssize_t n = ::read(read_end.get(), sink, sizeof sink);
                        if (n == 0 || (n < 0 && errno != EINTR)) break;
                    }
                });
            }
            auto finish_decoder = [&] {
                // Closing comes first: the decoder thread reads until the pipe ends, so joining
                // before that would never return.
                write_end.reset();
                if (decoder.joinable()) decoder.join();
            };
            http::Result r;
            try {
                r = http::get(url, options, [&](const http::Response& head, std::string_view piece) {
                    // The decoder then sees an empty input, and whatever it makes of that waits in
                    // decode_error_; hence the caller's status rule comes before check_decoded().
                    if (head.status != 200) return false;  // refused whatever it holds: not read
                    file.write(piece);
                    // The transfer's own bound (max_bytes) ends a longer body first.
                    checks.served_total += piece.size();
                    if (checks.served_hash) checks.served_hash->update(piece);
                    if (write_end && !write_all(write_end.get(), piece)) throw_errno();
                    return true;
                });
            } catch (...) {
                // The thread must be joined on this path too: destroying a joinable std::thread
                // ends the process, and it still refers to locals of this attempt.
                finish_decoder();
                throw;
            }
            finish_decoder();
            if (attempt) attempt(r.response.status);
            return r.response.status;
        },
        [this](const std::string& again) {
            logger().warning("download of " + expected_.shown + " tried again: " + again);
        });
}

unsigned long long EntryFile::copy(const std::string& from, fs::FileBeside* to) {
    const fs::Fd in = fs::must_open_regular(from);
    return copy(in.get(), from, to);
}

unsigned long long EntryFile::copy(int in, const std::string& shown, fs::FileBeside* to) {
    checks_ = std::make_unique<Checks>(expected_);
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno(shown);
        if (n == 0) break;
        std::string_view piece(buf.data(), static_cast<size_t>(n));
        // The check comes before the write. With max_bytes 1500000 and full reads, the first
        // 1048576 bytes are written and the second read, making 2097152, throws before any of it
        // reaches the target.
        checks_->served(piece);
        if (to) to->write(piece);
    }
    return checks_->served_total;
}

void EntryFile::take(std::string_view body) {
    checks_ = std::make_unique<Checks>(expected_);
    checks_->served(body);
}

void EntryFile::check_served() {
    if (!checks_ || checks_->served_checked) return;
    checks_->served_checked = true;
    if (!checks_->served_hash) return;
    const std::string got = checks_->served_hash->hex_digest();
    if (got != ascii_lower(expected_.digest->value))
        throw Refused(Refused::Kind::checksum, mismatch("checksum mismatch: ", *expected_.digest, got));
}

void EntryFile::decode(Compression format, const std::string& compressed, fs::FileBeside& db) {
    const fs::Fd in = fs::must_open_regular(compressed);
    decode(format, in.get(), compressed, db);
}

void EntryFile::decode(Compression format, int in, const std::string& shown, fs::FileBeside& db) {
    // Checks left by copy() or take() are kept, so check_served() can still judge that reading.
    // The decoded totals are not reset either, so one reading allows one decode.
    if (!checks_) checks_ = std::make_unique<Checks>(expected_);
    struct stat st;
    // The descriptor may stand at its end after copy(), hence the return to the start. The full
    // size is known here and bounds every block alike.
    if (::fstat(in, &st) != 0 || ::lseek(in, 0, SEEK_SET) != 0) throw_errno(shown);
    const auto size = static_cast<unsigned long long>(st.st_size);
    decode_error_ = nullptr;
    checks_->decoding = true;
    decompress_into(format, fd_source(in, shown), db, XzInput::xz_or_lzma,
                    [&](std::string_view block) { checks_->decoded(block, size); });
    check_decoded();
}

void EntryFile::copy_and_decode(Compression format, int in, const std::string& shown, fs::FileBeside& db) {
    checks_ = std::make_unique<Checks>(expected_);
    struct stat st;
    if (::fstat(in, &st) != 0) throw_errno(shown);
    const auto size = static_cast<unsigned long long>(st.st_size);
    decode_error_ = nullptr;
    checks_->decoding = true;
    const ByteSource file = fd_source(in, shown);
    // The bytes pass the checks of a copy as the decoder reads them.
    auto source = [&](char* buf, size_t n) {
        const size_t got = file(buf, n);
        checks_->served(std::string_view(buf, got));
        return got;
    };
    try {
        decompress_into(format, source, db, XzInput::xz_or_lzma,
                        [&](std::string_view block) { checks_->decoded(block, size); });
    } catch (const Refused& e) {
        // copy() would have met this before any decoding, so it goes on at once; a
        // decoded_too_large is held back until the rest of the file has been read.
        if (e.kind == Refused::Kind::too_large) throw;
        decode_error_ = std::current_exception();
    } catch (const OSError&) {
        throw;  // the file's read, as a copy meets it
    } catch (...) {
        decode_error_ = std::current_exception();
    }
    // The rest is read as a copy reads it: a longer file or a wrong checksum is said first.
    std::vector<char> buf(1 << 16);
    while (const size_t got = file(buf.data(), buf.size())) checks_->served(std::string_view(buf.data(), got));
    // A file with both a wrong checksum and a broken stream is reported for its checksum, since
    // this throws before the stored decoder error is looked at.
    check_served();
    check_decoded();
}

std::string EntryFile::decode(Compression format, std::string_view body) {
    if (!checks_) checks_ = std::make_unique<Checks>(expected_);
    decode_error_ = nullptr;
    checks_->decoding = true;
    // The decoder's own output limit is set to the largest value, so the bound applied to each
    // block in decoded() is what stops an oversized result.
    std::string out = decompress_bytes(format, body, std::numeric_limits<std::size_t>::max(), XzInput::xz_only,
                                       [&](std::string_view block) { checks_->decoded(block, body.size()); });
    check_decoded();
    return out;
}

void EntryFile::check_decoded() {
    // A decoder error outranks the digest, as the hash then covers only part of the content.
    if (decode_error_) std::rethrow_exception(std::exchange(decode_error_, nullptr));
    if (!checks_ || !checks_->decoding || checks_->decoded_checked) return;
    checks_->decoded_checked = true;
    if (!checks_->decoded_hash) return;
    const std::string got = checks_->decoded_hash->hex_digest();
    if (got != ascii_lower(expected_.open_digest->value))
        throw Refused(Refused::Kind::decoded_checksum,
                      mismatch("decoded checksum mismatch: ", *expected_.open_digest, got));
}

}  // namespace tool::repo
