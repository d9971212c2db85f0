#pragma once
// Plain records of repository metadata: the data entries of repomd.xml and the comps groups with
// their package requests. Values stay the texts the documents give; nothing is converted.
#include <optional>
#include <string>

#include "tool/base/ordered_map.hpp"
#include "tool/net/http.hpp"

namespace mirrorcompare {

/// One "data" entry of repomd.xml: one metadata file of the repository.
struct RepoMetaData {
    RepoMetaData(std::string type, std::string checksum, std::string location, std::string timestamp, std::string size);

    std::string type;
    std::string checksum;
    std::string location;   // relative to the repository's base address
    std::string timestamp;  // as written, not a number
    std::string size;       // as written, not a number
    /// The digest of the file at `location`, when the index gives it with its type.
    std::optional<tool::http::Checksum> digest;
    /// The digest and size of its decoded content ("open-checksum", "open-size"), when given.
    std::optional<tool::http::Checksum> open_digest;
    std::optional<unsigned long long> open_size;
    /// The largest size the index declares for any of its files: bounds a download of unknown size.
    unsigned long long largest_declared = 0;
};

/// One package request of a comps group.
struct PackageReq {
    PackageReq(std::string type, std::string name);

    friend bool operator==(const PackageReq&, const PackageReq&) = default;

    std::string type;
    std::string name;
};

/// One comps group; its requests are keyed by package name.
struct CompsGroup {
    CompsGroup(std::string id, std::string name, std::string description, std::string default_,
               std::string uservisible);

    /// Stores `request` under its name; a later request of the same name replaces the earlier.
    void add_request(PackageReq request);

    std::string id;
    std::string name;
    std::string description;
    std::string default_;     // "true"/"false" as written ("default" is a C++ keyword)
    std::string uservisible;  // "true"/"false" as written
    tool::OrderedMap<PackageReq> package_dict;
};

/// The comps groups of a repository, keyed by group name.
struct RepoComps {
    /// Stores `group` under its name; a later group of the same name replaces the earlier.
    void add_group(CompsGroup group);

    tool::OrderedMap<CompsGroup> comps_groups;
};

}  // namespace mirrorcompare
