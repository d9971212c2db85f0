#include "ovdata/pkgreader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <tuple>
#include <type_traits>
#include <unordered_set>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "tool/ospath.hpp"
#include "tool/pytext.hpp"
#include "tool/safetree.hpp"
#include "tool/fileio.hpp"
#include "tool/settings.hpp"

namespace ovdata {

namespace ospath = tool::ospath;

// =============================================================================================
// Tag table

namespace {

struct TagPair {
    int32_t number;
    const char* name;
};

// In ascending order of number; "filenames" appears twice and the later number (5000) wins.
constexpr TagPair kTagPairs[] = {
    {61, "headerimage"}, {62, "headersignatures"}, {63, "headerimmutable"}, {64, "headerregions"},
    {256, "sig_base"}, {257, "sigsize"}, {259, "sigpgp"}, {262, "siggpg"}, {266, "pubkeys"},
    {267, "signature"}, {268, "rsaheader"}, {269, "md5"}, {270, "longsigsize"},
    {271, "longarchivesize"}, {273, "sha256header"}, {1000, "name"}, {1001, "version"},
    {1002, "release"}, {1003, "serial"}, {1004, "summary"}, {1005, "description"},
    {1006, "buildtime"}, {1007, "buildhost"}, {1008, "installtime"}, {1009, "size"},
    {1010, "distribution"}, {1011, "vendor"}, {1012, "gif"}, {1013, "xpm"}, {1014, "copyright"},
    {1015, "packager"}, {1016, "group"}, {1017, "changelog"}, {1018, "source"}, {1019, "patch"},
    {1020, "url"}, {1021, "os"}, {1022, "arch"}, {1023, "prein"}, {1024, "postin"}, {1025, "preun"},
    {1026, "postun"}, {1027, "filenames"}, {1028, "filesizes"}, {1029, "filestates"},
    {1030, "filemodes"}, {1031, "fileuids"}, {1032, "filegids"}, {1033, "filerdevs"},
    {1034, "filemtimes"}, {1035, "filemd5s"}, {1036, "filelinktos"}, {1037, "fileflags"},
    {1038, "root"}, {1039, "fileusername"}, {1040, "filegroupname"}, {1041, "exclude"},
    {1042, "exclusive"}, {1043, "icon"}, {1044, "sourcerpm"}, {1045, "fileverifyflags"},
    {1046, "archivesize"}, {1047, "provides"}, {1048, "requireflags"}, {1049, "requirename"},
    {1050, "requireversion"}, {1051, "nosource"}, {1052, "nopatch"}, {1053, "conflictflags"},
    {1054, "conflictname"}, {1055, "conflictversion"}, {1056, "defaultprefix"}, {1057, "buildroot"},
    {1058, "installprefix"}, {1059, "excludearch"}, {1060, "excludeos"}, {1061, "exclusivearch"},
    {1062, "exclusiveos"}, {1063, "autoreqprov"}, {1064, "rpmversion"}, {1065, "triggerscripts"},
    {1066, "triggername"}, {1067, "triggerversion"}, {1068, "triggerflags"}, {1069, "triggerindex"},
    {1079, "verifyscript"}, {1080, "changelogtime"}, {1081, "authors"}, {1082, "comments"},
    {1084, "prereq"}, {1085, "preinprog"}, {1086, "postinprog"}, {1087, "preunprog"},
    {1088, "postunprog"}, {1089, "buildarchs"}, {1090, "obsoletes"}, {1091, "verifyscriptprog"},
    {1092, "triggerscriptprog"}, {1093, "docdir"}, {1094, "cookie"}, {1095, "filedevices"},
    {1096, "fileinodes"}, {1097, "filelangs"}, {1098, "prefixes"}, {1099, "instprefixes"},
    {1100, "triggerin"}, {1101, "triggerun"}, {1102, "triggerpostun"}, {1103, "autoreq"},
    {1104, "autoprov"}, {1105, "capability"}, {1106, "sourcepackage"}, {1107, "oldorigfilenames"},
    {1108, "buildprereq"}, {1109, "buildrequires"}, {1110, "buildconflicts"}, {1111, "buildmacros"},
    {1112, "provideflags"}, {1113, "provideversion"}, {1114, "obsoleteflags"},
    {1115, "obsoleteversion"}, {1116, "dirindexes"}, {1117, "basenames"}, {1118, "dirnames"},
    {1119, "origdirindexes"}, {1120, "origbasenames"}, {1121, "origdirnames"}, {1122, "optflags"},
    {1123, "disturl"}, {1124, "archive_format"}, {1125, "archive_compression"},
    {1126, "payloadflags"}, {1127, "installcolor"}, {1128, "installtid"}, {1129, "removetid"},
    {1131, "rhnplatform"}, {1132, "target"}, {1133, "patchesname"}, {1134, "patchesflags"},
    {1135, "patchesversion"}, {1136, "cachectime"}, {1137, "cachepkgpath"}, {1138, "cachepkgsize"},
    {1139, "cachepkgmtime"}, {1140, "filecolors"}, {1141, "fileclass"}, {1142, "classdict"},
    {1143, "filedependsx"}, {1144, "filedependsn"}, {1145, "dependsdict"}, {1146, "sourcepkgid"},
    {1147, "filecontexts"}, {1148, "fscontexts"}, {1149, "recontexts"}, {1150, "policies"},
    {1151, "pretrans"}, {1152, "posttrans"}, {1153, "pretransprog"}, {1154, "posttransprog"},
    {1155, "disttag"}, {1156, "oldsuggestsname"}, {1157, "oldsuggestsversion"},
    {1158, "oldsuggestsflags"}, {1159, "oldenhancesname"}, {1160, "oldenhancesversion"},
    {1161, "oldenhancesflags"}, {1162, "priority"}, {1163, "cvsid"}, {1164, "blinkpkgid"},
    {1165, "blinkhdrid"}, {1166, "blinknevra"}, {1167, "flinkpkgid"}, {1168, "flinkhdrid"},
    {1169, "flinknevra"}, {1170, "packageorigin"}, {1171, "triggerprein"}, {1172, "buildsuggests"},
    {1173, "buildenhances"}, {1174, "scriptstates"}, {1175, "scriptmetrics"},
    {1176, "buildcpuclock"}, {1177, "filedigestalgos"}, {1178, "variants"}, {1179, "xmajor"},
    {1180, "xminor"}, {1181, "repotag"}, {1182, "keywords"}, {1183, "buildplatforms"},
    {1184, "packagecolor"}, {1185, "packageprefcolor"}, {1186, "xattrsdict"}, {1187, "filexattrsx"},
    {1188, "depattrsdict"}, {1189, "conflictattrsx"}, {1190, "obsoleteattrsx"},
    {1191, "provideattrsx"}, {1192, "requireattrsx"}, {1193, "buildprovides"},
    {1194, "buildobsoletes"}, {1195, "dbinstance"}, {1196, "nvra"}, {5000, "filenames"},
    {5001, "fileprovide"}, {5002, "filerequire"}, {5003, "fsnames"}, {5004, "fssizes"},
    {5005, "triggerconds"}, {5006, "triggertype"}, {5007, "origfilenames"}, {5008, "longfilesizes"},
    {5009, "longsize"}, {5010, "filecaps"}, {5011, "filedigestalgo"}, {5012, "bugurl"},
    {5013, "evr"}, {5014, "nvr"}, {5015, "nevr"}, {5016, "nevra"}, {5017, "headercolor"},
    {5018, "verbose"}, {5019, "epochnum"}, {5020, "preinflags"}, {5021, "postinflags"},
    {5022, "preunflags"}, {5023, "postunflags"}, {5024, "pretransflags"}, {5025, "posttransflags"},
    {5026, "verifyscriptflags"}, {5027, "triggerscriptflags"}, {5029, "collections"},
    {5030, "policynames"}, {5031, "policytypes"}, {5032, "policytypesindexes"},
    {5033, "policyflags"}, {5034, "vcs"}, {5035, "ordername"}, {5036, "orderversion"},
    {5037, "orderflags"}, {5038, "mssfmanifest"}, {5039, "mssfdomain"}, {5040, "instfilenames"},
    {5041, "requirenevrs"}, {5042, "providenevrs"}, {5043, "obsoletenevrs"}, {5044, "conflictnevrs"},
    {5045, "filenlinks"}, {5046, "recommendname"}, {5047, "recommendversion"},
    {5048, "recommendflags"}, {5049, "suggestname"}, {5050, "suggestversion"},
    {5051, "suggestflags"}, {5052, "supplementname"}, {5053, "supplementversion"},
    {5054, "supplementflags"}, {5055, "enhancename"}, {5056, "enhanceversion"},
    {5058, "recommendnevrs"}, {5059, "suggestnevrs"}, {5060, "supplementnevrs"},
    {5061, "enhancenevrs"}, {5062, "encoding"}, {5063, "filetriggerin"}, {5064, "filetriggerun"},
    {5065, "filetriggerpostun"}, {5066, "filetriggerscripts"}, {5067, "filetriggerscriptprog"},
    {5068, "filetriggerscriptflags"}, {5069, "filetriggername"}, {5070, "filetriggerindex"},
    {5071, "filetriggerversion"}, {5072, "filetriggerflags"}, {5073, "transfiletriggerin"},
    {5074, "transfiletriggerun"}, {5075, "transfiletriggerpostun"},
    {5076, "transfiletriggerscripts"}, {5077, "transfiletriggerscriptprog"},
    {5078, "transfiletriggerscriptflags"}, {5079, "transfiletriggername"},
    {5080, "transfiletriggerindex"}, {5081, "transfiletriggerversion"},
    {5082, "transfiletriggerflags"}, {5083, "removepathpostfixes"}, {5084, "filetriggerpriorities"},
    {5085, "transfiletriggerpriorities"}, {5086, "filetriggerconds"}, {5087, "filetriggertype"},
    {5088, "transfiletriggerconds"}, {5089, "transfiletriggertype"}, {5090, "filesignatures"},
    {5091, "filesignaturelength"}, {5092, "payloaddigest"}, {5093, "payloaddigestalgo"},
    {5094, "autoinstalled"}, {5095, "identity"}, {5096, "modularitylabel"},
};

// Limits librpm applies as well: a header larger than these is damaged, not merely big.
constexpr int64_t kMaxIndexEntries = 0xffff;
constexpr int64_t kMaxStoreSize = 0x0fffffff;

const std::string kClosedMessage = "I/O operation on closed file.";

}  // namespace

const std::unordered_map<std::string_view, int32_t>& tags() {
    static const auto table = [] {
        std::unordered_map<std::string_view, int32_t> t;
        for (const auto& p : kTagPairs) t[p.name] = p.number;
        return t;
    }();
    return table;
}

const std::unordered_map<int32_t, std::string_view>& rtags() {
    static const auto table = [] {
        std::unordered_map<int32_t, std::string_view> r;
        for (const auto& [name, number] : tags()) r[number] = name;
        return r;
    }();
    return table;
}

namespace {

// The names by number in one flat array over the four numbered ranges: every header entry
// looks its name up, so this is a couple of comparisons instead of a hash look-up.
struct TagRange {
    int32_t first, last;
    size_t base;
};
constexpr TagRange kTagRanges[] = {{61, 64, 0}, {256, 273, 4}, {1000, 1196, 22}, {5000, 5096, 219}};
constexpr size_t kTagSlots = 219 + 97;

const std::array<std::string_view, kTagSlots>& tag_names() {
    static const auto table = [] {
        std::array<std::string_view, kTagSlots> t{};
        for (const auto& [number, name] : rtags())
            for (const auto& r : kTagRanges)
                if (number >= r.first && number <= r.last) t[r.base + static_cast<size_t>(number - r.first)] = name;
        return t;
    }();
    return table;
}

std::string_view tag_name(int32_t tag) {
    const auto& names = tag_names();
    for (const auto& r : kTagRanges)
        if (tag >= r.first && tag <= r.last) return names[r.base + static_cast<size_t>(tag - r.first)];
    return {};
}

}  // namespace

std::string tag_key(int32_t tag) {
    std::string_view name = tag_name(tag);
    return name.empty() ? std::to_string(tag) : std::string(name);
}

// =============================================================================================
// Value decoders

namespace {

// UTF-8 validity with a fast path for the plain ASCII that almost every header string is.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    for (; i + 32 <= n; i += 32) {
        uint64_t w[4];
        std::memcpy(w, s.data() + i, 32);
        if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) return tool::is_valid_utf8(s.substr(i));
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ULL) return tool::is_valid_utf8(s.substr(i));
    }
    for (; i < n; ++i)
        if (s[i] & 0x80) return tool::is_valid_utf8(s.substr(i));
    return true;
}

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

