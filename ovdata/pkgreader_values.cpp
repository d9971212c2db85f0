// Decoders of header values over a header's data store.
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "ovdata/pkgreader.hpp"
#include "ovdata/pkgreader_internal.hpp"
#include "tool/base/pytext.hpp"

namespace ovdata {

namespace {

// Turns one header entry, given as type, offset, count and data store, into a JSON value.
// decode_entry() handles strings, binary data and string arrays itself, as text or bytes, and
// passes other types to take_data(), which picks a decoder from the type2Func() table. Integers
// and single strings must lie wholly inside the store or an error is raised, while binary data and
// arrays are cut at its end. check_entry() applies the strict rules without building a value, and
// int_at() reads one integer without raising.
Json bytes_value(std::string_view b) { return Json::binary(std::vector<std::uint8_t>(b.begin(), b.end())); }

// A byte string as the header dictionary keeps it: text when valid UTF-8, bytes otherwise.
Json text_or_bytes(std::string_view b) {
    // Decided for the whole string: one invalid sequence turns all of it into bytes, so nothing is
    // replaced or lost.
    if (tool::is_valid_utf8(b)) return Json(std::string(b));
    return bytes_value(b);
}

// Runs before offsets are cast to size_t, where a negative one would become a huge position. Zero
// passes for both.
void check_range_args(int64_t offset, int64_t count) {
    if (offset < 0 || count < 0)
        throw tool::ValueError("negative offset or count in a header entry: offset " + std::to_string(offset) +
                               ", count " + std::to_string(count));
}

/// The big-endian T at `p`, signed as T is.
template <class T>
int64_t big_endian(const char* p) {
    using U = std::make_unsigned_t<T>;
    U v;
    // Copied rather than read through a cast pointer, because an entry's offset need not be
    // aligned for T.
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
        if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
        if constexpr (sizeof(U) == 8) v = __builtin_bswap64(v);
    }
    // The cast to T comes first so that the sign bit is extended: the 16-bit value 0x81A4 gives
    // -32348, not 33188.
    return static_cast<int64_t>(static_cast<T>(v));
}

template <class T>
Json take_ints(int64_t offset, int64_t count, std::string_view store) {
    check_range_args(offset, count);
    constexpr int64_t width = sizeof(T);
    const int64_t need = width * count;
    const int64_t size = static_cast<int64_t>(store.size());
    // Bytes really available, zero when the offset is at or past the end. Three 32-bit values at
    // offset 4 of a 12-byte store need 12 but have 8, so the entry is refused instead of
    // shortened.
    const int64_t have = offset >= size ? 0 : std::min(need, size - offset);
    if (have != need) throw UnpackError("unpack requires a buffer of " + std::to_string(need) + " bytes");
    auto at = [&](int64_t i) { return big_endian<T>(store.data() + offset + i * width); };
    // A single value is returned bare, not as an array of one; a count of 0 gives an empty array.
    if (count == 1) return Json(at(0));
    Json::array_t arr;
    arr.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) arr.emplace_back(at(i));
    return Json(std::move(arr));
}

// The strings of an array: the store after `offset` split at NULs at most `count` times; the
// piece after the last split (or an unterminated tail) is dropped. Puts where each piece ends
// (its NUL) into `ends`.
void array_extent(int64_t offset, int64_t count, std::string_view store, std::vector<size_t>& ends) {
    detail::string_ends(HdrView::Entry{RPM_STRING_ARRAY_TYPE, offset, count, store}, ends);
}

Json array_value(int64_t offset, int64_t count, std::string_view store, bool as_text) {
    check_range_args(offset, count);
    // Clamped because substr throws for a position past the end; such an offset yields an empty
    // array.
    const size_t start = offset >= static_cast<int64_t>(store.size()) ? store.size() : static_cast<size_t>(offset);
    // Kept across calls: a header has a few long arrays, and this is one walk over the NULs
    // instead of two.
    thread_local std::vector<size_t> ends;
    array_extent(offset, count, store, ends);
    const size_t end = ends.empty() ? start : ends.back();
    // NUL is valid UTF-8 and never part of a longer sequence, so the run of NUL-separated
    // strings is valid exactly when every string in it is.
    const bool texts = as_text && tool::is_valid_utf8(store.substr(start, end - start));
    Json::array_t arr;
    arr.reserve(ends.size());
    size_t pos = start;
    // For the store "a", NUL, "bc", NUL, "d" with offset 0 and count 3, `ends` is {1, 4}: the
    // result is "a" and "bc", fewer than `count`. One invalid string makes every element bytes, so
    // an array never mixes the two kinds.
    for (const size_t e : ends) {
        std::string_view piece = store.substr(pos, e - pos);
        if (texts)
            arr.emplace_back(std::string(piece));
        else
            arr.push_back(bytes_value(piece));
        pos = e + 1;
    }
    // Swapping with a temporary gives the memory back, which clear() would not do.
    if (ends.capacity() > (size_t{1} << 16)) std::vector<size_t>().swap(ends);  // no large buffer kept for good
    return Json(std::move(arr));
}

Json string_value(int64_t offset, int64_t count, std::string_view store, bool as_text) {
    if (count > 1) return array_value(offset, count, store, as_text);
    if (count < 1) throw AssertionError("a string entry needs a count of 1, not " + std::to_string(count));
    check_range_args(offset, count);
    const size_t size = store.size();
    // Keeps the unsigned `size - pos` below from wrapping round.
    if (offset > static_cast<int64_t>(size)) throw tool::ValueError("subsection not found");
    size_t pos = static_cast<size_t>(offset);
    const void* nul = std::memchr(store.data() + pos, 0, size - pos);
    if (!nul) throw tool::ValueError("subsection not found");
    std::string_view s = store.substr(pos, static_cast<size_t>(static_cast<const char*>(nul) - store.data()) - pos);
    return as_text ? text_or_bytes(s) : bytes_value(s);
}

