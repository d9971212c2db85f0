/*
 * Turns a newly generated libuuid time-based UUID into lower-case text.
 */
#include "tool/base/timeuuid.hpp"

#include <uuid/uuid.h>

namespace tool {

std::string time_uuid() {
    uuid_t uu;
    ::uuid_generate_time(uu);
    char text[37];
    ::uuid_unparse_lower(uu, text);
    return text;
}

}  // namespace tool
