/*
 * Runs programs through run_process and turns their output bytes into text in one of two ways.
 * shell_cmd drops bytes that are not UTF-8, so odd output does not make it fail, while
 * run_shell_and_output goes through _decode_data, which tries UTF-8 and then GB18030 and can
 * throw. That throw ends in the runner's own catch block and becomes status 1.
 */
#include "tool/process/shellcmd.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdio>

#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"

namespace tool {

namespace {

std::string decode_gb18030(std::string_view bytes) {
    iconv_t cd = ::iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw_errno();
    // A GB18030 character never needs more than four UTF-8 bytes per input byte, so one iconv call
    // has room for the whole result.
    std::string out(bytes.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char* dst = out.data();
    size_t out_left = out.size();
    size_t rc = ::iconv(cd, &in, &in_left, &dst, &out_left);
    // Saved at once, because iconv_close may overwrite errno.
    int e = errno;
    ::iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) {
        // iconv stops at the start of the bad sequence: for "A" followed by 0xff, in_left is 1 and
        // the message names byte 0xff in position 1.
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

ShellResult shell_cmd(const std::vector<std::string>& cmd_list, const std::optional<std::string>& inmsg) {
    SpawnOptions options;
    options.new_session = false;
    options.input = inmsg.value_or(std::string());  // a pipe that is closed at once when empty
    ProcessResult r = run_process(cmd_list, options);
    return ShellResult{r.status, decode_utf8_ignore(r.out), decode_utf8_ignore(r.err)};
}

std::string _decode_data(std::string_view byte_data) {
    if (byte_data.empty()) return {};
    // UTF-8 has to be tried first, since many UTF-8 byte sequences are also valid GB18030 and
    // would decode to the wrong characters.
    if (is_valid_utf8(byte_data)) return std::string(byte_data);
    return decode_gb18030(byte_data);
}

ShellOutput run_shell_and_output(const std::vector<std::string>& cmd, std::optional<double> timeout) {
    try {
        SpawnOptions options;
        options.new_session = false;
        options.merge_stderr = true;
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
                // py_strip only decides whether the line is blank; a kept line retains its
                // indentation.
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

}  // namespace tool
