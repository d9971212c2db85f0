// Reading headers: the signature and main header of a package, the header dictionary of the
// data collection and the package keys.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "ovdata/pkgreader.hpp"
#include "ovdata/pkgreader_internal.hpp"

namespace ovdata {

using detail::decode_entry;
using detail::IndexEntry;
using detail::kMaxIndexEntries;
using detail::kMaxStoreSize;
using detail::RawHeader;
using detail::read_full;

namespace {

int32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3]);
}

constexpr int32_t kBasenamesTag = 1117;

int32_t read_be32(ByteStream& fo) {
    char b[4];
    if (read_full(fo, b, 4) != 4) throw UnpackError("unpack requires a buffer of 4 bytes");
    return be32(b);
}

}  // namespace

void check_file_count(uint64_t files) {
    if (files > kMaxPackageFiles)
        throw RPMError("bad header: " + std::to_string(files) + " files, more than " +
                       std::to_string(kMaxPackageFiles));
}

namespace detail {

RawHeader read_raw_header(ByteStream& fo) {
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

    // Room for the store: a claim above what could be read is sized by the bytes a file still
    // holds; other streams grow with the bytes that arrive.
    constexpr int32_t kDirect = 1 << 20;
    const size_t index_words = 4 * static_cast<size_t>(num_entries);
    int64_t room = store_size;
    auto* file = dynamic_cast<FileStream*>(&fo);
    if (store_size > kDirect && file) {
        const int64_t here = file->tell() + 16 * int64_t{num_entries};
        room = std::min<int64_t>(store_size, std::max<int64_t>(0, file->seek(0, 2) - here));
        file->seek(here - 16 * int64_t{num_entries});
    }
    const bool grows = store_size > kDirect && !file;
    auto words_for = [&](int64_t store_bytes) {
        return tool::RoomArray<int32_t>(index_words + static_cast<size_t>(store_bytes + 3) / 4);
    };
    auto words = words_for(grows ? 0 : room);
    for (int32_t i = 0; i < num_entries; ++i) {
        char b[16];
        if (read_full(fo, b, 16) != 16) throw UnpackError("unpack requires a buffer of 16 bytes");
        int32_t* w = words.get() + 4 * static_cast<size_t>(i);
        w[0] = be32(b);
        w[1] = be32(b + 4);
        w[2] = be32(b + 8);
        w[3] = be32(b + 12);
        if (w[2] < 0 || w[3] < 0)
            throw RPMError("bad header: index entry " + std::to_string(i) + " (tag " + std::to_string(w[0]) +
                           ") has offset " + std::to_string(w[2]) + " and count " + std::to_string(w[3]));
    }
    // The base names' claim is the package's file count: refused here, so that every view of the
    // header fails alike however little of the claim its store holds.
    for (int32_t i = 0; i < num_entries; ++i) {
        const int32_t* w = words.get() + 4 * static_cast<size_t>(i);
        if (w[0] == kBasenamesTag && w[1] == RPM_STRING_ARRAY_TYPE) check_file_count(static_cast<uint32_t>(w[3]));
    }
    // A short store is no error here: the decoders clip to what was read.
    size_t got;
    if (grows) {
        const std::string big = fo.read(store_size);
        auto all = words_for(static_cast<int64_t>(big.size()));
        std::memcpy(all.get(), words.get(), index_words * sizeof(int32_t));
        std::memcpy(all.get() + index_words, big.data(), big.size());
        words = std::move(all);
        got = big.size();
    } else {
        got = read_full(fo, reinterpret_cast<char*>(words.get() + index_words), static_cast<size_t>(room));
    }
    return RawHeader(header_start, fo.tell(), static_cast<uint32_t>(num_entries), static_cast<uint32_t>(got),
                     std::move(words));
}

}  // namespace detail

namespace {

HeaderRead read_header(ByteStream& fo) {
    const RawHeader raw = detail::read_raw_header(fo);
    HeaderRead out{raw.start(), raw.end(), Json::object()};
    // A tag written twice keeps its first place and takes its last value.
    auto& dict = out.data_dict.get_ref<Json::object_t&>();
    dict.reserve(raw.size());
    for (uint32_t i = 0; i < raw.size(); ++i) {
        const IndexEntry e = raw.entry(i);
        dict[tag_key(e.tag)] = decode_entry(e.typ, e.offset, e.count, raw.store(), false);
    }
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

HeaderRead read_a_header(ByteStream& fo) { return read_header(fo); }

Json HeaderInfo::get(const std::string& key, const Json& default_value) const {
    const Json* v = find(key);
    return v ? *v : default_value;
}

const Json* HeaderInfo::find(const std::string& key) const { return find_key(*data_dict_, key); }

void HeaderInfo::set(const std::string& key, Json value) { (*data_dict_)[key] = std::move(value); }

// =============================================================================================
// Header dictionary and package keys

Json get_hdr(const std::string& path) { return CompactHdr::read(path).to_json(); }

Json& PkgKeyGen::set_pkg_key(Json& header) {
    int64_t key;
    {
        std::lock_guard lk(lock_);
        key = pkg_key_++;
    }
    header["pkg_key"] = key;
    return header;
}

CompactHdr& PkgKeyGen::set_pkg_key(CompactHdr& header) {
    int64_t key;
    {
        std::lock_guard lk(lock_);
        key = pkg_key_++;
    }
    header.set_pkg_key(key);
    return header;
}

PkgKeyGen gen1;
PkgKeyGen gen2;

}  // namespace ovdata
