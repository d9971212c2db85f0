#pragma once
// The settings of one data-collection run, filled once from the configuration file's section
// "global" and then from the `data` sub-command's options (the command line wins).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ovdata/config.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"

namespace ovdata {

class OptionError : public tool::PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "OptionError"; }
};

/// Process-wide record, never instantiated. Written by load() on the main thread before any
/// worker exists, only read afterwards.
struct Option {
    Option() = delete;

    static inline std::optional<std::string> src_os_name;
    static inline std::optional<std::string> dst_os_name;
    static inline std::optional<std::string> src_repo;
    static inline std::optional<std::string> dst_repo;
    static inline std::optional<std::string> src_debug_repo;
    static inline std::optional<std::string> dst_debug_repo;
    static inline std::optional<std::string> arch;
    static inline std::optional<std::string> log_level;
    static inline std::optional<std::string> log_dir;
    static inline std::optional<int64_t> thread_pool_size;
    static inline std::optional<std::string> tmp_dir;
    static inline std::optional<std::string> output_dir;
    static inline std::vector<std::string> skip_src_rpms;
    static inline std::optional<std::string> task = std::string("all");

    /// Fills the fields from `config`, then from `args`: the `data` sub-command's fields as a
    /// JSON object, null (or a missing member) for an option not given. Raises OptionError for
    /// an architecture or task outside the allowed lists; the reader's errors pass unchanged.
    static void load(const Config& config, const tool::Json& args);

    /// Back to the values the fields hold before any load (a new run in the same process).
    static void reset();
    /// A text setting the step cannot go without; TypeError naming it (its key in the
    /// configuration file, as "tmp-dir") when neither the file nor the command line gave it.
    static const std::string& required(const std::optional<std::string>& value, const char* key);
    [[noreturn]] static void missing(const char* key);
};

/// The name the data-collection modules use for the record.
using opt = Option;

}  // namespace ovdata
