/*
 * Supplies the class names that describe_error puts before the message, and SQLite's wording for a
 * result code.
 */
#include <sqlite3.h>

#include "tool/sqlite/error_internal.hpp"

namespace tool::sqlite {

const char* Error::kind() const noexcept { return "OperationalError"; }

std::string Error::code_text() const { return sqlite3_errstr(code_); }

const char* MisuseError::kind() const noexcept { return "ProgrammingError"; }

}  // namespace tool::sqlite
