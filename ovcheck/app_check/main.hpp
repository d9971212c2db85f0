#pragma once
// The application check driver: every application unpacked in turn, checked against the target
// repositories (repository mode) or the release-pair data file (database mode), graded, and
// written as one result file.
#include <string>
#include <utility>
#include <vector>

#include "ovcheck/app_check/elf_check/objreader.hpp"
#include "tool/base/pyjson.hpp"

namespace ovcheck {

/// Database mode for one application.
class CheckApp {
public:
    explicit CheckApp(std::string path) : path(std::move(path)) {}

    /// The undefined-function count, the changed-function rows and the function entries.
    ELFReader::Result get_readobjfactss(const std::vector<std::string>& elf_list,
                                        const std::vector<std::string>& db_list) const;
    /// Script names first: the reverse of what it hands on.
    std::vector<tool::Json> get_ldd_infos(const std::vector<std::string>& ldd_db_list,
                                          const std::vector<std::string>& elf_list) const;
    /// {"provides", "requires"}: filled only for an RPM application (a package file, or any
    /// non-file item when the items are installed packages).
    tool::Json get_capmatch_infos(const std::vector<std::string>& all_installed_rpm_list,
                                  const std::vector<std::string>& ldd_db_list, bool is_installed_rpm) const;
    /// Whether any of the files has an RPATH or RUNPATH entry, even an empty one.
    bool has_rpath(const std::vector<std::string>& elf_list) const;
    /// Marks the entries of the functions that changed in a package the application takes a
    /// library from; an application with ELF files but no used function gets result 0.
    tool::Json& format_data(const std::vector<tool::Json>& objfactss, const std::vector<std::string>& pkg_name_list,
                            tool::Json& result) const;

    /// The application check record of `path`. SQLException (a CheckError) ends the run.
    static tool::Json run(const std::vector<std::string>& all_installed_rpm_list, const std::string& path,
                          const tool::Json& check_obj_dict, const std::vector<std::string>& elf_db_list,
                          const std::vector<std::string>& ldd_db_list, bool is_installed_rpm);

    std::string path;
};

/// Repository mode for one application.
class CheckAppByRepo {
public:
    explicit CheckAppByRepo(std::string path) : path(std::move(path)) {}

    /// The repository-mode record of `path`; the list of all items and the installed flag are
    /// accepted for the driver's sake and not used.
    static tool::Json run(const std::vector<std::string>& all_installed_rpm_list, const std::string& path,
                          const tool::Json& check_obj_dict, bool is_installed_rpm);

    std::string path;
};

/// The record of an application whose check failed: the default values, then "error" with the
/// error's text.
tool::Json error_record(const std::string& app_path, const std::string& error);

/// How one assessment ended: main's state and summaries, and the text of the CheckError that
/// ended a failed one (state -1; empty otherwise).
struct Assessment {
    int state = 0;
    std::vector<std::string> summaries;
    std::string error;
};

/// `main`, keeping the error's text for a caller that reports it.
Assessment assess(const std::string& app_check_path, const std::string& save_file = "app_check_result.json",
                  bool is_installed_rpm = false);

/// One assessment of the items of `app_check_path` (split at every ","; blanks kept, an empty
/// item names an installed package). Returns the state (1 compatible, 0 not, -1 the check
/// failed with a CheckError) and one summary per graded application name. The records go to
/// conf().output_jsondir() joined with `save_file`. Errors outside the CheckError family reach
/// the caller with no file written.
std::pair<int, std::vector<std::string>> main(const std::string& app_check_path,
                                              const std::string& save_file = "app_check_result.json",
                                              bool is_installed_rpm = false);

}  // namespace ovcheck
