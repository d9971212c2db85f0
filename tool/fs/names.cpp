/*
 * Checks a file name given from outside, and makes the random and local-time parts of new names;
 * the functions share no state.
 */
#include "tool/fs/names.hpp"

#include <sys/random.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "tool/exception.hpp"

namespace tool::fs {

bool usable_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string random_name(size_t length, const std::optional<std::string>& shown) {
    // Lower case only: names stay distinct on file systems that ignore case.
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<unsigned char> bytes(length);
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so each round fills the rest from offset got; a
    // signal only repeats the call.
    while (got < length) {
        ssize_t n = ::getrandom(bytes.data() + got, length - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(shown);
        }
        got += static_cast<size_t>(n);
    }
    std::string out;
    // The minus 1 leaves out the closing NUL, so the index stays within 0 to 35: byte 37 gives
    // 'b'.
    for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
    return out;
}

std::string local_time_text(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[128];
    // Returns 0 when the text and its NUL exceed 128 bytes, which makes the result empty.
    size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

}  // namespace tool::fs
