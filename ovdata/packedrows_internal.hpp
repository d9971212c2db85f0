#pragma once
// Rows packed into one buffer, each value tagged: the form in which the repodata rows go to the
// one writer, and the JSON rows they stand for.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/base/bigroom.hpp"
#include "tool/base/pyjson.hpp"

namespace ovdata {

/// A row: a JSON array of null, integers and texts in the table's column order.
using Row = tool::Json;
using Rows = std::vector<Row>;

/// One value of a row as the store binds it; `other` is a value no column takes (its type
/// name in `text`), kept so that binding fails where it would for the JSON row.
struct RowValue {
    enum Kind : uint8_t { null, integer, unsigned_integer, real, text, blob, boolean, other } kind = null;
    int64_t integer_value = 0;
    uint64_t unsigned_value = 0;
    double real_value = 0;
    std::string_view text_value;  // text, blob bytes or the type name of `other`
};

/// A JSON value as the store binds it.
RowValue row_value(const tool::Json& v);

class PackedRows;

/// The rest of a table's rows when they come in pieces: a package's file rows can be many times
/// its header, and nothing holds them all at once.
class RowPieces {
public:
    virtual ~RowPieces() = default;
    /// The next piece; an empty one once every row has come.
    virtual PackedRows next() = 0;
};

/// Rows packed into one buffer, each value tagged: the form the repodata queue holds and the
/// store binds from (a few times smaller than JSON rows, and one allocation instead of several
/// a value). Same rows, same values, same binding failures as the JSON rows they stand for.
class PackedRows {
public:
    /// A row of `width` values, given next by exactly that many add calls.
    void begin_row(uint32_t width);
    /// A row that is no sequence of values (binding it fails).
    void add_non_row();
    void add_null();
    void add_integer(int64_t v);
    void add_text(std::string_view bytes);
    void add_blob(std::string_view bytes);
    /// Text when valid UTF-8, else bytes: the reader's rule for header texts.
    void add_text_or_bytes(std::string_view bytes);
    void add(const RowValue& v);
    void add(const tool::Json& v) { add(row_value(v)); }
    /// A JSON row as it is.
    void add_row(const tool::Json& row);

    /// Gives back the room grown ahead while rows were added.
    void shrink() { buf_.shrink_to_fit(); }
    /// Room for `bytes` of rows ahead.
    void reserve(size_t bytes) { buf_.reserve(bytes); }
    bool empty() const { return rows_ == 0; }
    size_t size() const { return rows_; }
    size_t bytes() const { return buf_.size(); }
    /// The rows that follow these, when the table comes in pieces; null when these are all.
    RowPieces* more() const { return more_.get(); }
    void set_more(std::shared_ptr<RowPieces> more) { more_ = std::move(more); }

    /// Reads the rows back in order.
    class Reader {
    public:
        explicit Reader(const PackedRows& rows) : p_(rows.buf_.data()), end_(rows.buf_.data() + rows.buf_.size()) {}
        bool done() const { return p_ == end_; }
        /// The next row's number of values, or -1 for a row that is no sequence.
        int64_t row();
        RowValue value();

    private:
        const char* p_;
        const char* end_;
    };

private:
    void tag(char t) { buf_.push_back(t); }
    void raw(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
    // A big package's rows in room of their own: the worker that made them and the writer that
    // frees them keep nothing of their size.
    std::basic_string<char, std::char_traits<char>, tool::RoomAllocator<char>> buf_;
    size_t rows_ = 0;
    std::shared_ptr<RowPieces> more_;
};

/// (table name, packed rows) in the order the tables are filled.
using PackedTables = std::vector<std::pair<std::string, PackedRows>>;

PackedRows pack_rows(const Rows& rows);

}  // namespace ovdata
