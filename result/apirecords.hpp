#pragma once
// The header API records of a whole repository comparison (source package -> lookup name ->
// record), kept in a file of the work folder instead of memory: they grow with the release, and
// a package row reads only the few its ABI changes name.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tool/base/pyjson.hpp"
#include "tool/fs/spillfile.hpp"

namespace result {

class ApiRecords {
public:
    /// Records go to an unnamed file made in `folder` at the first one; nothing is made before.
    explicit ApiRecords(std::string folder);
    /// Records go to `file` (one that is full, say).
    explicit ApiRecords(tool::fs::SpillFile file);
    ~ApiRecords();
    ApiRecords(ApiRecords&&) noexcept;
    ApiRecords& operator=(ApiRecords&&) noexcept;

    /// Files the records of one header comparison (a mapping lookup name -> record) under
    /// `source`: a name the source has already takes the new record in its old place, as
    /// assigning into the mapping would. A source filed with no records is still present. A
    /// record that cannot be written (a full disk) is OSError, and the records of this call that
    /// were filed stay readable.
    void add(const std::string& source, const tool::Json& records);
    bool contains(const std::string& source) const;
    /// The record of (source, name) as the last add or put left it; nothing when none is filed.
    std::optional<tool::Json> find(const std::string& source, const std::string& name) const;
    /// Replaces the record of (source, name), which must be filed (KeyError otherwise): later
    /// reads see this one.
    void put(const std::string& source, const std::string& name, const tool::Json& record);
    /// Everything filed as one mapping, sources and names in the order first filed.
    tool::Json to_json() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace result
