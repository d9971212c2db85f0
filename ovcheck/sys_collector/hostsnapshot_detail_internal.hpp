#pragma once
// Helpers the topic collectors share: host files and listings through the system-path seam,
// with errors that name the host's own path.
#include <string>
#include <string_view>
#include <vector>

namespace ovcheck::snapshot_detail {

/// Where this process finds the fixed host path `fixed`.
std::string host_path(std::string_view fixed);

/// The whole text of a host file, strictly decoded as UTF-8, with "\r\n" and "\r" read as "\n".
/// tool::OSError naming `fixed` when it cannot be read, tool::UnicodeDecodeError when it is not
/// text.
std::string read_host_text(const std::string& fixed);

/// The entry names of a host directory in byte order; tool::OSError naming `fixed`.
std::vector<std::string> host_listing(const std::string& fixed);

/// The lines of `text`, each with its "\n" kept (the last one may lack it).
std::vector<std::string> lines_with_ends(const std::string& text);

}  // namespace ovcheck::snapshot_detail