Json bytes_value(std::string_view b) {
    return Json::binary(std::vector<std::uint8_t>(b.begin(), b.end()));
}

// A byte string as the header dictionary keeps it: text when valid UTF-8, bytes otherwise.
Json text_or_bytes(std::string_view b) {
    if (valid_utf8(b)) return Json(std::string(b));
    return bytes_value(b);
}

void check_range_args(int64_t offset, int64_t count) {
    if (offset < 0 || count < 0)
        throw tool::ValueError("negative offset or count in a header entry: offset " + std::to_string(offset) +
                               ", count " + std::to_string(count));
}

template <class T>
Json take_ints(int64_t offset, int64_t count, std::string_view store) {
    check_range_args(offset, count);
    constexpr int64_t width = sizeof(T);
    const int64_t need = width * count;
    const int64_t size = static_cast<int64_t>(store.size());
    const int64_t have = offset >= size ? 0 : std::min(need, size - offset);
    if (have != need) throw UnpackError("unpack requires a buffer of " + std::to_string(need) + " bytes");
    using U = std::make_unsigned_t<T>;
    auto at = [&](int64_t i) {
        U v;
        std::memcpy(&v, store.data() + offset + i * width, sizeof v);
        if constexpr (std::endian::native == std::endian::little) {
            if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
            if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
            if constexpr (sizeof(U) == 8) v = __builtin_bswap64(v);
        }
        return static_cast<int64_t>(static_cast<T>(v));
    };
    if (count == 1) return Json(at(0));
    Json::array_t arr;
    arr.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) arr.emplace_back(at(i));
    return Json(std::move(arr));
}

