#pragma once
// One binary RPM of a comparison: unpacked into temporary directories below the work directory
// together with its debug-information package, and inventoried (configuration files, service
// units, headers, commands, libraries, ELF shared objects, static libraries, Java archives,
// symbolic links, Module.symvers). Its header fields come from the package file or from a
// repository's primary database.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/magicfile.hpp"
#include "collector/pkgcore.hpp"
#include "collector/unpackdir.hpp"
#include "tool/base/ordered_map.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"
#include "tool/mapping.hpp"

namespace collector {

class DebugRpm;
namespace pathglob {
class TreeView;
}

/// Matched from the start of a base name: every name holding ".so" before a line break.
inline constexpr const char* SO_PATTERN = ".*\\.so.*";

/// Whether `base_name` matches SO_PATTERN.
bool so_pattern_match(std::string_view base_name);

using tool::OrderedMap;

using PathList = std::vector<std::string>;
using PathMap = OrderedMap<std::string>;
using PathListMap = OrderedMap<PathList>;

/// Where the path-pattern dispatch puts one installed path.
enum class DispatchKind { none, cmd, service, config, so };
/// The first of the command, service, configuration and shared-object patterns that matches.
DispatchKind dispatch_kind(std::string_view path);

class BinaryRpm : public RpmBase {
public:
    /// Reads the header of a local package file (a uri beginning with "http" reads nothing).
    BinaryRpm(std::string uri, std::string work_path);
    ~BinaryRpm() override;

    /// Attaches the debug-information package that `run` unpacks first.
    void set_symbolpkg(std::shared_ptr<DebugRpm> associate_symbolpkg);
    const std::shared_ptr<DebugRpm>& associate_symbolpkg() const { return _associate_symbolpkg; }

    /// Unpacks the attached debug package and the package, then fills every inventory; with
    /// trees kept by the last clean(), uses them and the inventories as they stand.
    void run();
    /// Removes every unpack directory; the keys of `_extract_info` stay, each without a handle.
    /// While a room is given (keep_trees_in), the trees of a whole run stay instead when the
    /// room holds them (trees kept already stay without taking more), for the next run; the
    /// first clean once no room is given removes them.
    void clean() override;
    /// Gives the room in which clean() keeps trees (the header comparisons' unpacking then
    /// serves the package's own comparison after them); nullptr keeps none from now on.
    void keep_trees_in(TreeRoom* room) { tree_room_ = room; }
    /// Removes trees that clean() kept and no run has used; nothing otherwise.
    void release_kept_trees();

    /// Unpacks through the base's own unpack directory and sorts the header's file list.
    void walk_files() override;
    /// Sorts `file_lists` by the command, service, configuration and shared-object patterns;
    /// true when any of the four lists holds something.
    bool dispatch_files();

    /// The part of `fullname` before its last ".so"; tool::ValueError when there is none.
    static std::string get_sofile_simple_name_strict(const std::string& fullname);
    /// [name, operator, version] of a dependency text such as "glibc >= 2.28"; an unversioned
    /// text gives [text, "", ""].
    static std::vector<std::string> analyse_name(const std::string& item);
    /// True for a package whose name holds "-devel"; nothing otherwise (not the value false).
    std::optional<bool> is_header() const;

    /// Fills the header fields from one package of a repository's primary database.
    void read_header_from_dbs(const std::string& name, const std::string& arch, const std::string& version,
                              const std::string& release, int64_t pkg_key, const std::string& epoch,
                              const std::string& source_rpm, tool::repo::SqliteConnection& primary);
    /// The dependency texts of `table` ("requires", "provides", "conflicts", "obsoletes").
    static std::vector<std::string> _query_deps_by_table(const std::string& table, int64_t pkg_key,
                                                         tool::repo::SqliteConnection& primary);
    /// Every name the files table holds for the package.
    static std::vector<std::string> _query_filelist(int64_t pkg_key, tool::repo::SqliteConnection& primary);

