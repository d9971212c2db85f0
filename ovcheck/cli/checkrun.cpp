#include "ovcheck/cli/checkrun.hpp"

#include "ovcheck/app_check/main.hpp"
#include "ovcheck/cli/options.hpp"
#include "ovcheck/report/render.hpp"
#include "ovcheck/sys_collector/hostfacts.hpp"
#include "ovcheck/sys_collector/hostsnapshot.hpp"
#include "ovcheck/utils/config.hpp"
#include "ovcheck/utils/log.hpp"
#include "ovcheck/utils/releasename.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyitem.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"

namespace ovcheck {

namespace {

const char* const kResultFile = "app_check_result.json";
const char* const kReportFile = "assessment_report.html";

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
    // The origin is the running system unless the user names another.
    if (!c.origin_os()) c.set_origin_os(os_name());
    if (!c.get("origin_version")) c.set_origin_version(releasenamesion());

    // The check's results share the snapshot's folder: it is made private first, or the check
    // would make it open to all.
    if (flag("snapshot")) make_snapshot_dir(tool::ospath::join(c.output(), "json"));
    const std::string items = tool::py_join(apps, ",");
    ovcheck::Assessment check = ovcheck::assess(items, kResultFile, flag("installed"));
    const int state = check.state;
    std::string out;
    for (const auto& text : check.summaries) out += text;
    out += "state: " + std::to_string(state) + "\n";
    tool::write_all(1, out);

    std::string base_info = SystemInfo::generate_base_info(c);
    std::string jsondir = c.output_jsondir();
    if (flag("snapshot") && !hostsnapshot_to_json_file_before_migration(c.src_os(), jsondir))
        logger().warning("host snapshot incomplete: some topics were not written");
    // The snapshot files lie beside the results; the report takes only the "before" ones. The
    // page learns how the check ended: the error record of a failed one reads as a success.
    CheckOutcome outcome{state, check.error, tool::py_split(items, ",")};
    assessment_render(base_info, tool::ospath::join(c.output_htmldir(), kReportFile),
                      tool::settings::assessment_template_dir(), jsondir, tool::ospath::join(jsondir, kResultFile),
                      outcome);

    if (state != 1) throw tool::SystemExit(exit_status(state));
}

void use_check_driver() { set_check_driver(&run_check); }

}  // namespace ovcheck
