#pragma once
// Shared by the row builder tests: rows and packed rows as JSON arrays for readable comparisons,
// and the smallest header dictionary.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ovdata/sheetrows.hpp"
#include "tool/base/pyjson.hpp"

namespace sheetrowstest {

using ovdata::Filelists;
using ovdata::Primary;
using ovdata::Rows;
using tool::Json;

inline const Json null = nullptr;

inline Json bytes(const std::string& s) { return Json::binary(std::vector<std::uint8_t>(s.begin(), s.end())); }

/// Rows as one JSON array, for readable comparisons.
inline Json rows_json(const Rows& rows) {
    Json a = Json::array();
    for (const auto& r : rows) a.push_back(r);
    return a;
}

/// Packed rows read back as JSON rows: what the store would bind, value for value.
inline Json rows_json(const ovdata::PackedRows& rows) {
    Json a = Json::array();
    for (ovdata::PackedRows::Reader r(rows); !r.done();) {
        const int64_t width = r.row();
        if (width < 0) {
            a.push_back("not a row");
            continue;
        }
        Json row = Json::array();
        for (int64_t i = 0; i < width; ++i) {
            const ovdata::RowValue v = r.value();
            switch (v.kind) {
                case ovdata::RowValue::null: row.push_back(nullptr); break;
                case ovdata::RowValue::boolean: row.push_back(v.integer_value != 0); break;
                case ovdata::RowValue::integer: row.push_back(v.integer_value); break;
                case ovdata::RowValue::unsigned_integer: row.push_back(v.unsigned_value); break;
                case ovdata::RowValue::real: row.push_back(v.real_value); break;
                case ovdata::RowValue::text: row.push_back(std::string(v.text_value)); break;
                case ovdata::RowValue::blob: row.push_back(bytes(std::string(v.text_value))); break;
                case ovdata::RowValue::other: row.push_back("other " + std::string(v.text_value)); break;
            }
        }
        a.push_back(std::move(row));
    }
    return a;
}

/// The packed tables equal the JSON tables, table by table and value by value.
inline void expect_packed_equal(const ovdata::Tables& json, const ovdata::PackedTables& packed) {
    ASSERT_EQ(json.size(), packed.size());
    for (size_t i = 0; i < json.size(); ++i) {
        EXPECT_EQ(json[i].first, packed[i].first);
        EXPECT_EQ(rows_json(json[i].second), rows_json(packed[i].second)) << json[i].first;
        EXPECT_EQ(json[i].second.size(), packed[i].second.size()) << json[i].first;
    }
}

inline const Rows& table(const ovdata::Tables& t, const std::string& name) {
    for (const auto& [n, rows] : t)
        if (n == name) return rows;
    throw std::runtime_error("no table " + name);
}

inline Json base_header() { return Json{{"pkg_key", 42}}; }

}  // namespace sheetrowstest
