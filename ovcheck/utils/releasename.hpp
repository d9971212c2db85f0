#pragma once
// The name and version of the running operating system, from its os-release file; for the
// Orvane family the release comes from the product-information file instead. Nothing is kept
// between calls.
#include <string>

namespace ovcheck {

/// The product-information file of the Orvane family (read through the system-path seam).
inline constexpr const char* PRODUCTINFO = "/etc/.productinfo";

/// The os-release fields the checker asks for; empty texts for absent fields.
struct OsRelease {
    std::string id;       // ID
    std::string version;  // VERSION_ID
    std::string name;     // NAME
    std::string like;     // ID_LIKE
};

/// The fields of "/etc/os-release", else of "/usr/lib/os-release", through the system-path seam;
/// all empty when neither exists. OSError when the file that exists cannot be read.
OsRelease read_os_release();

/// The distribution's NAME when `pertty` is true, else its ID, as written.
std::string os_name(bool pertty = false);
/// The running OS's version: for ID orvane (any case) whose ID_LIKE is not exactly "debian", the
/// product-information release (possibly empty); otherwise VERSION_ID.
std::string releasenamesion();
/// The release of the Orvane family: _productinfo_info() unchanged.
std::string _orvane_version();
/// The release from the product-information file ("Release (7.1 B)/" gives "7.1B"); empty when
/// the file does not exist or holds no match. Errors reading or decoding the file pass.
std::string _productinfo_info();

}  // namespace ovcheck
