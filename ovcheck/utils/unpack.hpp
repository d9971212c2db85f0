#pragma once
// Turns one application (a package file, a directory or the name of an installed package) into
// the lists of its ELF files and zip archives, told apart by MIME type.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tool/base/pyjson.hpp"

namespace ovcheck {

/// The check-object mapping: "elf" then "jar", each a list of paths (each path once, in walk order).
using CheckObjDict = tool::Json;

/// Base class of the readers of an application to assess;
/// a kind added later derives from it.
class UnPackBase {
public:
    explicit UnPackBase(std::string temp_dir_);
    /// The regular files below `path` (links neither listed nor entered) whose MIME type is one
    /// of check_form[check_type], in walk order (names sorted).
    std::vector<std::string> get_type_list(const std::string& path, const std::string& check_type) const;
    const std::vector<std::string>& types_of(const std::string& check_type) const;

    std::string temp_dir;
    std::vector<std::pair<std::string, std::vector<std::string>>> check_form;
};

/// Reads a directory.
class UnPackDir : public UnPackBase {
public:
    using UnPackBase::UnPackBase;
    static CheckObjDict get(const std::string& inpath, const std::string& temp_dir);
};

/// Reads a package file.
class UnPackFile : public UnPackBase {
public:
    /// Each unpacks the open package file `fd`, named `inpath`.
    using Unpacker = void (UnPackFile::*)(int fd, const std::string& inpath);
    explicit UnPackFile(std::string temp_dir_);
    static CheckObjDict get(const std::string& inpath, const std::string& temp_dir);

    /// Unpacks `inpath` into temp_dir and returns temp_dir; nothing when it is no regular file;
    /// NotSuppordError for a kind not in mime_type_dict (a link among them). The file is opened
    /// once: what is typed is what is unpacked.
    std::optional<std::string> _unpack_app(const std::string& inpath);
    /// The payload through the safe extractor; its failure is a ShellException.
    void rpm(int fd, const std::string& inpath);
    void tar(int fd, const std::string& inpath);
    void zip_(int fd, const std::string& inpath);

    std::vector<std::pair<std::string, Unpacker>> mime_type_dict;
};

/// Reads an installed RPM package.
class UnPackInstalledRPM : public UnPackBase {
public:
    using UnPackBase::UnPackBase;
    static CheckObjDict get(const std::string& inpath, const std::string& temp_dir);
    /// Whether `pkg_name` is a whole line of `rpm -qa`.
    bool is_installed_rpm(const std::string& pkg_name) const;
    std::vector<std::string> get_installed_rpm_file_list(const std::string& inpath,
                                                         const std::string& check_type) const;
};

/// Handles the software to assess.
class UnPackApp {
public:
    static CheckObjDict get(const std::string& inpath, const std::string& outfile);
};

}  // namespace ovcheck
