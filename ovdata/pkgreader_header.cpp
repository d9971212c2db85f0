// Reading headers: the signature and main header of a package, the header dictionary of the
// data collection and the package keys.
#include "ovdata/pkgreader.hpp"
#include "ovdata/pkgreader_internal.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace ovdata {

using detail::decode_entry;
using detail::kMaxIndexEntries;
using detail::kMaxStoreSize;
using detail::read_full;

namespace {

// Sets keys of an ordered object in insertion order, indexed by a number instead of the
// object's own linear search by text. A header key is a function of its tag number alone (the
// tag's name, or the number written out), so tag numbers index it; keys that are no tag name
// get numbers outside the 32-bit tag range.
class TagObject {
public:
    explicit TagObject(Json& obj) : items_(obj.get_ref<Json::object_t&>()) {}
    /// Makes room for `n` items. The elements hold a const key, so a growing vector copies
    /// them whole: callers reserve before they add.
    void reserve(size_t n) {
        items_.reserve(n);
        if (n * 2 > slots_.size()) rehash(n * 2);
    }
    void set(int64_t id, std::string key, Json value) {
        if ((items_.size() + 1) * 2 > slots_.size()) rehash((items_.size() + 1) * 4);
        uint32_t& slot = locate(id);
        if (slot == 0) {
            items_.emplace_back(std::move(key), std::move(value));
            ids_.push_back(id);
            slot = static_cast<uint32_t>(items_.size());
        } else {
            items_[slot - 1].second = std::move(value);
        }
    }
    void set(int32_t tag, Json value) {
        if ((items_.size() + 1) * 2 > slots_.size()) rehash((items_.size() + 1) * 4);
        if (uint32_t slot = locate(tag)) {
            items_[slot - 1].second = std::move(value);
            return;
        }
        set(tag, tag_key(tag), std::move(value));
    }
    const Json* find(int64_t id) const {
        if (slots_.empty()) return nullptr;
        uint32_t slot = const_cast<TagObject*>(this)->locate(id);
        return slot ? &items_[slot - 1].second : nullptr;
    }
    /// The id of every item, in item order.
    const std::vector<int64_t>& ids() const { return ids_; }
    size_t size() const { return items_.size(); }

private:
    // Open addressing over item numbers plus one (0: empty); the table is kept at most half full.
    uint32_t& locate(int64_t id) {
        const size_t mask = slots_.size() - 1;
        size_t i = static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
        while (slots_[i] != 0 && ids_[slots_[i] - 1] != id) i = (i + 1) & mask;
        return slots_[i];
    }
    void rehash(size_t want) {
        size_t n = 16;
        while (n < want) n <<= 1;
        slots_.assign(n, 0);
        for (size_t k = 0; k < ids_.size(); ++k) locate(ids_[k]) = static_cast<uint32_t>(k + 1);
    }

    Json::object_t::Container& items_;
    std::vector<int64_t> ids_;
    std::vector<uint32_t> slots_;
};


int32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3]);
}

int32_t read_be32(ByteStream& fo) {
    char b[4];
    if (read_full(fo, b, 4) != 4) throw UnpackError("unpack requires a buffer of 4 bytes");
    return be32(b);
}

struct IndexEntry {
    int32_t tag, typ, offset, count;
};

struct HeaderSpan {
    int64_t start;
    int64_t end;
};

// Reads a header's data store into an uninitialised buffer. A claim above what could be read
// is sized by the bytes a file still holds; other streams grow with the bytes that arrive.
class Store {
public:
    Store(ByteStream& fo, int32_t size) {
        constexpr int32_t kDirect = 1 << 20;
        int64_t room = size;
        if (size > kDirect) {
            if (auto* file = dynamic_cast<FileStream*>(&fo)) {
                const int64_t here = file->tell();
                room = std::min<int64_t>(size, std::max<int64_t>(0, file->seek(0, 2) - here));
                file->seek(here);
            } else {
                big_ = fo.read(size);
                view_ = big_;
                return;
            }
        }
        buf_ = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(room) + 1);
        view_ = std::string_view(buf_.get(), read_full(fo, buf_.get(), static_cast<size_t>(room)));
    }
    std::string_view view() const { return view_; }

private:
    std::unique_ptr<char[]> buf_;
    std::string big_;
    std::string_view view_;
};

