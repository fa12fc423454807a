#pragma once
#ifndef ZT_INTERNAL_ACTIVITY
#error "activity/sqlite.h is internal to zt_activity"
#endif
// A thin owner over SQLite's connection and statements, with errors as values. Statements are
// always prepared and bound: no text from outside ever becomes SQL.
#include <cstdint>
#include <sqlite3.h>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zt::activity::sql {

// SQLite's result code as an Error: a file that is not a usable database (corrupt, not a
// database, another program's tables) is ErrorKind::Invalid; one that cannot be written or opened
// is ErrorKind::Permission; anything else (busy, full, input/output) ErrorKind::Io.
Error error(sqlite3* db, int rc, std::string_view what);
// Whether the file itself is at fault, so that a fresh one may do better.
bool unusable(const Error& e);

class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      sqlite3_finalize(s_);
      s_ = o.s_;
      o.s_ = nullptr;
    }
    return *this;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters count from 1, as in SQLite.
  void bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bind(int i, std::string_view v) { sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void bind_null(int i) { sqlite3_bind_null(s_, i); }
  // true: a row is there to read; false: done.
  Result<bool> step();
  // Ready for the next use; bindings cleared.
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
  std::string text(int col) const;

 private:
  sqlite3_stmt* s_ = nullptr;
};

class Db {
 public:
  Db() = default;
  ~Db() { close(); }
  Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Db& operator=(Db&& o) noexcept {
    if (this != &o) {
      close();
      db_ = o.db_;
      o.db_ = nullptr;
    }
    return *this;
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens or makes the file, read-write; each connection is used by one thread at a time.
  static Result<Db> open(const std::string& path);
  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* get() const { return db_; }
  void close();

  // Statements without parameters (schema, pragmas, transactions).
  Status exec(const char* sql);
  Result<Stmt> prepare(const char* sql);
  // The first column of the first row of a statement without parameters, as text.
  Result<std::string> scalar(const char* sql);
  // Rows the last statement changed.
  int64_t changes() const { return sqlite3_changes64(db_); }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace zt::activity::sql