    // Getters: the stored containers themselves. Those that index a per-directory inventory
    // need a successful run (UnsetFieldError before, tool::KeyError when nothing was stored).
    OrderedMap<std::unique_ptr<UnpackDir>>& get_extract_info() { return _extract_info; }
    tool::Json& get_library_files() { return _library_files; }
    PathList& get_header_files() { return _header_files.at(current_dir()); }
    PathList& get_config_files() { return _config_files.at(current_dir()); }
    PathList& get_simple_config_files() { return _configfiles; }
    PathList& get_service_files() { return _service_files.at(current_dir()); }
    PathList& get_simple_service_files() { return _servicefiles; }
    PathList& get_cmd_files() { return _cmd_files.at(current_dir()); }
    std::string& get_module_file() { return _module_file.at(current_dir()); }
    PathList& get_simple_cmd_files() { return _cmdfiles; }
    PathMap& get_link_files() { return _link_files; }
    PathList& get_elf_files() { return sofiles; }
    PathList& get_simple_elf_files() { return libfiles; }
    PathList& get_static_library_files() { return _static_library_file.at(current_dir()); }
    /// libmagic's answers for the files of the current unpacking, for whoever types them again.
    magicfile::TypeCache& file_types() { return _file_types; }

    // Unpacking and the collectors, in the order run calls them. Each works below
    // extract_dir_name and only adds to its inventory.
    void do_rpm_cpio();
    void _collect_config_file();
    void _collect_library_files();
    void _check_lib_type(const std::string& file_path);
    void _collect_service_files();
    void _collect_header_files();
    void _collect_cmd_files();
    void _collect_module_files();
    void _collect_link_files();
    void search_elf_file();
    void _collect_jar_file();
    void _search_static_library_file();

    // State, in the order the constructor sets it.
    PathMap elf_executable_files;
    PathMap text_executable_files;
    PathMap config_files;
    PathMap dirs;
    std::shared_ptr<DebugRpm> _associate_symbolpkg;
    std::string _work_dir;
    std::string rpm_path;
    OrderedMap<std::unique_ptr<UnpackDir>> _extract_info;
    std::optional<std::string> debuginfo_extract_path;
    /// Why the debug package could not be had or unpacked, when that happened: the comparison
    /// went on without its debug information.
    std::optional<std::string> debuginfo_error;
    Field<std::string> extract_dir_name{"extract_dir_name"};
    std::vector<std::string> _text_mime{"text/plain"};
    std::vector<std::string> _library_mime{"application/x-sharedlib", "application/x-pie-executable"};
    std::vector<std::string> _archive_mime{"application/x-archive"};
    std::vector<std::string> _head_mime{"text/x-c", "text/x-c++"};
    PathListMap _config_files;
    tool::Json _library_files = tool::Json::object();
    PathListMap _service_files;
    PathListMap _header_files;
    PathListMap _cmd_files;
    PathMap _module_file;
    PathMap _link_files;
    PathList sofiles;
    /// Package location -> the Java archives found, each once, in order of discovery.
    PathListMap _jar_files;
    PathListMap _static_library_file;
    PathList _cmdfiles;
    PathList _configfiles;
    PathList _servicefiles;
    PathList libfiles;

private:
    magicfile::TypeCache _file_types;
    // The one reading of the tree the inventories walk, while do_rpm_cpio fills them.
    const pathglob::TreeView* view_ = nullptr;
    TreeRoom* tree_room_ = nullptr;
    std::uint64_t unpacked_room_ = 0;  // the disk room of the last run's trees; 0 when it did not end
    enum class Kept { no, held, in_use } kept_ = Kept::no;
    const std::string& current_dir() const { return need(extract_dir_name); }
    /// Empties the flat lists of unpacked paths (ELF objects, libraries, Java archives).
    void forget_unpacked_tree();
    /// The per-directory pattern collectors: an empty entry first, then every produced path
    /// that passes the file test and, when `mimes` is given, the content test.
    void collect_by_patterns(PathListMap& inventory, const std::vector<std::string>& patterns,
                             const std::vector<std::string>* mimes);
};

}  // namespace collector
