#pragma once
// The abstract source of the binary packages of a comparison (a repository, a build).
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace collector {

class BinaryRpm;  // the binary package object, built by the binary package collector

class Source {
public:
    explicit Source(std::string work_dir, std::string name = "");
    virtual ~Source() = default;

    /// The capability set itself: what a holder adds is seen by every later reader.
    std::set<std::string>& all_provides() { return _all_provides; }
    const std::string& name() const { return _name; }
    /// True when the source holds no binary package.
    bool is_empty() const;

    /// Prepares the source for an architecture (and a level, where the source uses one);
    /// returns the architecture.
    virtual std::string pre(const std::string& arch, std::optional<int> level = std::nullopt) = 0;
    /// The step after the source has been used.
    virtual void repo_post() = 0;

protected:
    std::string _work_dir;
    std::string _name;
    std::map<std::string, std::shared_ptr<BinaryRpm>> _builtpkgs;
    std::optional<std::string> _source_rpm;  // the source package's file name
    std::set<std::string> _all_provides;
};

}  // namespace collector