// The strings of an array: the store after `offset` split at NULs at most `count` times; the
// piece after the last split (or an unterminated tail) is dropped. Returns how many pieces
// there are and where the last one's NUL is (`pos` when there is none).
std::pair<int64_t, size_t> array_extent(size_t pos, int64_t count, std::string_view store) {
    const size_t size = store.size();
    int64_t n = 0;
    size_t end = pos;
    for (; n < count; ++n) {
        const void* nul = std::memchr(store.data() + pos, 0, size - pos);
        if (!nul) break;
        end = static_cast<size_t>(static_cast<const char*>(nul) - store.data());
        pos = end + 1;
    }
    return {n, end};
}

Json array_value(int64_t offset, int64_t count, std::string_view store, bool as_text) {
    check_range_args(offset, count);
    const size_t start = offset >= static_cast<int64_t>(store.size()) ? store.size() : static_cast<size_t>(offset);
    const auto [n, end] = array_extent(start, count, store);
    // NUL is valid UTF-8 and never part of a longer sequence, so the run of NUL-separated
    // strings is valid exactly when every string in it is.
    const bool texts = as_text && valid_utf8(store.substr(start, end - start));
    Json::array_t arr;
    arr.reserve(static_cast<size_t>(n));
    size_t pos = start;
    for (int64_t i = 0; i < n; ++i) {
        size_t len = std::strlen(store.data() + pos);  // a NUL follows within the store
        std::string_view piece = store.substr(pos, len);
        if (texts)
            arr.emplace_back(std::string(piece));
        else
            arr.push_back(bytes_value(piece));
        pos += len + 1;
    }
    return Json(std::move(arr));
}

Json string_value(int64_t offset, int64_t count, std::string_view store, bool as_text) {
    if (count > 1) return array_value(offset, count, store, as_text);
    if (count < 1) throw AssertionError("a string entry needs a count of 1, not " + std::to_string(count));
    check_range_args(offset, count);
    const size_t size = store.size();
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
    if (offset < size) b = store.substr(static_cast<size_t>(offset), static_cast<size_t>(std::min(count, size - offset)));
    return as_text ? text_or_bytes(b) : bytes_value(b);
}

Json decode_entry(int64_t typ, int64_t offset, int64_t count, std::string_view store, bool as_text) {
    switch (typ) {
        case RPM_STRING_TYPE:
        case RPM_I18NSTRING_TYPE: return string_value(offset, count, store, as_text);
        case RPM_BIN_TYPE: return bin_value(offset, count, store, as_text);
        case RPM_STRING_ARRAY_TYPE: return array_value(offset, count, store, as_text);
        default: return take_data(typ, offset, count, store);
    }
}

}  // namespace

Json take_int16(int64_t offset, int64_t count, std::string_view store) { return take_ints<int16_t>(offset, count, store); }
Json take_int32(int64_t offset, int64_t count, std::string_view store) { return take_ints<int32_t>(offset, count, store); }
Json take_int64(int64_t offset, int64_t count, std::string_view store) { return take_ints<int64_t>(offset, count, store); }
Json take_string(int64_t offset, int64_t count, std::string_view store) { return string_value(offset, count, store, false); }
Json take_bin(int64_t offset, int64_t count, std::string_view store) { return bin_value(offset, count, store, false); }
Json take_array(int64_t offset, int64_t count, std::string_view store) { return array_value(offset, count, store, false); }

const std::map<int, Decoder>& type2Func() {
    static const std::map<int, Decoder> table = {
        {RPM_NULL_TYPE, nullptr},          {RPM_CHAR_TYPE, nullptr},       {RPM_INT8_TYPE, nullptr},
        {RPM_INT16_TYPE, &take_int16},     {RPM_INT32_TYPE, &take_int32},  {RPM_INT64_TYPE, &take_int64},
        {RPM_STRING_TYPE, &take_string},   {RPM_BIN_TYPE, &take_bin},      {RPM_STRING_ARRAY_TYPE, &take_array},
        {RPM_I18NSTRING_TYPE, &take_string},
    };
    return table;
}

Json take_data(int64_t typ, int64_t offset, int64_t count, std::string_view store) {
    const auto& table = type2Func();
    if (typ >= std::numeric_limits<int>::min() && typ <= std::numeric_limits<int>::max()) {
        auto it = table.find(static_cast<int>(typ));
        if (it != table.end() && it->second) return it->second(offset, count, store);
    }
    return Json("couldn't take the data for " + std::to_string(typ));
}

// =============================================================================================
// Streams

std::string ByteStream::read(int64_t n) {
    std::string out;
    if (n == 0) return out;
    constexpr size_t kStep = size_t{1} << 20;
    const size_t want = n < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(n);
    // Grow with the data that actually arrives: a size taken from the input never decides
    // an allocation by itself.
    while (out.size() < want) {
        size_t step = std::min(want - out.size(), std::max(kStep, out.size()));
        size_t old = out.size();
        out.resize(old + step);
        size_t got = readinto(out.data() + old, step);
        out.resize(old + got);
        if (got < step) break;
    }
    return out;
}

