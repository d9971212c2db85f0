#pragma once
// Helpers several checks share: MIME type reading and testing (links examined as links), the
// result writer, package lists, the path shortener and the RPM file-name parser.
#include <optional>
#include <string>
#include <vector>

#include "tool/base/pyjson.hpp"

namespace ovcheck {

/// Checks whether the application to assess is an RPM, installed or not.
bool is_check_provide_require(const std::string& inpath, bool is_installed_rpm);
/// Whether the MIME type libmagic gives `inpath` is in the list (see mime_in).
bool check_filetype(const std::string& inpath, const std::vector<std::string>& mine_type_list);
/// The type of the input file.
std::string get_filetype(const std::string& path);
/// The type of the input file the caller has open as `fd`.
std::string get_filetype(int fd, const std::string& path);
/// Stored as a JSON file: the compact JSON text, ASCII only, no newline.
void save_as_json(const std::string& outpath, const tool::Json& result = tool::Json::object());
/// Every RPM package: the "pkg_name" of every dependency item not provided by the origin OS.
std::vector<std::string> get_all_pkgs(const tool::Json& app_check_result);
/// The ELF file's path cleaned: a path below the temporary directory loses it and the unpack directory.
std::string pruge_elf_path(const std::string& path);
/// Parses an RPM package name: {"name", "version", "release", "arch"}, or nothing when the name does not fit.
std::optional<tool::Json> parse_rpm_name(const std::string& rpm_name);

}  // namespace ovcheck
