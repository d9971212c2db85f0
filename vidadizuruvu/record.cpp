/*
 * Builds the failure record and the missing-debug-information note as plain values, which callers
 * turn into JSON text.
 */
#include "tool/base/pytext.hpp"
#include "vidadizuruvu/record_internal.hpp"

namespace vidadizuruvu {

tool::Json failure_record(const std::string& message) {
    tool::Json rec = tool::Json::object();
    rec["retcode"] = 1;
    rec["retmsg"] = tool::decode_utf8_replace(message);  // a path in it may not be UTF-8
    // Exactly six entries, even with nothing counted: is_record in sodiff.cpp rejects any other
    // size.
    rec["rettotal"] = tool::Json::array({0, 0, 0, 0, 0, 0});
    rec["retdata"] = tool::Json::array();
    return rec;
}

// The bytes of `path` stay undecoded here; run_worker decodes the whole note before storing it.
std::string without_debug_note(const std::string& path, const std::string& reason) {
    return "compared without debug information: " + path + ": " + reason;
}

}  // namespace vidadizuruvu
