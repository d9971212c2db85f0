#pragma once
// RPM files laid out byte by byte for the reader and the row builders: big-endian integers, a
// header whose entries point into a store the builder lays out, and a whole package file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ovdata/pkgreader.hpp"

namespace rpmbytes {

inline std::string be32(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}

inline std::string be16(int16_t v) {
    uint16_t u = static_cast<uint16_t>(v);
    return {static_cast<char>(u >> 8), static_cast<char>(u)};
}

// One RPM header: entries point into a store that the builder lays out.
class HeaderBuilder {
public:
    HeaderBuilder& i32(int32_t tag, const std::vector<int32_t>& vals) {
        std::string d;
        for (auto v : vals) d += be32(v);
        return add(tag, ovdata::RPM_INT32_TYPE, d, static_cast<int32_t>(vals.size()));
    }
    HeaderBuilder& i16(int32_t tag, const std::vector<int16_t>& vals) {
        std::string d;
        for (auto v : vals) d += be16(v);
        return add(tag, ovdata::RPM_INT16_TYPE, d, static_cast<int32_t>(vals.size()));
    }
    HeaderBuilder& str(int32_t tag, const std::string& s) { return add(tag, ovdata::RPM_STRING_TYPE, s + '\0', 1); }
    HeaderBuilder& i18n(int32_t tag, const std::string& s) {
        return add(tag, ovdata::RPM_I18NSTRING_TYPE, s + '\0', 1);
    }
    HeaderBuilder& bin(int32_t tag, const std::string& b) {
        return add(tag, ovdata::RPM_BIN_TYPE, b, static_cast<int32_t>(b.size()));
    }
    HeaderBuilder& arr(int32_t tag, const std::vector<std::string>& items) {
        std::string d;
        for (auto& s : items) d += s + '\0';
        return add(tag, ovdata::RPM_STRING_ARRAY_TYPE, d, static_cast<int32_t>(items.size()));
    }
    /// An entry with explicit fields and no data of its own.
    HeaderBuilder& raw(int32_t tag, int32_t typ, int32_t offset, int32_t count) {
        index_ += be32(tag) + be32(typ) + be32(offset) + be32(count);
        ++n_;
        return *this;
    }
    HeaderBuilder& store_bytes(const std::string& s) {
        store_ += s;
        return *this;
    }
    size_t store_size() const { return store_.size(); }
    std::string bytes(std::optional<int32_t> n = std::nullopt, std::optional<int32_t> size = std::nullopt) const {
        return std::string("\x8e\xad\xe8\x01", 4) + std::string(4, '\0') + be32(n.value_or(n_)) +
               be32(size.value_or(static_cast<int32_t>(store_.size()))) + index_ + store_;
    }

private:
    HeaderBuilder& add(int32_t tag, int32_t typ, const std::string& data, int32_t count) {
        raw(tag, typ, static_cast<int32_t>(store_.size()), count);
        store_ += data;
        return *this;
    }
    std::string index_;
    std::string store_;
    int32_t n_ = 0;
};

inline const std::string kLead(96, 'L');

inline std::string pad8(const std::string& s) { return s + std::string((8 - s.size() % 8) % 8, '\0'); }

inline std::string rpm_bytes(const HeaderBuilder& sig, const HeaderBuilder& main, const std::string& payload) {
    return pad8(kLead + sig.bytes()) + main.bytes() + payload;
}

/// The main header of a package `name`-1.0-1 with every tag its packages row needs and no files.
inline HeaderBuilder package_header(const std::string& name) {
    HeaderBuilder h;
    h.str(1000, name).str(1001, "1.0").str(1002, "1");
    h.i18n(1004, "crafted").i18n(1005, "crafted package");
    h.i32(1006, {1700000000}).str(1007, "host").i32(1009, {0}).str(1014, "MIT").i18n(1016, "Unspecified");
    h.str(1022, "noarch");
    return h;
}

/// A package file `name`-1.0-1 whose `files` regular files all have the empty base name below
/// the one directory `dirname`: paths many times the header (its per-file tags one value each).
inline std::string files_below_one_directory(const std::string& name, const std::string& dirname, int32_t files) {
    HeaderBuilder main = package_header(name);
    main.i16(1030, {static_cast<int16_t>(0x81A4)}).i32(1116, {0});
    main.raw(1117, ovdata::RPM_STRING_ARRAY_TYPE, static_cast<int32_t>(main.store_size()), files);
    main.store_bytes(std::string(static_cast<size_t>(files), '\0'));
    main.arr(1118, {dirname});
    HeaderBuilder sig;
    sig.i32(1000, {0});
    return rpm_bytes(sig, main, "");
}

}  // namespace rpmbytes
