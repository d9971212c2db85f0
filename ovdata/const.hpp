#pragma once
// The fixed vocabulary the data-collection modules share: task texts, table and side bits, and
// the keys of the records that go through the stores' queues. Holders only, never instantiated.

namespace ovdata {

struct TAB {
    TAB() = delete;
    static constexpr int SO = 16;      // so_id
    static constexpr int CMD = 32;     // command
    static constexpr int SODIFF = 64;  // so_diff
};

/// Sides; they stay in the low four bits so that ROLE | TAB names one id counter.
struct ROLE {
    ROLE() = delete;
    static constexpr int V1 = 1;
    static constexpr int V2 = 2;
    static constexpr int D1 = 4;
    static constexpr int D2 = 8;
    static constexpr int NONE = 0;
};

struct KEY {
    KEY() = delete;
    static constexpr const char* V1 = "first-rpm";
    static constexpr const char* V2 = "second-rpm";
    static constexpr const char* D1 = "first-debug-rpm";
    static constexpr const char* D2 = "second-debug-rpm";
    static constexpr const char* SO1 = "so-list-v1";
    static constexpr const char* SO2 = "so-list-v2";
    static constexpr const char* CMD1 = "cmd-list-v1";
    static constexpr const char* CMD2 = "cmd-list-v2";
    static constexpr const char* ABIDIFF = "abidiff_list";
    static constexpr const char* EXIST = "exist";
    static constexpr const char* OVER = "over";
    static constexpr const char* DATA = "data";
    static constexpr const char* TMP = "tmpdir";
    static constexpr const char* SOURCE = "source";
};

struct TASK {
    TASK() = delete;
    static constexpr const char* ABI = "abi";
    static constexpr const char* REPO = "repodata";
    static constexpr const char* ALL = "all";
};

// The five id counters of the ABI store.
static_assert((ROLE::V1 | TAB::SO) == 17 && (ROLE::V1 | TAB::CMD) == 33);
static_assert((ROLE::V2 | TAB::SO) == 18 && (ROLE::V2 | TAB::CMD) == 34);
static_assert((ROLE::NONE | TAB::SODIFF) == 64);

}  // namespace ovdata
