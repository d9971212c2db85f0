// Byte streams: buffered files, bytes in memory and windows over a shared stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "ovdata/pkgreader.hpp"
#include "ovdata/pkgreader_internal.hpp"
#include "tool/fs/regular.hpp"

namespace ovdata {

using detail::kClosedMessage;

// A short count from readinto is taken as the end of the stream, so an implementation must fill
// the whole request whenever it still has the bytes. A negative n reads to the end.
std::string ByteStream::read(int64_t n) {
    std::string out;
    if (n == 0) return out;
    constexpr size_t kStep = size_t{1} << 20;
    const size_t want = n < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(n);
    // Grow with the data that actually arrives: a size taken from the input never decides
    // an allocation by itself.
    while (out.size() < want) {
        // The first two steps are 1 MiB and later ones double the string. Reading a 5 MiB stream
        // to its end asks for 1, 1, 2 and 4 MiB; the last step gets only 1 MiB and stops the loop.
        size_t step = std::min(want - out.size(), std::max(kStep, out.size()));
        size_t old = out.size();
        out.resize(old + step);
        size_t got = readinto(out.data() + old, step);
        out.resize(old + got);
        if (got < step) break;
    }
    return out;
}

// Goes byte by byte so that the stream stays just behind the newline, which is kept in the result.
// A negative n sets no limit, and an empty result for any n but 0 means the stream has ended.
std::string ByteStream::readline(int64_t n) {
    std::string line;
    while (n < 0 || static_cast<int64_t>(line.size()) < n) {
        int c = read_byte();
        if (c < 0) break;
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return line;
}

int ByteStream::read_byte() {
    char c;
    // The cast keeps a 0xff byte at 255, distinct from the -1 that marks the end.
    return readinto(&c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
}

// --- FileStream ------------------------------------------------------------------------------

// Only a regular file is read (a package can be any entry of a folder someone else fills): a
// FIFO, device or socket fails the open, naming the path, and so does a link whose owner owns
// neither the file it leads to nor this run; a directory too, in the words its first read would
// have given. A link counts as what it points to.
FileStream::FileStream(const std::string& path)
    : path_(path), fd_(tool::fs::open_regular(path, tool::fs::FinalLink::owner_matched)) {
    if (!fd_) tool::throw_errno(path);
    // Left uninitialised, since only the buf_len_ bytes a pread has filled are handed out.
    buf_ = std::make_unique_for_overwrite<char[]>(kBufSize);
}

// Opening names the path in its error; a failed read does not, except for a directory, whose
// failure stands for the failed open.
void FileStream::read_failed() const {
    // Relies on errno from the failed pread, so nothing may run between that call and this one.
    if (errno == EISDIR) throw tool::OSError(EISDIR, path_);
    tool::throw_errno();
}

void FileStream::check_open() const {
    if (!fd_) throw tool::ValueError(kClosedMessage);
}

// The buffer mirrors the file from file_pos_ for buf_len_ bytes, and the next byte to deliver lies
// at file_pos_ + buf_pos_. Reads go through pread with that position, so the descriptor's own
// offset plays no part. Loops until n bytes are delivered or the file ends.
size_t FileStream::readinto(char* buf, size_t n) {
    check_open();
    size_t total = 0;
    while (n > 0) {
        size_t avail = buf_len_ - buf_pos_;
        if (avail > 0) {
            size_t c = std::min(avail, n);
            std::memcpy(buf, buf_.get() + buf_pos_, c);
            buf_pos_ += c;
            buf += c;
            n -= c;
            total += c;
            continue;
        }
        const int64_t pos = file_pos_ + static_cast<int64_t>(buf_pos_);
        // A request at least as large as the buffer goes straight to the caller's memory, saving a
        // copy. The emptied buffer is then placed behind the bytes read, which keeps tell() right.
        if (n >= kBufSize) {
            ssize_t r = ::pread(fd_.get(), buf, n, pos);
            if (r < 0) {
                if (errno == EINTR) continue;
                read_failed();
            }
            file_pos_ = pos + r;
            buf_len_ = buf_pos_ = 0;
            if (r == 0) break;
            buf += r;
            n -= static_cast<size_t>(r);
            total += static_cast<size_t>(r);
            continue;
        }
        ssize_t r = ::pread(fd_.get(), buf_.get(), kBufSize, pos);
        if (r < 0) {
            if (errno == EINTR) continue;
            read_failed();
        }
        // Set only after a successful pread, so a retry after EINTR computes the same position
        // again. At the end of the file the buffer becomes empty and the position stays where it
        // was.
        file_pos_ = pos;
        buf_len_ = static_cast<size_t>(r);
        buf_pos_ = 0;
        if (r == 0) break;
    }
    return total;
}

int FileStream::read_byte() {
    if (buf_pos_ < buf_len_) return static_cast<unsigned char>(buf_[buf_pos_++]);
    // With the buffer used up, the base version asks readinto for one byte, which refills the
    // whole buffer for the calls that follow.
    return ByteStream::read_byte();
}

int64_t FileStream::tell() {
    check_open();
    return file_pos_ + static_cast<int64_t>(buf_pos_);
}

int64_t FileStream::seek(int64_t offset, int whence) {
    check_open();
    int64_t target = offset;
    if (whence == 1) {
        target = tell() + offset;
    } else if (whence == 2) {
        struct stat st;
        if (::fstat(fd_.get(), &st) != 0) tool::throw_errno(path_);
        target = st.st_size + offset;
    } else if (whence != 0) {
        throw tool::ValueError("invalid whence (" + std::to_string(whence) + ", should be 0, 1 or 2)");
    }
    if (target < 0) throw tool::OSError(EINVAL);
    // A target inside the buffer only moves buf_pos_. With file_pos_ 1000 and buf_len_ 500,
    // seeking to 1200 sets buf_pos_ to 200, and 1500 is still accepted because the next read
    // refills from there; 1501 drops the buffer. Targets past the end of the file are allowed and
    // simply read nothing.
    if (target >= file_pos_ && target <= file_pos_ + static_cast<int64_t>(buf_len_)) {
        buf_pos_ = static_cast<size_t>(target - file_pos_);
    } else {
        file_pos_ = target;
        buf_len_ = buf_pos_ = 0;
    }
    return target;
}

void FileStream::close() { fd_.reset(); }

// --- MemoryStream ----------------------------------------------------------------------------

void MemoryStream::check_open() const {
    if (closed_) throw tool::ValueError(kClosedMessage);
}

size_t MemoryStream::readinto(char* buf, size_t n) {
    check_open();
    const int64_t size = static_cast<int64_t>(data_.size());
    // seek may leave pos_ past the end; without this test the subtraction below would go negative
    // and turn into a huge size_t.
    if (pos_ >= size) return 0;
    size_t c = std::min(n, static_cast<size_t>(size - pos_));
    std::memcpy(buf, data_.data() + pos_, c);
    pos_ += static_cast<int64_t>(c);
    return c;
}

int64_t MemoryStream::tell() {
    check_open();
    return pos_;
}

int64_t MemoryStream::seek(int64_t offset, int whence) {
    check_open();
    // An invalid whence is computed here as if it were 2, but is refused before pos_ changes.
    int64_t target = whence == 0 ? offset : whence == 1 ? pos_ + offset : static_cast<int64_t>(data_.size()) + offset;
    if (whence < 0 || whence > 2)
        throw tool::ValueError("invalid whence (" + std::to_string(whence) + ", should be 0, 1 or 2)");
    if (target < 0) throw tool::ValueError("negative seek value " + std::to_string(target));
    pos_ = target;
    return pos_;
}

// --- FileWrapper -----------------------------------------------------------------------------

FileWrapper::FileWrapper(std::shared_ptr<ByteStream> file_obj, int64_t start, std::optional<int64_t> size)
    : file_obj_(std::move(file_obj)), start_(start) {
    if (size) {
        size_ = *size;
    } else {
        // Measuring moves the shared stream to its end, which does no harm here because every read
        // of a window seeks first.
        size_ = file_obj_->seek(0, 2) - start;
    }
}

// Clamps a request to what is left of the window; an absent, zero or negative size means all of
// it. With 10 bytes left, 4 gives 4, while 0 and 25 both give 10.
int64_t FileWrapper::num(std::optional<int64_t> size) const {
    const int64_t rest = std::max<int64_t>(remain(), 0);
    if (!size || *size <= 0 || *size > rest) return rest;
    return *size;
}

std::string FileWrapper::read(std::optional<int64_t> size) {
    // Other windows may have moved the shared stream since the last call, so it is put back to
    // this window's own position.
    file_obj_->seek(start_ + pos_);
    const int64_t n = num(size);
    pos_ += n;
    return file_obj_->read(n);
}

size_t FileWrapper::readinto(char* buf, size_t n) {
    file_obj_->seek(start_ + pos_);
    const int64_t count = num(static_cast<int64_t>(std::min<size_t>(n, std::numeric_limits<int64_t>::max())));
    pos_ += count;
    size_t total = 0;
    while (total < static_cast<size_t>(count)) {
        size_t got = file_obj_->readinto(buf + total, static_cast<size_t>(count) - total);
        if (got == 0) break;
        total += got;
    }
    return total;
}

std::string FileWrapper::readline(std::optional<int64_t> size) {
    file_obj_->seek(start_ + pos_);
    const int64_t n = num(size);
    std::string line = file_obj_->readline(n);
    // Advances by the line's real length, as a line usually ends before the n bytes allowed.
    pos_ += static_cast<int64_t>(line.size());
    return line;
}

// The size limits all lines together, not each one. With a size of 10 and lines of 6 bytes, the
// first call returns 6 bytes, the second a line cut to 4, and the third nothing. The spent budget
// has to be caught before readline, because num would take 0 as the whole rest of the window.
std::optional<std::string> FileWrapper::Lines::next() {
    if (done_) return std::nullopt;
    if (!started_) {
        started_ = true;
        budget_ = w_.num(size_);
    } else if (budget_ <= 0) {
        // The budget is spent: stop rather than reading on past it.
        done_ = true;
        return std::nullopt;
    }
    std::string line = w_.readline(budget_);
    budget_ -= static_cast<int64_t>(line.size());
    if (line.empty()) {
        done_ = true;
        return std::nullopt;
    }
    return line;
}

// Moves only the window's position; the shared stream follows at the next read. A result before
// the start becomes 0 instead of an error, and one past the end is kept, leaving nothing to read.
void FileWrapper::seek(int64_t offset, int whence) {
    if (whence == 0)
        pos_ = offset;
    else if (whence == 1)
        pos_ += offset;
    else
        pos_ = size_ + offset;
    if (pos_ < 0) pos_ = 0;
}

}  // namespace ovdata
