#pragma once
// The programs of this project that a run starts, found through their settings, the
// installation or the build tree. Apart from the settings seam because it judges folders
// (tool::fs), which in turn read no setting.
#include <string>
#include <string_view>

namespace tool::settings {

/// The program `name` of this project to run, the first of: the setting TARNIXER_<setting> when
/// it is not empty; with `from_working_dir`, `name` in the working directory when it and that
/// folder are kept from other users (fs::program_kept_from_others; else passed over with a
/// warning on standard error, once); `name` beside the
/// running program (an installation); the build tree's place for it, `name` or `name`/`name` in
/// the running program's folder or its parent, only where a CMakeCache.txt marks that folder as a
/// build tree, so an installed program never runs a stray file; else `name` for the PATH. Only
/// runnable regular files count.
std::string project_program(std::string_view name, std::string_view setting, bool from_working_dir = false);

/// The Koji command-line client to run: project_program("koji", "KOJI_CLIENT").
std::string koji_client();

/// The ksymcheck to run: project_program("ksymcheck", "KSYMCHECK"). The one built or installed with
/// this program knows its own reference lists and result paths; another from the PATH may not.
std::string ksymcheck_program();

}  // namespace tool::settings
