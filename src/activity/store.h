#pragma once
// The activity record: every event the server accepted, kept in SQLite (WAL) so that people who
// come back to several sessions see what happened, and which projects wait for them.
//
// The request thread only queues an event (record); one writer thread commits the queue in
// batches, so a hook's answer never waits on the disk. A file that is corrupt or cannot be
// written is kept aside as "activity.db.invalid-<time>" and replaced by a fresh one; when even
// that fails the record is off (a warning, once) and every call answers at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace zt::activity {

struct Event {
  int64_t id = 0;    // the store's number, rising, never reused; 0 until stored
  int64_t time = 0;  // milliseconds since the epoch; 0: the time record() is called
  std::string project;
  std::string event;
  std::string message;
  std::string client;  // the caller's address
  // Neither a sound nor a notification was allowed for it by the configuration.
  bool muted = false;
};
// {"id","time","project","event","message","client","muted"}.
json::Ordered to_json(const Event& e);
Result<Event> read_event(const json::Value& v);

// The events by which the agent waits for the user: stop, question, permission_prompt, idle_prompt.
bool asks_for_user(std::string_view event);

// The longest message and project name kept; longer ones are cut at a character with "…".
inline constexpr size_t kMaxMessageBytes = 8192;
inline constexpr size_t kMaxProjectBytes = 1024;

struct Filter {
  std::string project;    // empty: every project
  std::string event;      // empty: every event
  int64_t before_id = 0;  // only events older than this one; 0: from the newest
  int64_t limit = 50;     // 1 to kMaxLimit; others are brought into that range
};
inline constexpr int64_t kMaxLimit = 1000;

struct Page {
  std::vector<Event> events;  // newest first
  bool has_more = false;      // older events match beyond the last one
};

// The record's bounds; oldest events go first. Values below 1 mean the defaults.
struct Limits {
  int64_t max_events = 10000;
  int64_t max_days = 30;
};

struct Options {
  std::string path;  // the database file; its folder is made (0700) when missing
  Limits limits;
  // The change callback runs at most once in this time.
  std::chrono::milliseconds debounce{200};
  // The queue holds this many events or bytes before record() waits (see record()).
  size_t queue_events = 65536;
  size_t queue_bytes = size_t{64} << 20;
  // How long record() waits for room before it gives an event up.
  std::chrono::milliseconds stall_limit{2000};
  // How long the writer waits after an event for more to write in the same transaction: what a
  // killed program may lose beyond the transaction being written.
  std::chrono::milliseconds gather{10};
};

// $XDG_STATE_HOME/zentrill/activity.db, else ~/.local/state/zentrill/activity.db.
std::string default_path();

class Store {
 public:
  // Opens or makes the file and starts the writer. Never fails: a store that cannot be had is
  // off (enabled() false, off_reason() says why).
  static std::unique_ptr<Store> open(Options options);
  // close().
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool enabled() const;
  std::string off_reason() const;
  const std::string& path() const;

  // Queues the event and returns. Waits only when the queue is full (the disk has fallen far
  // behind): room is made within milliseconds at any normal pace, and an event given up is lost
  // for good. After stall_limit with no room it is dropped all the same (a warning, once), so a
  // stuck disk never holds the hooks' answers.
  void record(Event e);

  // Reads see what the writer has committed.
  Result<Page> query(const Filter& f) const;
  // Projects waiting for the user, newest first: each one's newest event asks for the user and
  // was not seen since. `installed` (a deployment's test) counts for nothing here.
  Result<std::vector<Event>> waiting() const;
  // Every project in the record, the most recently heard from first.
  Result<std::vector<std::string>> projects() const;

  // These wait until done, after everything recorded before them: a later read sees them.
  Status mark_seen(const std::string& project);
  Status mark_all_seen();
  Status clear();
  // Waits until everything recorded so far is committed (tests, shutdown).
  void flush();

  void set_limits(Limits limits);
  // Called on the writer thread after the record or the waiting set changed, at most once per
  // `debounce`; it must not call back into the store's waiting calls (mark_seen, flush...) nor
  // set_on_change. Once this returns, the callback it replaced is not running and never runs again.
  void set_on_change(std::function<void()> fn);
  // Commits what is queued and ends the writer; later calls find the store off.
  void close();

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zt::activity
