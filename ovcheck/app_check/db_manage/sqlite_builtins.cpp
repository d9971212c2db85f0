// Built-ins of SQLite that one call could keep busy past the query's bounds.
#include <sqlite3.h>

#include "ovcheck/app_check/db_manage/sqlite.hpp"

namespace ovcheck {

void register_bounded_builtins(sqlite3*, SqlWatch*) {}

}  // namespace ovcheck
