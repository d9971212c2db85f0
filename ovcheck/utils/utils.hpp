#pragma once
// The utility package of the application checker: its configuration, logger, error kinds, file
// kinds, common helpers and downloads in one include, plus the command runner and the whole-body
// decompressor the checks share.
#include <cstdint>
#include <optional>
#include <string>

#include "ovcheck/utils/common.hpp"
#include "ovcheck/utils/config.hpp"
#include "ovcheck/utils/download.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/filekind.hpp"
#include "ovcheck/utils/log.hpp"
#include "tool/archive/decompress.hpp"
#include "tool/command.hpp"

namespace ovcheck {

/// Runs `argv` (never through a shell) with this process's environment, in `cwd` when given,
/// and returns its standard output. A command that cannot be started, ends with a non-zero
/// status or is killed by a signal raises ShellException naming the command and its stderr.
std::string run_command(const tool::Argv& argv, const std::optional<std::string>& cwd = std::nullopt);

/// run_command of `argv` whose argument `at` is the package file `path`, opened here as
/// tool::open_package_for_rpm opens it, so that the child reads that very file as its descriptor
/// 3: a FIFO or a link swapped in never holds or redirects it. ShellException naming the command
/// and `path` when the file is refused; the messages name `path` where the child names its
/// descriptor.
std::string run_command_on_package(tool::Argv argv, size_t at, const std::string& path);

/// The whole of `data` decompressed (Zstandard unless said otherwise), through the one stream
/// decompressor; its tool::DecompressFailure passes through, and more than `max_size` decoded
/// bytes is one too (reason too_large), before they are held.
std::string decompress(const std::string& data, tool::Compression format = tool::Compression::zstd,
                       size_t max_size = SIZE_MAX);

}  // namespace ovcheck