// Reads one header and sets its entries in `dict`, after what the dict already holds; room is
// made for `extra` more items besides.
HeaderSpan read_header_into(ByteStream& fo, bool as_text, TagObject& dict, size_t extra = 0) {
    int c = fo.read_byte();
    while (c != 0x8e) {
        c = fo.read_byte();
        if (c < 0) throw RPMError("reached end of file without finding magic char \u008e");
    }
    char rest[2];
    if (read_full(fo, rest, 2) != 2 || static_cast<unsigned char>(rest[0]) != 0xad ||
        static_cast<unsigned char>(rest[1]) != 0xe8)
        throw RPMError("the file magic is not equal to b'8eade8'");
    if (fo.read_byte() < 0) throw tool::TypeError("ord() expected a character, but string of length 0 found");
    const int64_t header_start = fo.tell() - 4;
    char reserved[4];
    read_full(fo, reserved, 4);
    const int32_t num_entries = read_be32(fo);
    const int32_t store_size = read_be32(fo);
    // Counts from the file are checked before they size anything.
    if (num_entries < 0 || num_entries > kMaxIndexEntries)
        throw RPMError("bad header: " + std::to_string(num_entries) + " index entries");
    if (store_size < 0 || store_size > kMaxStoreSize)
        throw RPMError("bad header: a data store of " + std::to_string(store_size) + " bytes");

    std::vector<IndexEntry> entries;
    entries.reserve(static_cast<size_t>(std::min(num_entries, 1024)));
    for (int32_t i = 0; i < num_entries; ++i) {
        char b[16];
        if (read_full(fo, b, 16) != 16) throw UnpackError("unpack requires a buffer of 16 bytes");
        IndexEntry e{be32(b), be32(b + 4), be32(b + 8), be32(b + 12)};
        if (e.offset < 0 || e.count < 0)
            throw RPMError("bad header: index entry " + std::to_string(i) + " (tag " + std::to_string(e.tag) +
                           ") has offset " + std::to_string(e.offset) + " and count " + std::to_string(e.count));
        entries.push_back(e);
    }
    // A short store is no error here: the decoders clip to what was read.
    const Store store(fo, store_size);

    dict.reserve(dict.size() + entries.size() + extra);
    for (const auto& e : entries) dict.set(e.tag, decode_entry(e.typ, e.offset, e.count, store.view(), as_text));
    return {header_start, fo.tell()};
}

HeaderRead read_header(ByteStream& fo, bool as_text) {
    HeaderRead out{0, 0, Json::object()};
    TagObject dict(out.data_dict);
    auto span = read_header_into(fo, as_text, dict);
    out.header_start = span.start;
    out.header_end = span.end;
    return out;
}

const Json* find_key(const Json& dict, const std::string& key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &*it;
}

}  // namespace

namespace detail {

size_t read_full(ByteStream& fo, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        size_t r = fo.readinto(buf + got, n - got);
        if (r == 0) break;
        got += r;
    }
    return got;
}

}  // namespace detail

HeaderRead read_a_header(ByteStream& fo) { return read_header(fo, false); }

Json HeaderInfo::get(const std::string& key, const Json& default_value) const {
    const Json* v = find(key);
    return v ? *v : default_value;
}

const Json* HeaderInfo::find(const std::string& key) const { return find_key(*data_dict_, key); }

void HeaderInfo::set(const std::string& key, Json value) { (*data_dict_)[key] = std::move(value); }

// =============================================================================================
// Header dictionary and package keys

Json get_hdr(const std::string& path) {
    FileStream f(path);
    Json result = Json::object();
    TagObject dict(result);
    // Room for a main header of ordinary size too: growing the items copies them.
    read_header_into(f, true, dict, 64);

    enum : int32_t { kName = 1000, kSerial = 1003, kBuildhost = 1007, kArchivesize = 1046, kSigsize = 257,
                     kLongSigsize = 270, kLongArchivesize = 271, kMd5 = 269, kSha256 = 273 };
    // The signature's sizes, before the main header's "name" and "buildhost" replace them.
    auto sig_value = [&](int32_t tag, int32_t wide_tag) -> Json {
        if (const Json* v = dict.find(tag)) return *v;
        if (const Json* v = dict.find(wide_tag)) return *v;
        return nullptr;
    };
    Json archivesize = sig_value(kBuildhost, kLongArchivesize);
    Json sigsize = sig_value(kName, kLongSigsize);

    const HeaderSpan main = read_header_into(f, true, dict, 8);

    // Derived keys that are no tag name take ids above every tag number.
    constexpr int64_t kDerived = int64_t{1} << 40;
    dict.set(kDerived + 1, "rpm_header_start", main.start);
    dict.set(kDerived + 2, "rpm_header_end", main.end);
    dict.set(kArchivesize, std::move(archivesize));
    dict.set(kSigsize, std::move(sigsize));
    const Json* serial = dict.find(kSerial);
    dict.set(kDerived + 3, "epoch", serial ? *serial : Json(0));
    dict.set(kDerived + 4, "rpm_path", path);
    const Json* sha = dict.find(kSha256);
    const Json* md5 = dict.find(kMd5);
    Json hash = sha ? *sha : md5 ? *md5 : Json("");
    dict.set(kDerived + 5, "hashtype", sha ? "sha256" : md5 ? "md5" : "");
    dict.set(kDerived + 6, "hash", std::move(hash));
    return result;
}

Json& PkgKeyGen::set_pkg_key(Json& header) {
    int64_t key;
    {
        std::lock_guard lk(lock_);
        key = pkg_key_++;
    }
    header["pkg_key"] = key;
    return header;
}

PkgKeyGen gen1;
PkgKeyGen gen2;

}  // namespace ovdata
