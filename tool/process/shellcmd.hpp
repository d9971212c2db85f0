#pragma once
// Outside programs run for their text: an argument vector, its output decoded, and the echoing
// runner of the checks that show what a command printed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

struct ShellResult {
    int status = 0;   // exit status, or the negated signal number
    std::string out;  // standard output, UTF-8 with undecodable bytes dropped
    std::string err;  // standard error, likewise
};
/// Runs the argument vector `cmd_list` (never a shell; the program is looked up in PATH) with the
/// environment, session and working directory of this process, no time-out; `inmsg` goes to its
/// standard input. A program that cannot be started throws OSError; one that fails is no error.
ShellResult shell_cmd(const std::vector<std::string>& cmd_list, const std::optional<std::string>& inmsg = std::nullopt);

struct ShellOutput {
    int status = 0;
    std::string text;
};
/// Runs `cmd` with standard error merged into standard output, echoes the non-blank lines and a
/// verdict line to standard output and returns (status, those lines joined by "\n"). Never throws:
/// a time-out (`timeout` seconds, 0 or nothing for none) or any failure gives status 1 and a message.
ShellOutput run_shell_and_output(const std::vector<std::string>& cmd, std::optional<double> timeout = std::nullopt);

/// Output bytes as text: strict UTF-8, else strict GB18030 (whose UnicodeDecodeError escapes).
std::string _decode_data(std::string_view byte_data);

}  // namespace tool
