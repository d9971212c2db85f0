#pragma once
// The RPM object base: one package taking part in a comparison, given by its uri (a local package
// file or the URL of a package in a repository), with the header fields the comparisons read and
// the unpacking of its payload.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"
#include "tool/net/http.hpp"

struct headerToken_s;  // librpm's Header is `headerToken_s*`

namespace collector {

/// Reading a field that was never set; what() names the object's class and the field.
class UnsetFieldError : public tool::PyError {
public:
    using tool::PyError::PyError;
    const char* kind() const noexcept override { return "AttributeError"; }
};

/// The librpm failure of reading a package header (the file is no RPM, or a digest is wrong).
class RpmError : public tool::PyError {
public:
    using tool::PyError::PyError;
    const char* kind() const noexcept override { return "error"; }
};

/// A field that stays unset until a header or repository metadata fills it.
template <class T>
class Field {
public:
    explicit Field(const char* name) : name_(name) {}
    Field& operator=(T value) {
        value_ = std::move(value);
        return *this;
    }
    bool is_set() const { return value_.has_value(); }
    /// The value; UnsetFieldError naming the field when unset.
    const T& get(const char* owner = "RpmBase") const {
        if (!value_) throw UnsetFieldError(std::string(owner) + "." + name_ + " is not set");
        return *value_;
    }
    void reset() { value_.reset(); }
    const char* name() const { return name_; }

private:
    const char* name_;
    std::optional<T> value_;
};

/// What perform_cpio reports: status 0 on success; otherwise the error text. `out` is absent
/// when the unpack could not be started at all (status -1).
struct CpioResult {
    int status = 0;
    std::optional<std::string> out;
    std::string err;
    std::uint64_t room = 0;  // disk room of what was unpacked (and downloaded beside it)
};

using HeaderPtr = std::shared_ptr<headerToken_s>;

class RpmBase {
public:
    /// Reads the header of a local package file; a uri beginning with "http" is remote and
    /// sets nothing but the uri and the work path. Fails with OSError or RpmError.
    RpmBase(std::string uri, std::string work_path);
    virtual ~RpmBase() = default;

    /// Reads the package header at `uri` (signature checks off) and sets every header field.
    void read_header(const std::string& uri);

    const std::string& uri() const { return _uri; }
    headerToken_s* header() const;
    const std::string& name() const;
    const std::string& version() const;
    const std::string& release() const;
    const std::string& arch() const;
    /// The REQUIRENEVRS texts (`requires` is a C++ keyword).
    const std::vector<std::string>& requires_() const;
    const std::vector<std::string>& provides() const;
    const std::vector<std::string>& file_lists() const;
    const std::vector<std::string>& conflicts() const;
    /// Bare obsoleted names, no versions.
    const std::vector<std::string>& obsoletes() const;
    const std::string& nvr() const;
    bool is_source() const;
    bool is_debug_info_rpm() const;
    /// True when the uri is the empty text.
    bool is_empty() const { return _uri.empty(); }
    /// The package's compatibility level: the number 0..3 or the text "NA".
    tool::Json category_level() const;
    const std::optional<long long>& epoch() const;
    const std::optional<std::string>& source_rpm() const;
    const std::string& evr() const;
    const std::string& vrd() const;
    const std::string& dist() const;
    const std::string& nevr() const;

    /// Unpacks the package into `_uncompress_path` unless something exists there. A failure
    /// removes what it created and raises BaseCustomException with code 1031.
    void uncompress();
    /// Removes `_uncompress_path` with everything below it, when it exists.
    void clean_uncompress();
    /// The base form removes `_uri` only when it names a directory, never a package file.
    virtual void clean();
    /// Unpacks and lists the package, as each kind of package needs.
    virtual void walk_files() = 0;

    /// Unpacks the package file or URL `package` into the directory `dest`; a URL is downloaded
    /// into `dest` first and checked against `checksum` when one is given, and stopped past
    /// `size` bytes when it is known (not 0) (download errors escape). Never throws for a
    /// failed unpack.
    static CpioResult perform_cpio(const std::string& package, const std::string& dest,
                                   const std::optional<tool::http::Checksum>& checksum = std::nullopt,
                                   std::uint64_t size = 0);

    /// The checksum that repository metadata gives for the package file, when it gives one.
    std::optional<tool::http::Checksum> checksum;
    /// The package file's size as repository metadata gives it (0: not known). It decides
    /// which comparisons start first and bounds the download.
    std::uint64_t package_size = 0;

protected:
    /// The class name shown by UnsetFieldError.
    std::string class_name() const;
    template <class T>
    const T& need(const Field<T>& field) const {
        if (!field.is_set()) field.get(class_name().c_str());
        return field.get();
    }

    std::string _uri;
    std::string _work_path;
    Field<HeaderPtr> _header{"_header"};
    Field<std::string> _name{"_name"};
    Field<std::string> _version{"_version"};
    Field<std::string> _release{"_release"};
    Field<std::string> _arch{"_arch"};
    Field<std::vector<std::string>> _requires{"_requires"};
    Field<std::vector<std::string>> _provides{"_provides"};
    Field<std::vector<std::string>> _file_lists{"_file_lists"};
    Field<std::vector<std::string>> _conflicts{"_conflicts"};
    Field<std::vector<std::string>> _obsoletes{"_obsoletes"};
    Field<std::string> _nvr{"_nvr"};
    Field<bool> _is_source{"_is_source"};
    Field<std::string> _uncompress_path{"_uncompress_path"};
    Field<std::optional<std::string>> _source_rpm{"_source_rpm"};
    Field<std::optional<long long>> _epoch{"_epoch"};
    Field<std::string> _nevr{"_nevr"};
    Field<std::string> _evr{"_evr"};
    Field<std::string> _vrd{"_vrd"};
    Field<std::string> _dist{"_dist"};
    Field<bool> _is_debug_info_rpm{"_is_debug_info_rpm"};
};

}  // namespace collector
