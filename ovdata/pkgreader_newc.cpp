// Payload entries and the walk over the newc cpio archive that lists them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <tuple>

#include "ovdata/pkgreader.hpp"
#include "ovdata/pkgreader_internal.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"
#include "tool/fs/filebeside.hpp"

namespace ovdata {

using detail::read_full;

FileHolder::FileHolder(std::string file_name, int64_t file_start, int64_t file_size,
                       std::shared_ptr<ByteStream> payload, int64_t mode, int64_t uid, int64_t gid,
                       std::string package_name)
    : name_(std::move(file_name)),
      start_(file_start),
      size_(file_size),
      payload_ref_(std::move(payload)),
      mode_(mode),
      uid_(uid),
      gid_(gid),
      package_name_(std::move(package_name)) {
    size_t slash = name_.rfind('/');
    base_name_ = slash == std::string::npos ? name_ : name_.substr(slash + 1);
}

FileWrapper& FileHolder::file_object() {
    if (!file_object_) file_object_ = std::make_unique<FileWrapper>(payload_ref_, start_, size_);
    return *file_object_;
}

const std::optional<std::string>& FileHolder::link_to() {
    if (is_symbol_link() && !link_to_) {
        FileWrapper& fw = file_object();
        const int64_t pos = fw.tell();
        fw.seek(0);
        std::string data = fw.read();
        link_to_ = tool::decode_utf8_strict(data);
        fw.seek(pos);
    }
    return link_to_;
}

void FileHolder::share_data(int64_t start, int64_t size) {
    start_ = start;
    size_ = size;
    file_object_.reset();
}

void FileHolder::create_symbol_link(const std::string& out_file_path) {
    const auto& target = link_to();
    if (!target) throw tool::TypeError("symlink: " + out_file_path + ": the archive gives no link target");
    if (::symlink(target->c_str(), out_file_path.c_str()) != 0) throw tool::OSError(errno, *target, out_file_path);
}

void FileHolder::write_to_out_file(const std::string& out_file_path) {
    tool::fs::FileBeside out(out_file_path, 0666);
    write_to_fd(out.fd(), out_file_path);
    out.commit();
}

void FileHolder::write_to_fd(int fd, const std::string& out_file_path) {
    FileWrapper& fw = file_object();
    fw.seek(0);  // a second write gives the same bytes as the first
    std::vector<char> buf(static_cast<size_t>(std::clamp<int64_t>(size_, 1, 1 << 20)));
    while (fw.remain() > 0) {
        size_t got = fw.readinto(buf.data(), buf.size());
        if (got == 0) break;
        if (!tool::write_all(fd, std::string_view(buf.data(), got))) tool::throw_errno(out_file_path);
    }
}

std::string FileHolder::repr() const { return "<FileHolder " + tool::py_repr(name_) + ">"; }

// =============================================================================================
// The newc walk

namespace {

std::optional<int64_t> try_hex(std::string_view f) {
    if (f.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : f) {
        int d = tool::hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

int64_t parse_hex(std::string_view f) {
    auto v = try_hex(f);
    if (!v) throw tool::ValueError("a field of the cpio header is not hexadecimal: " + tool::py_bytes_repr(f));
    return *v;
}

int64_t pad_at(int64_t pos) { return (4 - pos % 4) % 4; }

// Names and link targets are read whole, so their sizes are bounded before anything is read:
// a damaged or hostile header may claim 4 GiB and a compressed payload can supply it.
constexpr int64_t kMaxPathBytes = PATH_MAX;

[[noreturn]] void too_long(const char* what, int64_t size) {
    throw BadMagicError("damaged archive: " + std::string(what) + " of " + std::to_string(size) +
                        " bytes, more than the " + std::to_string(kMaxPathBytes) + " a path may have");
}

// Walks a newc archive from the stream's current position. Link targets are read on the way,
// so nothing needs to move backwards in a compressed stream; they are decoded only once the
// whole archive has been walked, so a damaged entry further on is reported first.
}  // namespace

namespace detail {

void list_archive(const std::shared_ptr<ByteStream>& payload, const std::string& package_name,
                  std::vector<FileHolderPtr>& list, std::unordered_map<std::string, FileHolderPtr>& dict) {
    ByteStream& s = *payload;
    std::map<std::tuple<int64_t, int64_t, int64_t>, std::vector<FileHolderPtr>> groups;
    std::unordered_map<const FileHolder*, std::string> raw_targets;
    // A walk again from where an earlier one stopped (a look-up in an empty listing) starts past
    // a trailer already read.
    const bool from_start = s.tell() == 0;
    bool ended = false;
    std::string magic = s.read(2);
    while (!magic.empty()) {
        if (magic == "07") {
            magic += s.read(4);
            if (magic != "070701") throw BadMagicError("bad magic " + tool::py_bytes_repr(magic));
            char hdr[104];
            if (read_full(s, hdr, sizeof hdr) != sizeof hdr) throw UnpackError("unpack requires a buffer of 104 bytes");
            auto field = [&](int i) { return std::string_view(hdr + 8 * i, 8); };
            const int64_t name_size = parse_hex(field(11));
            if (name_size > kMaxPathBytes) too_long("entry name", name_size);
            std::string raw = s.read(name_size);
            if (!raw.empty()) raw.pop_back();  // the terminating NUL
            std::string name = tool::decode_utf8_strict(raw);
            s.seek(pad_at(s.tell()), 1);
            const int64_t file_start = s.tell();
            const int64_t file_size = parse_hex(field(6));
            const int64_t mode = parse_hex(field(1));
            const int64_t uid = parse_hex(field(2));
            const int64_t gid = parse_hex(field(3));
            const bool trailer = name == "TRAILER!!!";
            std::optional<std::string> target;
            if (!trailer && (mode & 0170000) == 0120000) {
                if (file_size > kMaxPathBytes) too_long("symbolic link target", file_size);
                target = s.read(file_size);
            } else {
                s.seek(file_size, 1);
            }
            s.seek(pad_at(s.tell()), 1);
            if (trailer) {
                ended = true;
                break;
            }

            size_t first = 0;
            char32_t cp;
            if (!name.empty()) tool::utf8_next(name, first, cp);
            std::string listed = name.substr(first);
            auto holder = std::make_shared<FileHolder>(listed, file_start, file_size, payload, mode, uid, gid,
                                                       package_name);
            if (target) raw_targets[holder.get()] = std::move(*target);
            if ((mode & 040000) == 0) {
                list.push_back(holder);
                dict[listed] = holder;
                auto ino = try_hex(field(0)), nlink = try_hex(field(4));
                auto major = try_hex(field(7)), minor = try_hex(field(8));
                if ((mode & 0170000) == 0100000 && ino && nlink && *nlink > 1 && major && minor)
                    groups[{*ino, *major, *minor}].push_back(holder);
            }
        }
        magic = s.read(2);
    }
    // rpm ends every archive with its trailer, that of a package without files too: one that
    // stops before it lost entries, as a payload cut inside its compressed stream does.
    if (!ended && from_start) throw DecompressError("EOFError", "cpio archive ended before its trailer (TRAILER!!!)");
    // Hard links: members stored without data read the data of the member that carries it.
    int64_t group_id = 0;
    for (auto& [key, members] : groups) {
        if (members.size() < 2) continue;
        FileHolderPtr carrier;
        for (auto& m : members)
            if (m->size() > 0) carrier = m;
        for (auto& m : members) {
            m->set_link_group(group_id);
            if (carrier && m->size() == 0) m->share_data(carrier->start(), carrier->size());
        }
        ++group_id;
    }
    for (auto& h : list) {
        auto it = raw_targets.find(h.get());
        if (it != raw_targets.end()) h->set_link_to(tool::decode_utf8_strict(it->second));
    }
}

}  // namespace detail

}  // namespace ovdata
