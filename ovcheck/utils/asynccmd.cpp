#include "ovcheck/utils/asynccmd.hpp"

#include "ovcheck/utils/utils.hpp"
#include "tool/base/pytext.hpp"

namespace ovcheck {

tool::Argv command_words(const std::string& command_line) { return tool::py_split(command_line); }

std::vector<std::string> async_command(const std::string& command_line) {
    std::string out = tool::universal_newlines(run_command(command_words(command_line)));
    std::vector<std::string> lines = tool::py_split(out, "\n");
    // The piece behind the last line end is no line.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace ovcheck
