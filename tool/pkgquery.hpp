#pragma once
// Tests and parsers for RPM file names, and the unpack of a payload into the working directory.
#include <string>
#include <utility>
#include <vector>

namespace tool {

class RPMProxy {
public:
    RPMProxy() = delete;

    /// The markers of debug packages, in the order they are tested.
    static const std::vector<std::string> ignore_patterns;

    /// Package name of an RPM file name; ValueError("Failed parsing NEVRA.") when it does not parse.
    static std::string rpm_name(const std::string& rpm);
    /// (name, version) of an RPM file name.
    static std::pair<std::string, std::string> rpm_name_version(const std::string& rpm);
    /// The release's part after its last "."; empty when the release has no dot.
    static std::string rpm_standard_dist(const std::string& rpm);

    /// Ends in ".rpm", any letter case.
    static bool is_rpm_file(const std::string& rpm);
    /// Neither a debug-information nor a debug-source package by name.
    static bool is_rpm_focus_on(const std::string& rpm);
    static bool is_debuginfo_rpm(const std::string& rpm);

    /// Unpacks the payload of `package` below `dest` (the working directory by default) with the
    /// safe extractor. False when `package` does not exist or the unpack fails (logged).
    static bool perform_rpm_cpio(const std::string& package, const std::string& dest = ".");
};

}  // namespace tool