Json bin_value(int64_t offset, int64_t count, std::string_view store, bool as_text) {
    check_range_args(offset, count);
    const int64_t size = static_cast<int64_t>(store.size());
    std::string_view b;
    // Comparing `count` with `size - offset` avoids the sum offset + count, which could overflow.
    // Eight bytes at offset 10 of a 14-byte store give four.
    if (offset < size)
        b = store.substr(static_cast<size_t>(offset), static_cast<size_t>(std::min(count, size - offset)));
    return as_text ? text_or_bytes(b) : bytes_value(b);
}

}  // namespace

namespace detail {

Json decode_entry(int64_t typ, int64_t offset, int64_t count, std::string_view store, bool as_text) {
    switch (typ) {
        case RPM_STRING_TYPE:
        case RPM_I18NSTRING_TYPE: return string_value(offset, count, store, as_text);
        case RPM_BIN_TYPE: return bin_value(offset, count, store, as_text);
        case RPM_STRING_ARRAY_TYPE: return array_value(offset, count, store, as_text);
        default: return take_data(typ, offset, count, store);
    }
}

std::optional<int64_t> int_at(const HdrView::Entry& e, int64_t i) {
    const int64_t width = e.type == RPM_INT16_TYPE ? 2 : e.type == RPM_INT32_TYPE ? 4 : 0;
    const int64_t size = static_cast<int64_t>(e.store.size());
    // The width test stands first and guards the division. Dividing counts the whole values left
    // without computing i * width, which could overflow: 8 bytes of 32-bit data hold two, so index
    // 2 is refused. Later values may be cut off without affecting this one.
    if (!width || e.offset < 0 || i < 0 || i >= e.count || e.offset > size || (size - e.offset) / width <= i)
        return std::nullopt;
    const char* p = e.store.data() + e.offset + i * width;
    return width == 2 ? big_endian<int16_t>(p) : big_endian<int32_t>(p);
}

// Its limits have to stay in step with string_value() and take_ints(), or an entry could pass here
// and fail when decoded.
void check_entry(int64_t typ, int64_t offset, int64_t count, std::string_view store) {
    check_range_args(offset, count);
    const int64_t size = static_cast<int64_t>(store.size());
    switch (typ) {
        case RPM_STRING_TYPE:
        case RPM_I18NSTRING_TYPE: {
            // Several strings are decoded as an array, which accepts a missing NUL.
            if (count > 1) return;
            if (count < 1) throw AssertionError("a string entry needs a count of 1, not " + std::to_string(count));
            if (offset > size || !std::memchr(store.data() + offset, 0, static_cast<size_t>(size - offset)))
                throw tool::ValueError("subsection not found");
            return;
        }
        case RPM_INT16_TYPE:
        case RPM_INT32_TYPE:
        case RPM_INT64_TYPE: {
            const int64_t width = typ == RPM_INT16_TYPE ? 2 : typ == RPM_INT32_TYPE ? 4 : 8;
            const int64_t need = width * count;
            const int64_t have = offset >= size ? 0 : std::min(need, size - offset);
            if (have != need) throw UnpackError("unpack requires a buffer of " + std::to_string(need) + " bytes");
            return;
        }
        default: return;  // binary values and arrays are clipped; other types give their marker
    }
}

}  // namespace detail

// clang-format off
Json take_int16(int64_t offset, int64_t count, std::string_view store) { return take_ints<int16_t>(offset, count, store); }
Json take_int32(int64_t offset, int64_t count, std::string_view store) { return take_ints<int32_t>(offset, count, store); }
Json take_int64(int64_t offset, int64_t count, std::string_view store) { return take_ints<int64_t>(offset, count, store); }
// The table's string, binary and array decoders fix `as_text` to false, so they give bytes even
// for plain ASCII.
Json take_string(int64_t offset, int64_t count, std::string_view store) { return string_value(offset, count, store, false); }
// clang-format on
Json take_bin(int64_t offset, int64_t count, std::string_view store) { return bin_value(offset, count, store, false); }
Json take_array(int64_t offset, int64_t count, std::string_view store) {
    return array_value(offset, count, store, false);
}

// A null decoder marks a known type that is not decoded; take_data() treats it like a type absent
// from the table.
const std::map<int, Decoder>& type2Func() {
    static const std::map<int, Decoder> table = {
        {RPM_NULL_TYPE, nullptr},
        {RPM_CHAR_TYPE, nullptr},
        {RPM_INT8_TYPE, nullptr},
        {RPM_INT16_TYPE, &take_int16},
        {RPM_INT32_TYPE, &take_int32},
        {RPM_INT64_TYPE, &take_int64},
        {RPM_STRING_TYPE, &take_string},
        {RPM_BIN_TYPE, &take_bin},
        {RPM_STRING_ARRAY_TYPE, &take_array},
        {RPM_I18NSTRING_TYPE, &take_string},
    };
    return table;
}

Json take_data(int64_t typ, int64_t offset, int64_t count, std::string_view store) {
    const auto& table = type2Func();
    // Without this test the narrowing cast could turn 4294967300 into 4, a type that has a
    // decoder.
    if (typ >= std::numeric_limits<int>::min() && typ <= std::numeric_limits<int>::max()) {
        auto it = table.find(static_cast<int>(typ));
        if (it != table.end() && it->second) return it->second(offset, count, store);
    }
    // Reported as a value, not an exception. The decoders in the table return numbers, bytes or
    // arrays, so a JSON string from this function is this marker.
    return Json("couldn't take the data for " + std::to_string(typ));
}

}  // namespace ovdata
