/*
 * Turns SQLite result codes into the program's Error values and wraps the connection and statement
 * calls so that each failure comes back as a Result. Every other method reports through error();
 * step() resets its statement after a failure so it can run again, and scalar() is built from
 * prepare() and step().
 */
#include "activity/sqlite.h"

namespace zt::activity::sql {

Error error(sqlite3* db, int rc, std::string_view what) {
  ErrorKind kind = ErrorKind::Io;
  // Extended codes are on (see open), so the low byte gives the primary code: an extended
  // read-only code still counts as Permission.
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_ERROR:  // a table of another shape: "no such column"
      kind = ErrorKind::Invalid;
      break;
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      kind = ErrorKind::Permission;
      break;
    default:
      break;
  }
  // The connection's own message names the cause more closely than the code's.
  const char* text = db && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(fmt::format("{}: {}", what, text), kind);
}

bool unusable(const Error& e) { return e.is(ErrorKind::Invalid) || e.is(ErrorKind::Permission); }

Result<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(s_);
  Error e = error(db, rc, "sqlite");
  // The message is taken before the reset, which leaves the statement ready for another use.
  sqlite3_reset(s_);
  return fail(std::move(e));
}

std::string Stmt::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // A NULL column reads as an empty string; the byte count keeps embedded zero bytes.
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

Result<Db> Db::open(const std::string& path) {
  Db d;
  int rc = sqlite3_open_v2(path.c_str(), &d.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // On failure d still owns any handle SQLite gave back, and its destructor closes it.
  if (rc != SQLITE_OK) return fail(error(d.db_, rc, "open " + path));
  sqlite3_extended_result_codes(d.db_, 1);
  // Another run with another configuration may share the file: wait for its writes.
  sqlite3_busy_timeout(d.db_, 5000);
  return d;
}

void Db::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Status Db::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  // The text is dropped here because error() reads the same cause from the connection.
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return fail(error(db_, rc, "sqlite"));
  return {};
}

Result<Stmt> Db::prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return fail(error(db_, rc, "sqlite"));
  return Stmt(s);
}

Result<std::string> Db::scalar(const char* sql) {
  Stmt s = ZT_TRY(prepare(sql));
  // No row gives an empty string; open_writer reads an empty user_version as 0.
  if (!ZT_TRY(s.step())) return std::string();
  return s.text(0);
}

}  // namespace zt::activity::sql
