// The RPM tag table: names by number and numbers by name.
#include <array>

#include "ovdata/pkgreader.hpp"
#include "ovdata/pkgreader_internal.hpp"

namespace ovdata {

namespace {

// Translates between RPM tag numbers and names in both directions, with a flat array for the
// number-to-name look-up. The constant pairs feed tags(), tags() is inverted into rtags(), and
// rtags() fills tag_names(). Each table is built on first use by calling the one before it, so
// callers need no set-up order. Because the inversion starts from the names, a name listed twice
// keeps a single number in all three tables. The path ends in tag_key(), which gives the name, or
// the number in decimal where there is none. The tables hold views of string literals, which live
// as long as the program.
struct TagPair {
    int32_t number;
    const char* name;
};

// In ascending order of number; "filenames" appears twice and the later number (5000) wins.
constexpr TagPair kTagPairs[] = {
    // clang-format off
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
    // clang-format on
};

}  // namespace

// Built once, on the first call: C++ makes concurrent first callers wait for the initialiser, and
// afterwards the map is const and can be read from several threads without a lock.
const std::unordered_map<std::string_view, int32_t>& tags() {
    static const auto table = [] {
        std::unordered_map<std::string_view, int32_t> t;
        // Assignment overwrites, which is what lets the later number win: "filenames" is stored as
        // 1027 and then replaced by 5000. With insert or emplace the first number would stay. The
        // keys are views, so each name in the pairs must be static text.
        for (const auto& p : kTagPairs) t[p.name] = p.number;
        return t;
    }();
    return table;
}

// Inverts tags() rather than the pair table, so a number whose name went to a later pair has no
// entry: 1027 is absent here, while 5000 gives "filenames".
const std::unordered_map<int32_t, std::string_view>& rtags() {
    static const auto table = [] {
        std::unordered_map<int32_t, std::string_view> r;
        // Each number stands once in the pair table, so no two names compete for a key and the
        // unspecified order of the hash map cannot change the result.
        for (const auto& [name, number] : tags()) r[number] = name;
        return r;
    }();
    return table;
}

namespace {

// The names by number in one flat array over the four numbered ranges: every header entry
// looks its name up, so this is a couple of comparisons instead of a hash look-up.
struct TagRange {
    // Both ends are inclusive.
    int32_t first, last;
    // Slot of `first` in the flat array. It equals the total length of the ranges before it; a
    // smaller value would make two ranges share slots.
    size_t base;
};
// The lengths are 4, 18, 197 and 97, so the bases are 0, 4, 4 + 18 = 22 and 22 + 197 = 219. A pair
// added outside these ranges would reach tags() and rtags() but not the array, and tag_key() would
// then give its number. Widening a range moves the base of each later one.
constexpr TagRange kTagRanges[] = {{61, 64, 0}, {256, 273, 4}, {1000, 1196, 22}, {5000, 5096, 219}};
// Base of the last range plus its length, 316 slots. It has to grow with the ranges, because the
// array is indexed without a bounds check.
constexpr size_t kTagSlots = 219 + 97;

const std::array<std::string_view, kTagSlots>& tag_names() {
    static const auto table = [] {
        // The braces leave every view empty, and an empty view marks a number that lies inside a
        // range but has no name, such as 258 or 1130.
        std::array<std::string_view, kTagSlots> t{};
        // Filled from rtags() and not from the pairs, so that the slot of 1027 stays empty and the
        // array agrees with the map.
        for (const auto& [number, name] : rtags())
            for (const auto& r : kTagRanges)
                if (number >= r.first && number <= r.last) t[r.base + static_cast<size_t>(number - r.first)] = name;
        return t;
    }();
    return table;
}

// Gives an empty view both for a tag outside the ranges and for an unnamed one inside them. The
// view points to static text, so it may be kept after the call.
std::string_view tag_name(int32_t tag) {
    const auto& names = tag_names();
    // The ranges do not overlap, so at most one matches. Tag 1000 reads slot 22 + 0 = 22 and tag
    // 5096 reads 219 + 96 = 315, the last one. The range test comes first, so the difference is
    // not negative when it is cast to an unsigned type.
    for (const auto& r : kTagRanges)
        if (tag >= r.first && tag <= r.last) return names[r.base + static_cast<size_t>(tag - r.first)];
    return {};
}

}  // namespace

// Different tags get different keys, since the names in rtags() are unique and none consists of
// digits: 1000 gives "name", while 1027 and 65 give "1027" and "65".
std::string tag_key(int32_t tag) {
    std::string_view name = tag_name(tag);
    return name.empty() ? std::to_string(tag) : std::string(name);
}

}  // namespace ovdata
