#include "vidadizuruvu/record.hpp"

namespace vidadizuruvu {

tool::Json failure_record(const std::string& message) {
    tool::Json rec = tool::Json::object();
    rec["retcode"] = 1;
    rec["retmsg"] = message;
    rec["rettotal"] = tool::Json::array({0, 0, 0, 0, 0, 0});
    rec["retdata"] = tool::Json::array();
    return rec;
}

}  // namespace vidadizuruvu
