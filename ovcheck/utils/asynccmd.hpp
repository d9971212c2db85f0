#pragma once
// Fixed command lines of the checker run as argument vectors, their output taken line by line.
#include <string>
#include <vector>

#include "tool/command.hpp"

namespace ovcheck {

/// The words of a fixed command line, split at runs of blanks ("a  -t b" is three words).
tool::Argv command_words(const std::string& command_line);

/// Runs `command_line` (split into words, never through a shell, with this process's
/// environment) to its end and returns the lines of its standard output in order, without line
/// ends ("\r\n" and "\r" count as line ends). ShellException, carrying the standard error, when
/// the program cannot be started or does not end with status 0.
std::vector<std::string> async_command(const std::string& command_line);

}  // namespace ovcheck
