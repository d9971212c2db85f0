/*
 * Moves each given text into its metadata record and files records under their names: requests in
 * a group, groups in the repository. Both add methods take their argument by value, so changing
 * the caller's own copy afterwards does not reach the stored one.
 */
#include "mirrorcompare/mirrormeta.hpp"

#include <utility>

namespace mirrorcompare {

RepoMetaData::RepoMetaData(std::string type, std::string checksum, std::string location, std::string timestamp,
                           std::string size)
    : type(std::move(type)),
      checksum(std::move(checksum)),
      location(std::move(location)),
      timestamp(std::move(timestamp)),
      size(std::move(size)) {}

PackageReq::PackageReq(std::string type, std::string name) : type(std::move(type)), name(std::move(name)) {}

CompsGroup::CompsGroup(std::string id, std::string name, std::string description, std::string default_,
                       std::string uservisible)
    : id(std::move(id)),
      name(std::move(name)),
      description(std::move(description)),
      default_(std::move(default_)),
      uservisible(std::move(uservisible)) {}

void CompsGroup::add_request(PackageReq request) {
    // The key is copied out first because the same call moves the request, name included, into the
    // map.
    std::string key = request.name;
    package_dict.set(key, std::move(request));
}

void RepoComps::add_group(CompsGroup group) {
    std::string key = group.name;
    comps_groups.set(key, std::move(group));
}

}  // namespace mirrorcompare
