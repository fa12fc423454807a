#pragma once
// A store on a scratch file, and a plain SQLite connection to look at that file as it is.
#include <gtest/gtest.h>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "activity/store.h"
#include "support/temp_dir.h"

namespace zt::activity::testing {

inline Event ev(std::string project, std::string event, std::string message = "", int64_t time = 0) {
  Event e;
  e.project = std::move(project);
  e.event = std::move(event);
  e.message = std::move(message);
  e.client = "127.0.0.1";
  e.time = time;
  return e;
}

// "project:event" of each event, in the order given.
inline std::vector<std::string> names(const std::vector<Event>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.project + ":" + e.event);
  return out;
}

// The file as SQLite sees it, through a connection of its own (not the store's).
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // The first column of each row as text; an error's message as the only row, prefixed "error: ".
  std::vector<std::string> column(const std::string& sql) const {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return {"error: " + std::string(sqlite3_errmsg(db_))};
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      out.emplace_back(t ? t : "");
    }
    if (rc != SQLITE_DONE) out = {"error: " + std::string(sqlite3_errmsg(db_))};
    sqlite3_finalize(s);
    return out;
  }
  std::string scalar(const std::string& sql) const {
    auto c = column(sql);
    return c.empty() ? "" : c[0];
  }

 private:
  sqlite3* db_ = nullptr;
};

struct StoreFixture : ::testing::Test {
  zt::testing::TempDir dir;
  std::string path = dir.file("state/activity.db");

  std::unique_ptr<Store> open(Limits limits = {}) {
    Options o;
    o.path = path;
    o.limits = limits;
    o.debounce = std::chrono::milliseconds(20);
    auto s = Store::open(o);
    EXPECT_TRUE(s->enabled()) << s->off_reason();
    return s;
  }
};

}  // namespace zt::activity::testing