std::string ByteStream::readline(int64_t n) {
    std::string line;
    while (n < 0 || static_cast<int64_t>(line.size()) < n) {
        int c = read_byte();
        if (c < 0) break;
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return line;
}

int ByteStream::read_byte() {
    char c;
    return readinto(&c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
}

// --- FileStream ------------------------------------------------------------------------------

FileStream::FileStream(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) tool::throw_errno(path);
    // A directory opens; its first read fails with EISDIR and the path.
    buf_ = std::make_unique_for_overwrite<char[]>(kBufSize);
}

FileStream::~FileStream() {
    if (fd_ >= 0) ::close(fd_);
}

// Opening names the path in its error; a failed read does not, except for a directory, whose
// failure stands for the failed open.
void FileStream::read_failed() const {
    if (errno == EISDIR) throw tool::OSError(EISDIR, path_);
    tool::throw_errno();
}

void FileStream::check_open() const {
    if (fd_ < 0) throw tool::ValueError(kClosedMessage);
}

size_t FileStream::readinto(char* out, size_t n) {
    check_open();
    size_t total = 0;
    while (n > 0) {
        size_t avail = buf_len_ - buf_pos_;
        if (avail > 0) {
            size_t c = std::min(avail, n);
            std::memcpy(out, buf_.get() + buf_pos_, c);
            buf_pos_ += c;
            out += c;
            n -= c;
            total += c;
            continue;
        }
        const int64_t pos = file_pos_ + static_cast<int64_t>(buf_pos_);
        if (n >= kBufSize) {
            ssize_t r = ::pread(fd_, out, n, pos);
            if (r < 0) {
                if (errno == EINTR) continue;
                read_failed();
            }
            file_pos_ = pos + r;
            buf_len_ = buf_pos_ = 0;
            if (r == 0) break;
            out += r;
            n -= static_cast<size_t>(r);
            total += static_cast<size_t>(r);
            continue;
        }
        ssize_t r = ::pread(fd_, buf_.get(), kBufSize, pos);
        if (r < 0) {
            if (errno == EINTR) continue;
            read_failed();
        }
        file_pos_ = pos;
        buf_len_ = static_cast<size_t>(r);
        buf_pos_ = 0;
        if (r == 0) break;
    }
    return total;
}

int FileStream::read_byte() {
    if (buf_pos_ < buf_len_) return static_cast<unsigned char>(buf_[buf_pos_++]);
    return ByteStream::read_byte();
}

int64_t FileStream::tell() {
    check_open();
    return file_pos_ + static_cast<int64_t>(buf_pos_);
}

int64_t FileStream::seek(int64_t offset, int whence) {
    check_open();
    int64_t target = offset;
    if (whence == 1) {
        target = tell() + offset;
    } else if (whence == 2) {
        struct stat st;
        if (::fstat(fd_, &st) != 0) tool::throw_errno(path_);
        target = st.st_size + offset;
    } else if (whence != 0) {
        throw tool::ValueError("invalid whence (" + std::to_string(whence) + ", should be 0, 1 or 2)");
    }
    if (target < 0) throw tool::OSError(EINVAL);
    if (target >= file_pos_ && target <= file_pos_ + static_cast<int64_t>(buf_len_)) {
        buf_pos_ = static_cast<size_t>(target - file_pos_);
    } else {
        file_pos_ = target;
        buf_len_ = buf_pos_ = 0;
    }
    return target;
}

void FileStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// --- MemoryStream ----------------------------------------------------------------------------

void MemoryStream::check_open() const {
    if (closed_) throw tool::ValueError(kClosedMessage);
}

size_t MemoryStream::readinto(char* out, size_t n) {
    check_open();
    const int64_t size = static_cast<int64_t>(data_.size());
    if (pos_ >= size) return 0;
    size_t c = std::min(n, static_cast<size_t>(size - pos_));
    std::memcpy(out, data_.data() + pos_, c);
    pos_ += static_cast<int64_t>(c);
    return c;
}

int64_t MemoryStream::tell() {
    check_open();
    return pos_;
}

int64_t MemoryStream::seek(int64_t offset, int whence) {
    check_open();
    int64_t target = whence == 0 ? offset : whence == 1 ? pos_ + offset : static_cast<int64_t>(data_.size()) + offset;
    if (whence < 0 || whence > 2)
        throw tool::ValueError("invalid whence (" + std::to_string(whence) + ", should be 0, 1 or 2)");
    if (target < 0) throw tool::ValueError("negative seek value " + std::to_string(target));
    pos_ = target;
    return pos_;
}

// --- FileWrapper -----------------------------------------------------------------------------

FileWrapper::FileWrapper(std::shared_ptr<ByteStream> file_obj, int64_t start, std::optional<int64_t> size)
    : file_obj_(std::move(file_obj)), start_(start) {
    if (size) {
        size_ = *size;
    } else {
        size_ = file_obj_->seek(0, 2) - start;
    }
}

int64_t FileWrapper::num(std::optional<int64_t> size) const {
    const int64_t rest = std::max<int64_t>(remain(), 0);
    if (!size || *size <= 0 || *size > rest) return rest;
    return *size;
}

std::string FileWrapper::read(std::optional<int64_t> size) {
    file_obj_->seek(start_ + pos_);
    const int64_t n = num(size);
    pos_ += n;
    return file_obj_->read(n);
}

size_t FileWrapper::readinto(char* buf, size_t n) {
    file_obj_->seek(start_ + pos_);
    const int64_t count = num(static_cast<int64_t>(std::min<size_t>(n, std::numeric_limits<int64_t>::max())));
    pos_ += count;
    size_t total = 0;
    while (total < static_cast<size_t>(count)) {
        size_t got = file_obj_->readinto(buf + total, static_cast<size_t>(count) - total);
        if (got == 0) break;
        total += got;
    }
    return total;
}

std::string FileWrapper::readline(std::optional<int64_t> size) {
    file_obj_->seek(start_ + pos_);
    const int64_t n = num(size);
    std::string line = file_obj_->readline(n);
    pos_ += static_cast<int64_t>(line.size());
    return line;
}

std::optional<std::string> FileWrapper::Lines::next() {
    if (done_) return std::nullopt;
    if (!started_) {
        started_ = true;
        budget_ = w_.num(size_);
    } else if (budget_ <= 0) {
        // The budget is spent: stop rather than reading on past it.
        done_ = true;
        return std::nullopt;
    }
    std::string line = w_.readline(budget_);
    budget_ -= static_cast<int64_t>(line.size());
    if (line.empty()) {
        done_ = true;
        return std::nullopt;
    }
    return line;
}

void FileWrapper::seek(int64_t offset, int whence) {
    if (whence == 0)
        pos_ = offset;
    else if (whence == 1)
        pos_ += offset;
    else
        pos_ = size_ + offset;
    if (pos_ < 0) pos_ = 0;
}

// --- Decompressing streams -------------------------------------------------------------------

namespace {

std::atomic<bool> g_xz_available{true};
std::atomic<bool> g_zstd_available{true};

/// The most memory the xz decoder may take, from the setting XZ_MEMLIMIT_MIB (a whole number of
/// MiB; anything else means the default). Real payloads need at most about 65 MiB (xz -9).
uint64_t xz_memory_limit() {
    constexpr uint64_t kDefaultMib = 256;
    std::string v = tool::settings::value("XZ_MEMLIMIT_MIB", std::to_string(kDefaultMib));
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || errno != 0 || n == 0 || v[0] == '-' || n > (uint64_t{1} << 40)) n = kDefaultMib;
    return n * 1024 * 1024;
}

[[noreturn]] void throw_truncated() {
    throw DecompressError("EOFError", "Compressed file ended before the end-of-stream marker was reached");
}

// Decodes one compressed source from its start; decode() returns 0 only at the end.
class PayloadCodec {
public:
    explicit PayloadCodec(FileWrapper& src) : src_(src), in_(64 * 1024) {}
    virtual ~PayloadCodec() = default;
    virtual size_t decode(char* out, size_t cap) = 0;
    virtual void restart() = 0;

protected:
    // Compacts the input buffer and reads until `want` bytes are held or the source ends.
    size_t ensure_input(size_t want) {
        if (in_len_ - in_pos_ >= want || src_eof_) return in_len_ - in_pos_;
        std::memmove(in_.data(), in_.data() + in_pos_, in_len_ - in_pos_);
        in_len_ -= in_pos_;
        in_pos_ = 0;
        while (in_len_ < want && !src_eof_) {
            size_t got = src_.readinto(in_.data() + in_len_, in_.size() - in_len_);
            if (got == 0) src_eof_ = true;
            in_len_ += got;
        }
        return in_len_;
    }
    void reset_input() {
        src_.seek(0);
        in_len_ = in_pos_ = 0;
        src_eof_ = false;
    }
    FileWrapper& src_;
    std::vector<char> in_;
    size_t in_len_ = 0;
    size_t in_pos_ = 0;
    bool src_eof_ = false;
};

class GzipCodec : public PayloadCodec {
public:
    explicit GzipCodec(FileWrapper& src) : PayloadCodec(src) {
        std::memset(&zs_, 0, sizeof zs_);
        if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    ~GzipCodec() override { inflateEnd(&zs_); }

    size_t decode(char* out, size_t cap) override {
        while (!eof_) {
            if (!in_member_ && !start_member()) break;
            if (in_pos_ == in_len_ && ensure_input(1) == 0) throw_truncated();
            zs_.next_in = reinterpret_cast<Bytef*>(in_.data() + in_pos_);
            zs_.avail_in = static_cast<uInt>(in_len_ - in_pos_);
            zs_.next_out = reinterpret_cast<Bytef*>(out);
            zs_.avail_out = static_cast<uInt>(std::min<size_t>(cap, std::numeric_limits<uInt>::max()));
            const uInt before = zs_.avail_out;
            int rc = inflate(&zs_, Z_NO_FLUSH);
            in_pos_ = in_len_ - zs_.avail_in;
            size_t produced = before - zs_.avail_out;
            if (rc == Z_STREAM_END) {
                in_member_ = false;
            } else if (rc == Z_MEM_ERROR) {
                throw std::bad_alloc();
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                throw DecompressError("zlib.error", "Error " + std::to_string(rc) + " while decompressing data: " +
                                                        (zs_.msg ? zs_.msg : "unknown error"));
            }
            if (produced > 0) return produced;
        }
        return 0;
    }

    void restart() override {
        reset_input();
        in_member_ = false;
        first_ = true;
        eof_ = false;
    }

private:
    // Starts the next gzip member; false at a clean end (no more data after zero padding).
    bool start_member() {
        if (!first_) {
            // Members may be followed by zero padding.
            while (true) {
                if (ensure_input(1) == 0) break;
                if (in_[in_pos_] != 0) break;
                ++in_pos_;
            }
        }
        size_t have = ensure_input(2);
        if (have == 0) {
            eof_ = true;
            return false;
        }
        std::string_view magic(in_.data() + in_pos_, std::min<size_t>(have, 2));
        if (magic != std::string_view("\x1f\x8b", 2))
            throw BadGzipFile("Not a gzipped file (" + tool::py_bytes_repr(magic) + ")");
        inflateReset(&zs_);
        in_member_ = true;
        first_ = false;
        return true;
    }

    z_stream zs_;
    bool in_member_ = false;
    bool first_ = true;
    bool eof_ = false;
};

class XzCodec : public PayloadCodec {
public:
    explicit XzCodec(FileWrapper& src) : PayloadCodec(src) { init(); }
    ~XzCodec() override { lzma_end(&ls_); }

    size_t decode(char* out, size_t cap) override {
        while (!eof_) {
            if (in_pos_ == in_len_) ensure_input(1);
            ls_.next_in = reinterpret_cast<const uint8_t*>(in_.data() + in_pos_);
            ls_.avail_in = in_len_ - in_pos_;
            ls_.next_out = reinterpret_cast<uint8_t*>(out);
            ls_.avail_out = cap;
            lzma_ret rc = lzma_code(&ls_, src_eof_ ? LZMA_FINISH : LZMA_RUN);
            in_pos_ = in_len_ - ls_.avail_in;
            size_t produced = cap - ls_.avail_out;
            if (rc == LZMA_STREAM_END) {
                eof_ = true;
            } else if (rc == LZMA_BUF_ERROR) {
                if (src_eof_ && produced == 0) throw_truncated();
            } else if (rc == LZMA_MEM_ERROR) {
                throw std::bad_alloc();
            } else if (rc != LZMA_OK) {
                throw DecompressError("LZMAError", message(rc));
            }
            if (produced > 0) return produced;
        }
        return 0;
    }

    void restart() override {
        lzma_end(&ls_);
        reset_input();
        eof_ = false;
        init();
    }

private:
    // Only the .xz format, under a memory limit: a payload's header alone chooses how much the
    // decoder reserves (up to 4 GiB for one dictionary byte), and packages come from outside.
    void init() {
        ls_ = LZMA_STREAM_INIT;
        if (lzma_stream_decoder(&ls_, xz_memory_limit(), LZMA_CONCATENATED) != LZMA_OK) throw std::bad_alloc();
    }
    std::string message(lzma_ret rc) {
        switch (rc) {
            case LZMA_MEMLIMIT_ERROR: {
                const uint64_t mib = 1024 * 1024;
                return "Memory usage limit exceeded: the payload needs " +
                       std::to_string((lzma_memusage(&ls_) + mib - 1) / mib) + " MiB to decode, the limit is " +
                       std::to_string(xz_memory_limit() / mib) + " MiB (TARNIXER_XZ_MEMLIMIT_MIB)";
            }
            case LZMA_DATA_ERROR: return "Corrupt input data";
            case LZMA_FORMAT_ERROR: return "Input format not supported by decoder";
            case LZMA_OPTIONS_ERROR: return "Invalid or unsupported options";
            case LZMA_UNSUPPORTED_CHECK: return "Unsupported integrity check";
            default: return "Unrecognized error from liblzma: " + std::to_string(static_cast<int>(rc));
        }
    }
    lzma_stream ls_ = LZMA_STREAM_INIT;
    bool eof_ = false;
};

class ZstdCodec : public PayloadCodec {
public:
    explicit ZstdCodec(FileWrapper& src) : PayloadCodec(src), ds_(ZSTD_createDStream()) {
        if (!ds_) throw std::bad_alloc();
    }
    ~ZstdCodec() override { ZSTD_freeDStream(ds_); }

    size_t decode(char* out, size_t cap) override {
        while (!eof_) {
            if (in_pos_ == in_len_ && ensure_input(1) == 0) {
                if (!frame_done_) throw_truncated();
                eof_ = true;
                break;
            }
            ZSTD_inBuffer in{in_.data(), in_len_, in_pos_};
            ZSTD_outBuffer ob{out, cap, 0};
            size_t rc = ZSTD_decompressStream(ds_, &ob, &in);
            in_pos_ = in.pos;
            if (ZSTD_isError(rc))
                throw DecompressError("ZstdError", std::string("zstd decompress error: ") + ZSTD_getErrorName(rc));
            // rc == 0: a frame has ended; another one may follow.
            frame_done_ = rc == 0;
            if (ob.pos > 0) return ob.pos;
        }
        return 0;
    }

    void restart() override {
        ZSTD_DCtx_reset(ds_, ZSTD_reset_session_only);
        reset_input();
        eof_ = false;
        frame_done_ = true;
    }

private:
    ZSTD_DStream* ds_;
    bool eof_ = false;
    bool frame_done_ = true;
};

// The decompressed payload as a seekable stream. Decoding happens while the stream is read or
// moved forward; the last decoded block is kept, so short backward moves cost nothing, and a
// longer one decodes again from the start.
class DecompressStream : public ByteStream {
public:
    enum class Kind { gzip, xz, zstd };

    DecompressStream(std::unique_ptr<FileWrapper> src, Kind kind) : src_(std::move(src)), buf_(256 * 1024) {
        switch (kind) {
            case Kind::gzip: codec_ = std::make_unique<GzipCodec>(*src_); break;
            case Kind::xz: codec_ = std::make_unique<XzCodec>(*src_); break;
            case Kind::zstd: codec_ = std::make_unique<ZstdCodec>(*src_); break;
        }
    }

    size_t readinto(char* out, size_t n) override {
        check_open();
        size_t total = 0;
        while (n > 0) {
            if (pos_ < buf_start_) restart();
            const int64_t end = buf_start_ + static_cast<int64_t>(buf_len_);
            if (pos_ < end) {
                size_t off = static_cast<size_t>(pos_ - buf_start_);
                size_t c = std::min(n, buf_len_ - off);
                std::memcpy(out, buf_.data() + off, c);
                out += c;
                n -= c;
                total += c;
                pos_ += static_cast<int64_t>(c);
                continue;
            }
            if (at_end_ || !refill()) break;
        }
        return total;
    }

    int64_t tell() override {
        check_open();
        return pos_;
    }

    int64_t seek(int64_t offset, int whence) override {
        check_open();
        if (whence == 2) throw tool::ValueError("Seek from end not supported");
        int64_t target = whence == 1 ? pos_ + offset : offset;
        if (whence != 0 && whence != 1)
            throw tool::ValueError("invalid whence (" + std::to_string(whence) + ", should be 0, 1 or 2)");
        if (target < 0) target = 0;
        pos_ = target;
        // Moving past the end leaves the stream at its end, as reading forward would.
        if (at_end_ && pos_ > buf_start_ + static_cast<int64_t>(buf_len_)) pos_ = buf_start_ + static_cast<int64_t>(buf_len_);
        return pos_;
    }

    void close() override {
        codec_.reset();
        closed_ = true;
    }
    bool closed() const override { return closed_; }
    std::string name() const override { return src_->name(); }

private:
    void check_open() const {
        if (closed_) throw tool::ValueError(kClosedMessage);
    }
    // Decodes the next block into the buffer; false at the end of the data.
    bool refill() {
        const int64_t next_start = buf_start_ + static_cast<int64_t>(buf_len_);
        size_t len = 0;
        while (len < buf_.size()) {
            size_t got = codec_->decode(buf_.data() + len, buf_.size() - len);
            if (got == 0) {
                at_end_ = true;
                break;
            }
            len += got;
        }
        buf_start_ = next_start;
        buf_len_ = len;
        return len > 0;
    }
    void restart() {
        codec_->restart();
        buf_start_ = 0;
        buf_len_ = 0;
        at_end_ = false;
    }

    std::unique_ptr<FileWrapper> src_;
    std::unique_ptr<PayloadCodec> codec_;
    std::vector<char> buf_;
    int64_t buf_start_ = 0;
    size_t buf_len_ = 0;
    int64_t pos_ = 0;
    bool at_end_ = false;
    bool closed_ = false;
};

}  // namespace

bool codec_available(Codec codec) {
    return codec == Codec::xz ? g_xz_available.load() : g_zstd_available.load();
}

void set_codec_available(Codec codec, bool available) {
    (codec == Codec::xz ? g_xz_available : g_zstd_available).store(available);
}

// =============================================================================================
// Headers

namespace {

size_t read_full(ByteStream& fo, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        size_t r = fo.readinto(buf + got, n - got);
        if (r == 0) break;
        got += r;
    }
    return got;
}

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

// Reads a header's data store. Stores of ordinary size are read straight into an uninitialised
// buffer; a larger claim grows with the bytes that actually arrive.
class Store {
public:
    Store(ByteStream& fo, int32_t size) {
        constexpr int32_t kDirect = 1 << 20;
        if (size <= kDirect) {
            buf_ = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size) + 1);
            view_ = std::string_view(buf_.get(), read_full(fo, buf_.get(), static_cast<size_t>(size)));
        } else {
            big_ = fo.read(size);
            view_ = big_;
        }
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

// Truthy as Python sees it: not None, not zero, not an empty text, byte string or list.
bool truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::binary: return !v.get_binary().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        default: return true;
    }
}

