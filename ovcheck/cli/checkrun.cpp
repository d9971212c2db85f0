#include "ovcheck/cli/checkrun.hpp"

#include "ovcheck/app_check/main.hpp"
#include "ovcheck/cli/options.hpp"
#include "ovcheck/sys_collector/hostsnapshot.hpp"
#include "ovcheck/utils/config.hpp"
#include "ovcheck/utils/log.hpp"
#include "tool/exception.hpp"
#include "tool/fileio.hpp"
#include "tool/ospath.hpp"
#include "tool/pyitem.hpp"
#include "tool/pytext.hpp"

namespace ovcheck {

namespace {

const char* const kResultFile = "app_check_result.json";

bool flag(const char* key) {
    auto it = conf().rwconf.find(key);
    return it != conf().rwconf.end() && tool::py_truth(*it);
}

}  // namespace

int exit_status(int state) {
    switch (state) {
        case 1: return 0;
        case 0: return 4;
        default: return 3;
    }
}

void run_check(const std::vector<std::string>& apps) {
    auto& c = conf();
    auto [state, summaries] = app_check::main(tool::py_join(apps, ","), kResultFile, flag("installed"));
    std::string out;
    for (const auto& text : summaries) out += text;
    out += "state: " + std::to_string(state) + "\n";
    tool::write_all(1, out);

    if (flag("snapshot") && !hostsnapshot_to_json_file_before_migration(c.src_os(), c.output_jsondir()))
        logger().warning("host snapshot incomplete: some topics were not written");

    if (state != 1) throw tool::SystemExit(exit_status(state));
}

void use_check_driver() { set_check_driver(&run_check); }

}  // namespace ovcheck
