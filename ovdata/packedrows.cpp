/*
 * Turns table rows into one flat run of bytes and back. A row is a letter and its width, and a
 * value is a letter followed by its raw bytes where it has any. RowValue is the common form in
 * both directions, so add() and Reader::value() must agree on every letter and on the size of what
 * follows it. Numbers are copied in host byte order. A caller of the reader takes exactly as many
 * values as row() returned before it asks for the next row.
 */
#include <cstring>

#include "ovdata/packedrows_internal.hpp"
#include "tool/base/pytext.hpp"

namespace ovdata {

using tool::Json;

// A row of null and the integer 7 takes 15 bytes: 'R', four for the width 2, 'n', then 'i' and
// eight for the number.
void PackedRows::begin_row(uint32_t width) {
    tag('R');
    raw(&width, sizeof width);
    ++rows_;
}

// No width follows 'N', so nothing may be added for this row; it still counts in size().
void PackedRows::add_non_row() {
    tag('N');
    ++rows_;
}

void PackedRows::add_null() { tag('n'); }

void PackedRows::add_integer(int64_t v) {
    tag('i');
    raw(&v, sizeof v);
}

void PackedRows::add_text(std::string_view bytes) {
    RowValue v;
    v.kind = RowValue::text;
    v.text_value = bytes;
    add(v);
}

void PackedRows::add_blob(std::string_view bytes) {
    RowValue v;
    v.kind = RowValue::blob;
    v.text_value = bytes;
    add(v);
}

void PackedRows::add_text_or_bytes(std::string_view bytes) {
    if (tool::is_valid_utf8(bytes))
        add_text(bytes);
    else
        add_blob(bytes);
}

// For texts and blobs the result only points into `v`, which must outlive it; add() copies the
// bytes before it returns.
RowValue row_value(const Json& v) {
    RowValue out;
    switch (v.type()) {
        case Json::value_t::null: break;
        case Json::value_t::boolean: out.kind = RowValue::boolean, out.integer_value = v.get<bool>() ? 1 : 0; break;
        case Json::value_t::number_integer: out.kind = RowValue::integer, out.integer_value = v.get<int64_t>(); break;
        // Unsigned numbers keep a kind of their own: 2^63 would not fit the signed field.
        case Json::value_t::number_unsigned:
            out.kind = RowValue::unsigned_integer, out.unsigned_value = v.get<uint64_t>();
            break;
        case Json::value_t::number_float: out.kind = RowValue::real, out.real_value = v.get<double>(); break;
        case Json::value_t::string: out.kind = RowValue::text, out.text_value = v.get_ref<const std::string&>(); break;
        case Json::value_t::binary: {
            const auto& b = v.get_binary();
            out.kind = RowValue::blob;
            out.text_value = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
            break;
        }
        // Arrays and objects land here, carrying only their type name.
        default: out.kind = RowValue::other, out.text_value = v.type_name(); break;
    }
    return out;
}

void PackedRows::add(const RowValue& v) {
    // The length goes before the bytes, so a text may hold NULs; "ab" takes 7 bytes: 't', four for
    // the length, two for the text.
    auto with_length = [&](char t) {
        const auto n = static_cast<uint32_t>(v.text_value.size());
        tag(t);
        raw(&n, sizeof n);
        raw(v.text_value.data(), v.text_value.size());
    };
    switch (v.kind) {
        case RowValue::null: return add_null();
        case RowValue::boolean: return tag(v.integer_value ? 'T' : 'F');
        case RowValue::integer: return add_integer(v.integer_value);
        case RowValue::unsigned_integer: tag('u'); return raw(&v.unsigned_value, sizeof v.unsigned_value);
        case RowValue::real: tag('f'); return raw(&v.real_value, sizeof v.real_value);
        case RowValue::text: return with_length('t');
        case RowValue::blob: return with_length('b');
        case RowValue::other: return with_length('o');
    }
}

void PackedRows::add_row(const Json& row) {
    if (!row.is_array()) return add_non_row();
    begin_row(static_cast<uint32_t>(row.size()));
    for (const auto& v : row) add(v);
}

int64_t PackedRows::Reader::row() {
    const char t = *p_++;
    if (t == 'N') return -1;
    uint32_t width;
    // memcpy because the width can lie at an unaligned address.
    std::memcpy(&width, p_, sizeof width);
    p_ += sizeof width;
    return width;
}

RowValue PackedRows::Reader::value() {
    RowValue v;
    const char t = *p_++;
    // The view points into the packed buffer, so it holds only while the PackedRows lives and does
    // not grow.
    auto take_text = [&] {
        uint32_t n;
        std::memcpy(&n, p_, sizeof n);
        p_ += sizeof n;
        v.text_value = std::string_view(p_, n);
        p_ += n;
    };
    switch (t) {
        case 'n': v.kind = RowValue::null; break;
        case 'T': v.kind = RowValue::boolean, v.integer_value = 1; break;
        case 'F': v.kind = RowValue::boolean, v.integer_value = 0; break;
        case 'i':
            v.kind = RowValue::integer;
            std::memcpy(&v.integer_value, p_, sizeof v.integer_value);
            p_ += sizeof v.integer_value;
            break;
        case 'u':
            v.kind = RowValue::unsigned_integer;
            std::memcpy(&v.unsigned_value, p_, sizeof v.unsigned_value);
            p_ += sizeof v.unsigned_value;
            break;
        case 'f':
            v.kind = RowValue::real;
            std::memcpy(&v.real_value, p_, sizeof v.real_value);
            p_ += sizeof v.real_value;
            break;
        case 't': v.kind = RowValue::text, take_text(); break;
        case 'b': v.kind = RowValue::blob, take_text(); break;
        // 'o' is read here, its text being the type name.
        default: v.kind = RowValue::other, take_text(); break;
    }
    return v;
}

PackedRows pack_rows(const Rows& rows) {
    PackedRows out;
    for (const auto& row : rows) out.add_row(row);
    out.shrink();
    return out;
}

}  // namespace ovdata