const Json* find_key(const Json& dict, const std::string& key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &*it;
}

}  // namespace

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

// =============================================================================================
// Payload entries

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
    if (!target) throw tool::TypeError("symlink: src should be string, bytes or os.PathLike, not NoneType");
    if (::symlink(target->c_str(), out_file_path.c_str()) != 0) throw tool::OSError(errno, *target, out_file_path);
}

void FileHolder::write_to_out_file(const std::string& out_file_path) {
    int fd = ::open(out_file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) tool::throw_errno(out_file_path);
    try {
        write_to_fd(fd, out_file_path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) tool::throw_errno(out_file_path);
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
// Package reader

namespace {

bool bytes_equal(const Json& v, std::string_view s) {
    if (!v.is_binary()) return false;
    const auto& b = v.get_binary();
    return b.size() == s.size() && std::equal(b.begin(), b.end(), s.begin(),
                                              [](uint8_t x, char y) { return x == static_cast<uint8_t>(y); });
}

Json lookup(const std::optional<HeaderInfo>& main, const std::optional<HeaderInfo>& sig, const std::string& key,
            const Json& default_value) {
    for (const auto* h : {&main, &sig}) {
        if (!*h) continue;
        const Json* v = (*h)->find(key);
        if (v && truthy(*v)) return *v;
    }
    return default_value;
}

// "xz" and "zstd" choose their decoders; every other value, none included, means gzip.
std::shared_ptr<ByteStream> open_payload(const std::shared_ptr<ByteStream>& file, int64_t start,
                                         const Json& compression) {
    auto kind = DecompressStream::Kind::gzip;
    if (bytes_equal(compression, "xz")) {
        if (!codec_available(Codec::xz)) throw NoLZMAModuleError("lzma module not present");
        kind = DecompressStream::Kind::xz;
    } else if (bytes_equal(compression, "zstd")) {
        if (!codec_available(Codec::zstd)) throw NoZSTANDARDModuleError("zstandard module not present");
        kind = DecompressStream::Kind::zstd;
    }
    return std::make_shared<DecompressStream>(std::make_unique<FileWrapper>(file, start), kind);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<int64_t> try_hex(std::string_view f) {
    if (f.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : f) {
        int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

int64_t parse_hex(std::string_view f) {
    auto v = try_hex(f);
    if (!v) throw tool::ValueError("invalid literal for int() with base 16: " + tool::py_bytes_repr(f));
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
void list_archive(const std::shared_ptr<ByteStream>& payload, const std::string& package_name,
                  std::vector<FileHolderPtr>& list, std::unordered_map<std::string, FileHolderPtr>& dict) {
    ByteStream& s = *payload;
    std::map<std::tuple<int64_t, int64_t, int64_t>, std::vector<FileHolderPtr>> groups;
    std::unordered_map<const FileHolder*, std::string> raw_targets;
    std::string magic = s.read(2);
    while (!magic.empty()) {
        if (magic == "07") {
            magic += s.read(4);
            if (magic != "070701") throw BadMagicError("bad magic " + tool::py_bytes_repr(magic));
            char hdr[104];
            if (read_full(s, hdr, sizeof hdr) != sizeof hdr)
                throw UnpackError("unpack requires a buffer of 104 bytes");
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
            if (trailer) break;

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

std::string last_component(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Whether `candidate` (a real path) lies at or below `root` (a real path), component by component.
bool contained(const std::string& candidate, const std::string& root) {
    auto comps = [](const std::string& p) {
        std::vector<std::string> out;
        for (auto& c : tool::py_split(p, "/"))
            if (!c.empty()) out.push_back(c);
        return out;
    };
    auto c = comps(candidate), r = comps(root);
    return r.size() <= c.size() && std::equal(r.begin(), r.end(), c.begin());
}

[[noreturn]] void bad_path(const std::string& shown) { throw tool::ValueError("错误路径: " + shown); }

// The process's file-creation mask, read without changing it (umask() would, for every thread).
mode_t process_umask() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    return 022;
}

struct ExtractContext {
    std::string root;       // normalised absolute destination
    std::string root_real;  // its real path
    tool::SafeTree& tree;
    mode_t dir_mode;
    std::vector<std::string>* created;  // what this run made, for removal after a failure
};

std::optional<std::string> parent_dir(ExtractContext& ctx, const std::string& path) {
    auto pieces = tool::py_split(path, "/");
    pieces.pop_back();
    if (pieces.empty()) return std::nullopt;
    std::string parent = ctx.root;
    for (auto& p : pieces) parent = ospath::join(parent, p);
    parent = ospath::abspath(parent);
    if (!contained(ospath::realpath(parent), ctx.root_real)) bad_path(parent);
    if (!ospath::isdir(parent)) {
        std::string rel = ospath::relpath(parent, ctx.root);
        if (rel == ".." || rel.starts_with("../")) bad_path(parent);
        std::string sub;
        const auto comps = tool::py_split(rel, "/");
        for (size_t i = 0; i < comps.size(); ++i) {
            sub = sub.empty() ? comps[i] : sub + "/" + comps[i];
            const std::string abs = ctx.root + (ctx.root == "/" ? "" : "/") + sub;
            struct stat st;
            if (::lstat(abs.c_str(), &st) == 0) {
                // Links are left to the tree writer, which never follows them. Anything else
                // that is no directory fails as creating the directories would.
                if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
                if (i + 1 == comps.size()) throw tool::OSError(EEXIST, parent);
                throw tool::OSError(ENOTDIR, abs + "/" + comps[i + 1]);
            }
            ctx.tree.make_dir(sub, ctx.dir_mode);
            if (ctx.created) ctx.created->push_back(abs);
        }
    }
    return parent;
}

}  // namespace

Pkgreader::Pkgreader(std::string path, std::string mode)
    : path_(std::move(path)), file_name_(last_component(path_)), mode_(std::move(mode)) {
    if (mode_ != "rb")
        throw tool::ValueError("the package reader opens files in mode 'rb' only, not " + tool::py_repr(mode_));
    reload();
}

Pkgreader::~Pkgreader() {
    // Holders kept by callers must not keep the file open once the reader is gone.
    if (payload_) payload_->close();
    if (file_obj_) file_obj_->close();
}

void Pkgreader::reload() {
    auto file = std::make_shared<FileStream>(path_);
    HeaderRead sig = read_a_header(*file);
    HeaderRead main = read_a_header(*file);
    std::optional<HeaderInfo> first(std::in_place, sig.header_start, sig.header_end,
                                    std::make_shared<Json>(std::move(sig.data_dict)));
    std::optional<HeaderInfo> second(std::in_place, main.header_start, main.header_end,
                                     std::make_shared<Json>(std::move(main.data_dict)));
    auto payload = open_payload(file, second->end(), lookup(second, first, "archive_compression", nullptr));
    std::vector<FileHolderPtr> list;
    std::unordered_map<std::string, FileHolderPtr> dict;
    list_archive(payload, file_name_, list, dict);

    // Everything read: only now replace what a loaded reader held.
    if (payload_) payload_->close();
    if (file_obj_) file_obj_->close();
    file_obj_ = std::move(file);
    first_header_ = std::move(first);
    second_header_ = std::move(second);
    payload_ = std::move(payload);
    file_holders_ = std::move(list);
    file_holders_dict_ = std::move(dict);
    is_loaded_ = true;
}

void Pkgreader::close() {
    if (!is_loaded_ || !payload_ || !file_obj_) throw tool::ValueError("the package reader is not loaded");
    payload_->close();
    payload_.reset();
    file_obj_->close();
    file_obj_.reset();
    is_loaded_ = false;
}

Json Pkgreader::get(const std::string& key, const Json& default_value) const {
    return lookup(second_header_, first_header_, key, default_value);
}

std::shared_ptr<ByteStream> Pkgreader::payload() {
    if (payload_) return payload_;
    if (!file_obj_ || !second_header_) throw tool::ValueError(kClosedMessage);
    payload_ = open_payload(file_obj_, second_header_->end(), get("archive_compression"));
    return payload_;
}

std::vector<FileHolderPtr>& Pkgreader::load_file_holders() {
    file_holders_.emplace();
    file_holders_dict_.emplace();
    auto p = payload();
    list_archive(p, file_name_, *file_holders_, *file_holders_dict_);
    return *file_holders_;
}

std::vector<FileHolderPtr>& Pkgreader::file_holders() {
    if (!file_holders_) load_file_holders();
    return *file_holders_;
}

std::vector<std::string> Pkgreader::file_list() {
    std::vector<std::string> names;
    for (const auto& h : file_holders()) names.push_back(h->name());
    return names;
}

FileHolderPtr Pkgreader::get_file_holder(const std::string& name) {
    if (!file_holders_dict_ || file_holders_dict_->empty()) load_file_holders();
    auto it = file_holders_dict_->find(name);
    return it == file_holders_dict_->end() ? nullptr : it->second;
}

std::optional<std::string> Pkgreader::make_parent_dirs(const std::string& root_dir, const std::string& path) {
    const std::string root = ospath::abspath(root_dir);
    tool::SafeTree tree(root);
    ExtractContext ctx{root, ospath::realpath(root), tree, static_cast<mode_t>(0777 & ~process_umask()), nullptr};
    auto parent = parent_dir(ctx, path);
    tree.finish();
    return parent;
}

std::vector<std::string> Pkgreader::extract(const std::string& dest_dir,
                                            const std::optional<std::vector<std::string>>& paths) {
    const std::string dest = ospath::abspath(dest_dir);
    if (!ospath::isdir(dest)) throw FileNotFoundError(dest + " is not a directory");
    const std::vector<std::string> names = paths ? *paths : file_list();
    std::vector<std::string> result;
    if (names.empty()) return result;
    // Membership is decided by the listing itself (which a caller may have shortened), never
    // by walking the payload again.
    std::unordered_set<std::string> listed;
    for (const auto& h : file_holders()) listed.insert(h->name());

    tool::SafeTree tree(dest);
    std::vector<std::string> created;
    ExtractContext ctx{dest, ospath::realpath(dest), tree, static_cast<mode_t>(0777 & ~process_umask()), &created};
    std::map<int64_t, std::string> group_written;  // hard-link group -> member written in this run
    try {
        for (const auto& name : names) {
            if (!listed.count(name)) continue;
            FileHolderPtr h = get_file_holder(name);
            if (!h) continue;
            // Devices and FIFOs are never made, so they get no parent directories either.
            if (tool::SafeTree::is_special(static_cast<mode_t>(h->mode()))) continue;
            auto parent = parent_dir(ctx, name);
            if (!parent) continue;  // no "/": the name has no place below the destination
            const std::string leaf = last_component(name);
            const std::string out = ospath::abspath(ospath::join(*parent, leaf));
            const bool link = h->is_symbol_link();
            const std::string real = link ? ospath::normpath(ospath::join(ospath::realpath(*parent), leaf))
                                          : ospath::realpath(out);
            if (!contained(real, ctx.root_real)) bad_path(out);
            const std::string rel = ospath::relpath(out, dest);
            if (rel == ".." || rel.starts_with("../")) bad_path(out);

            if (link) {
                if (!ospath::lexists(out)) {
                    tree.make_symlink(rel, *h->link_to());
                    created.push_back(out);
                    result.push_back(out);
                }
                continue;
            }
            const bool existed = ospath::lexists(out);
            auto written = h->link_group() >= 0 ? group_written.find(h->link_group()) : group_written.end();
            if (written != group_written.end()) {
                // Another member of the group was written in this run: link it, as cpio does,
                // instead of decoding the shared data a second time.
                tree.make_hardlink(rel, written->second);
                if (!existed) created.push_back(out);
            } else {
                int fd = tree.create_file(rel, static_cast<mode_t>(h->mode() & 07777));
                if (!existed) created.push_back(out);
                try {
                    h->write_to_fd(fd, out);
                } catch (...) {
                    ::close(fd);
                    throw;
                }
                if (::close(fd) != 0) tool::throw_errno(out);
                if (h->link_group() >= 0) group_written[h->link_group()] = rel;
            }
            result.push_back(out);
        }
        tree.finish();
    } catch (...) {
        for (auto it = created.rbegin(); it != created.rend(); ++it) tool::remove_tree(*it);
        throw;
    }
    return result;
}

}  // namespace ovdata
