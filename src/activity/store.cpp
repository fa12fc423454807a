#include "activity/store.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <stdio.h>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <unistd.h>

#include "activity/sqlite.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/record.h"

namespace zt::activity {

// The store's parts, named outside the file-local namespace since Store::Impl holds them.
namespace detail {

// The writer's connection and its statements.
struct Writer {
  sql::Db db;
  sql::Stmt insert, upsert_session, seen, all_seen, clear_events, clear_sessions;
  sql::Stmt prune_count, prune_age, prune_sessions;
};

// The readers' connection (WAL lets it read beside the writer).
struct Reader {
  sql::Db db;
  sql::Stmt page, waiting, projects;
};

struct Item {
  enum class Kind { Record, MarkSeen, MarkAllSeen, Clear, Flush };
  Kind kind = Kind::Record;
  Event event;  // Record; MarkSeen: the project in event.project
  size_t bytes = 0;
  std::shared_ptr<std::promise<Status>> done;
};

}  // namespace detail

using detail::Item;
using detail::Reader;
using detail::Writer;

namespace {

constexpr int64_t kSchemaVersion = 1;
// Queued events at which the writer stops gathering and writes at once.
constexpr size_t kBatch = 4096;
constexpr int64_t kDayMs = 86'400'000;
// A deployment's test notification: recorded, but it says nothing of a session.
constexpr std::string_view kDeployTestEvent = "installed";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time INTEGER NOT NULL,
  project TEXT NOT NULL,
  event TEXT NOT NULL,
  message TEXT NOT NULL,
  client TEXT NOT NULL,
  muted INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS events_by_project ON events(project, id);
CREATE TABLE IF NOT EXISTS sessions(
  project TEXT PRIMARY KEY,
  last_id INTEGER NOT NULL,
  seen_id INTEGER NOT NULL DEFAULT 0);
)sql";

#define ZT_EVENT_COLUMNS "id, time, project, event, message, client, muted"

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Cut at a character boundary, with "…" in the last three bytes.
void cut(std::string& s, size_t max) {
  if (s.size() <= max) return;
  size_t n = max - 3;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  s += "\u2026";
}

Event row_event(const sql::Stmt& s) {
  Event e;
  e.id = s.int64(0);
  e.time = s.int64(1);
  e.project = s.text(2);
  e.event = s.text(3);
  e.message = s.text(4);
  e.client = s.text(5);
  e.muted = s.int64(6) != 0;
  return e;
}

// The file made (0600, or narrowed to it) before SQLite opens it: SQLite would make it 0644, and
// gives its -wal and -shm files the mode of the database.
Status prepare_file(const std::string& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  // A folder, a link or a file of another user in its place: unusable, so kept aside.
  if (!fd) return fail(Error(sys_error(errno, "open " + path).message(), ErrorKind::Invalid));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file", ErrorKind::Invalid);
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) return fail(sys_error(errno, "chmod " + path));
  return {};
}

Result<Writer> open_writer(const std::string& path) {
  Writer w;
  w.db = ZT_TRY(sql::Db::open(path));
  // WAL: readers never wait for the writer, and a killed process loses only what it had not
  // committed. NORMAL syncs at checkpoints, not at every commit: a power cut may lose the last
  // commits, a crash of the program none.
  std::string mode = ZT_TRY(w.db.scalar("PRAGMA journal_mode=WAL"));
  if (mode != "wal") log::logf("[activity] journal mode {} (WAL not available here)", mode);
  ZT_TRY(w.db.exec("PRAGMA synchronous=NORMAL"));
  std::string check = ZT_TRY(w.db.scalar("PRAGMA quick_check"));
  if (check != "ok") return fail("integrity check: " + check, ErrorKind::Invalid);
  std::string version = ZT_TRY(w.db.scalar("PRAGMA user_version"));
  if (std::stoll(version.empty() ? "0" : version) > kSchemaVersion)
    return fail(fmt::format("made by a newer Zentrill (format {})", version), ErrorKind::Invalid);
  ZT_TRY(w.db.exec(kSchema));
  ZT_TRY(w.db.exec("PRAGMA user_version=1"));
  w.insert = ZT_TRY(w.db.prepare(
      "INSERT INTO events(time, project, event, message, client, muted) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"));
  w.upsert_session = ZT_TRY(w.db.prepare(
      "INSERT INTO sessions(project, last_id) VALUES(?1, ?2) ON CONFLICT(project) DO UPDATE SET last_id = excluded.last_id"));
  w.seen = ZT_TRY(w.db.prepare("UPDATE sessions SET seen_id = last_id WHERE project = ?1 AND seen_id < last_id"));
  w.all_seen = ZT_TRY(w.db.prepare("UPDATE sessions SET seen_id = last_id WHERE seen_id < last_id"));
  w.clear_events = ZT_TRY(w.db.prepare("DELETE FROM events"));
  w.clear_sessions = ZT_TRY(w.db.prepare("DELETE FROM sessions"));
  // By id, not by counting rows: ids only grow and only the oldest go, so the newest N are the ids
  // above MAX(id) - N (fewer, never more, where an age bound took some out of order). Counting
  // with OFFSET walked N index entries for every batch.
  w.prune_count = ZT_TRY(w.db.prepare("DELETE FROM events WHERE id <= (SELECT MAX(id) FROM events) - ?1"));
  // Age by the oldest ids too, without an index on time (one more for every insert): from the
  // oldest, up to the first event young enough; its walk is the rows it then deletes.
  w.prune_age = ZT_TRY(w.db.prepare(
      "DELETE FROM events WHERE id < COALESCE((SELECT id FROM events WHERE time >= ?1 ORDER BY id LIMIT 1),"
      " (SELECT MAX(id) FROM events) + 1)"));
  w.prune_sessions = ZT_TRY(w.db.prepare(
      "DELETE FROM sessions WHERE NOT EXISTS (SELECT 1 FROM events WHERE events.id = sessions.last_id)"));
  return w;
}

Result<Reader> open_reader(const std::string& path) {
  Reader r;
  r.db = ZT_TRY(sql::Db::open(path));
  ZT_TRY(r.db.exec("PRAGMA query_only=1"));
  r.page = ZT_TRY(r.db.prepare("SELECT " ZT_EVENT_COLUMNS " FROM events"
                               " WHERE (?1 IS NULL OR project = ?1) AND (?2 IS NULL OR event = ?2) AND (?3 IS NULL OR id < ?3)"
                               " ORDER BY id DESC LIMIT ?4"));
  // The names of the asking events are the program's own constants, written into the text.
  r.waiting = ZT_TRY(r.db.prepare(
      "SELECT e.id, e.time, e.project, e.event, e.message, e.client, e.muted FROM sessions s JOIN events e ON e.id = s.last_id"
      " WHERE s.last_id > s.seen_id AND e.event IN ('stop', 'question', 'permission_prompt', 'idle_prompt')"
      " ORDER BY e.id DESC"));
  r.projects = ZT_TRY(r.db.prepare("SELECT project FROM events GROUP BY project ORDER BY MAX(id) DESC"));
  return r;
}

// Renames the file (and its write-ahead log) to "<path>.invalid-YYYYMMDD-HHMMSS", never over an
// earlier one; the shared-memory index is only a cache and goes.
Status keep_aside(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string base = fmt::format("{}.invalid-{:04}{:02}{:02}-{:02}{:02}{:02}", path, tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? base : fmt::format("{}-{}", base, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      if (errno == ENOENT) return {};
      return fail(sys_error(errno, "keeping " + path + " aside"));
    }
    std::string wal = path + "-wal";
    if (::rename(wal.c_str(), (name + "-wal").c_str()) != 0 && errno != ENOENT)
      log::logf("[activity] could not keep {} beside it: {}", wal, sys_error(errno).message());
    ::unlink((path + "-shm").c_str());
    log::warning(fmt::format("the activity record could not be used; kept as {}", name));
    return {};
  }
  return fail("keeping " + path + " aside: too many earlier copies");
}

}  // namespace

bool asks_for_user(std::string_view event) {
  return event == "stop" || event == "question" || event == "permission_prompt" || event == "idle_prompt";
}

ZT_RECORD_FIELDS(Event, id, time, project, event, message, client, muted)

json::Ordered to_json(const Event& e) { return json::write_record(e); }
Result<Event> read_event(const json::Value& v) { return json::read_record<Event>(v, "Event"); }

std::string default_path() { return fs::join(fs::state_dir(), "activity.db"); }

struct Store::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {
    max_events = opts.limits.max_events;
    max_days = opts.limits.max_days;
  }

  const Options opts;
  std::atomic<int64_t> max_events, max_days;
  std::atomic<bool> enabled{false};

  // The queue and the writer's state.
  mutable std::mutex mu;
  std::condition_variable work_cv, room_cv;
  // Two buffers swapped whole: the lock is held for a swap, never for a copy, and their capacity is
  // kept, so a steady stream allocates nothing for the queue.
  std::vector<Item> queue;
  std::vector<Item> writing;  // the writer's

  size_t queued_bytes = 0;
  bool stopping = false;
  bool change_pending = false;
  bool drop_warned = false;
  // When the oldest queued item came, and whether a caller waits on one (then nothing is gathered).
  std::chrono::steady_clock::time_point first_queued{};
  bool waiter_queued = false;
  std::chrono::steady_clock::time_point last_fire{};
  // Held while the callback runs, so that once set_on_change returns the old one is not running.
  std::mutex callback_mu;
  std::function<void()> on_change;
  std::string off_reason;
  std::thread thread;

  Writer writer;  // the writer thread's alone once it runs
  mutable std::mutex read_mu;
  mutable Reader reader;

  std::unexpected<Error> off_error() const {
    std::lock_guard lk(mu);
    return fail("the activity record is off: " + (off_reason.empty() ? std::string("closed") : off_reason));
  }

  // Opens the file, keeping an unusable one aside for a fresh one.
  Status start() {
    ZT_TRY_WRAP(fs::make_dirs(fs::dir_name(opts.path), 0700), "making the record's folder");
    auto opened = open_files();
    if (!opened && sql::unusable(opened.error())) {
      log::logf("[activity] {} unusable: {}", opts.path, opened.error().message());
      ZT_TRY(keep_aside(opts.path));
      opened = open_files();
    }
    return opened;
  }

  Status open_files() {
    ZT_TRY(prepare_file(opts.path));
    Writer w = ZT_TRY(open_writer(opts.path));
    Reader r = ZT_TRY(open_reader(opts.path));
    writer = std::move(w);
    std::lock_guard lk(read_mu);
    reader = std::move(r);
    return {};
  }

  void close_files() {
    writer = Writer{};
    std::lock_guard lk(read_mu);
    reader = Reader{};
  }

  void go_off(const Error& why) {
    enabled = false;
    {
      std::lock_guard lk(mu);
      off_reason = why.message();
    }
    log::warning(fmt::format("the activity record is off: {}", why.message()));
    close_files();
    room_cv.notify_all();
  }

  bool full_locked() const { return queue.size() >= opts.queue_events || queued_bytes >= opts.queue_bytes; }

  void push(Event e) {
    if (!enabled) return;
    if (e.time == 0) e.time = now_ms();
    cut(e.message, kMaxMessageBytes);
    cut(e.project, kMaxProjectBytes);
    size_t bytes = sizeof(Item) + e.project.size() + e.event.size() + e.message.size() + e.client.size();
    std::unique_lock lk(mu);
    if (stopping) return;
    if (full_locked()) {
      bool room = room_cv.wait_for(lk, opts.stall_limit, [&] { return !full_locked() || stopping || !enabled; });
      if (!room) {
        if (!std::exchange(drop_warned, true))
          log::warning("the activity record's disk has not kept up for a while: events are being dropped");
        return;
      }
      if (stopping || !enabled) return;
    }
    queued_bytes += bytes;
    // The writer waits for the first event of a batch or for a full one; in between it sleeps out
    // its gathering time, so most events cost no wake-up.
    if (queue.empty()) first_queued = std::chrono::steady_clock::now();
    bool wake = queue.empty();
    queue.push_back(Item{Item::Kind::Record, std::move(e), bytes, nullptr});
    wake = wake || queue.size() == kBatch || full_locked();
    lk.unlock();
    if (wake) work_cv.notify_one();
  }

  Status command(Item::Kind kind, std::string project = {}) {
    if (!enabled) return off_error();
    auto done = std::make_shared<std::promise<Status>>();
    auto answer = done->get_future();
    {
      std::lock_guard lk(mu);
      if (stopping) return fail("the activity record is closed");
      Item it{kind, {}, 0, done};
      it.event.project = std::move(project);
      if (queue.empty()) first_queued = std::chrono::steady_clock::now();
      queue.push_back(std::move(it));
      waiter_queued = true;
    }
    work_cv.notify_one();
    return answer.get();
  }

  Status prune() {
    int64_t n = max_events.load();
    if (n < 1) n = Limits{}.max_events;
    int64_t days = max_days.load();
    if (days < 1) days = Limits{}.max_days;
    writer.prune_count.reset();
    writer.prune_count.bind(1, n);
    ZT_TRY(writer.prune_count.step());
    writer.prune_age.reset();
    writer.prune_age.bind(1, now_ms() - days * kDayMs);
    ZT_TRY(writer.prune_age.step());
    writer.prune_sessions.reset();
    ZT_TRY(writer.prune_sessions.step());
    return {};
  }

  Status prune_now() {
    ZT_TRY(writer.db.exec("BEGIN IMMEDIATE"));
    Status st = prune();
    if (st) st = writer.db.exec("COMMIT");
    if (!st) (void)writer.db.exec("ROLLBACK");
    return st;
  }

  // Each project's newest event of the batch so far: its session row is written once per batch,
  // not once per event.
  std::unordered_map<std::string, int64_t> newest;

  Status write_sessions() {
    for (const auto& [project, id] : newest) {
      writer.upsert_session.reset();
      writer.upsert_session.bind(1, project);
      writer.upsert_session.bind(2, id);
      ZT_TRY(writer.upsert_session.step());
    }
    newest.clear();
    return {};
  }

  Status apply(Item& it, bool& changed) {
    Writer& w = writer;
    switch (it.kind) {
      case Item::Kind::Record: {
        const Event& e = it.event;
        w.insert.reset();
        w.insert.bind(1, e.time);
        w.insert.bind(2, e.project);
        w.insert.bind(3, e.event);
        w.insert.bind(4, e.message);
        w.insert.bind(5, e.client);
        w.insert.bind(6, int64_t{e.muted});
        ZT_TRY(w.insert.step());
        changed = true;
        if (e.event != kDeployTestEvent) newest[e.project] = sqlite3_last_insert_rowid(w.db.get());
        return {};
      }
      default:
        break;
    }
    // The sessions first, so that a command sees every event queued before it.
    ZT_TRY(write_sessions());
    switch (it.kind) {
      case Item::Kind::Record:
        return {};
      case Item::Kind::MarkSeen:
        w.seen.reset();
        w.seen.bind(1, it.event.project);
        ZT_TRY(w.seen.step());
        changed = changed || w.db.changes() > 0;
        return {};
      case Item::Kind::MarkAllSeen:
        w.all_seen.reset();
        ZT_TRY(w.all_seen.step());
        changed = changed || w.db.changes() > 0;
        return {};
      case Item::Kind::Clear:
        w.clear_events.reset();
        ZT_TRY(w.clear_events.step());
        w.clear_sessions.reset();
        ZT_TRY(w.clear_sessions.step());
        changed = true;
        return {};
      case Item::Kind::Flush:
        return {};
    }
    return {};
  }

  // One transaction for the whole batch; on any failure none of it stays.
  Status write_batch(std::vector<Item>& batch, bool& changed) {
    changed = false;
    newest.clear();
    ZT_TRY(writer.db.exec("BEGIN IMMEDIATE"));
    Status st;
    bool recorded = false;
    for (auto& it : batch) {
      st = apply(it, changed);
      if (!st) break;
      recorded = recorded || it.kind == Item::Kind::Record;
    }
    if (st) st = write_sessions();
    if (st && recorded) st = prune();
    if (st) st = writer.db.exec("COMMIT");
    if (!st) {
      (void)writer.db.exec("ROLLBACK");
      changed = false;
    }
    return st;
  }

  // Writes the batch; a file found unusable on the way is kept aside and the batch written to a
  // fresh one; when that fails too the record goes off.
  void process(std::vector<Item>& batch, bool& changed) {
    Status st = enabled ? Status{} : Status(off_error());
    if (st) st = write_batch(batch, changed);
    if (!st && enabled && sql::unusable(st.error())) {
      log::logf("[activity] {} unusable while writing: {}", opts.path, st.error().message());
      close_files();
      st = keep_aside(opts.path);
      if (st) st = open_files();
      if (st) st = write_batch(batch, changed);
      if (!st) go_off(st.error());
    } else if (!st && enabled) {
      // Busy past the time limit, disk full, input/output: these events are lost, the next may pass.
      log::warning(fmt::format("could not write {} events to the activity record: {}", batch.size(), st.error().message()));
    }
    for (auto& it : batch)
      if (it.done) it.done->set_value(st);
  }

  void fire(std::unique_lock<std::mutex>& lk) {
    change_pending = false;
    last_fire = std::chrono::steady_clock::now();
    lk.unlock();
    {
      std::lock_guard cb(callback_mu);
      if (on_change) on_change();
    }
    lk.lock();
  }

  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      if (queue.empty()) {
        if (stopping) break;
        if (change_pending) {
          auto due = last_fire + opts.debounce;
          if (std::chrono::steady_clock::now() >= due) fire(lk);
          else work_cv.wait_until(lk, due);
        } else {
          work_cv.wait(lk);
        }
        continue;
      }
      // A few events at a time would each cost a commit (several pages written to the log): the
      // first one waits up to the gathering time for others, so a burst goes in large batches.
      // Not when callers wait: for a command's answer, or for room in a full queue.
      auto gathered = [&] { return stopping || waiter_queued || queue.size() >= kBatch || full_locked(); };
      if (!gathered()) work_cv.wait_until(lk, first_queued + opts.gather, gathered);
      // Everything queued goes in one transaction (at most the queue's bound).
      writing.clear();
      std::swap(writing, queue);
      queued_bytes = 0;
      waiter_queued = false;
      lk.unlock();
      room_cv.notify_all();
      bool changed = false;
      process(writing, changed);
      writing.clear();
      lk.lock();
      if (changed) change_pending = true;
      // A steady stream never empties the queue: announce between batches too.
      if (change_pending && std::chrono::steady_clock::now() >= last_fire + opts.debounce) fire(lk);
    }
  }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Store> Store::open(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  Impl* p = impl.get();
  std::unique_ptr<Store> store(new Store(std::move(impl)));
  Status st = p->start();
  if (!st) {
    p->off_reason = st.error().message();
    log::warning(fmt::format("the activity record is off: {}", p->off_reason));
    p->close_files();
    return store;
  }
  // The bounds may have shrunk since the last run.
  if (auto pruned = p->prune_now(); !pruned) log::logf("[activity] pruning at start: {}", pruned.error().message());
  p->enabled = true;
  p->thread = std::thread([p] { p->run(); });
  return store;
}

Store::~Store() { close(); }

bool Store::enabled() const { return impl_->enabled; }

std::string Store::off_reason() const {
  std::lock_guard lk(impl_->mu);
  return impl_->off_reason;
}

const std::string& Store::path() const { return impl_->opts.path; }

void Store::record(Event e) { impl_->push(std::move(e)); }

Result<Page> Store::query(const Filter& f) const {
  if (!impl_->enabled) return impl_->off_error();
  int64_t limit = std::clamp<int64_t>(f.limit, 1, kMaxLimit);
  std::lock_guard lk(impl_->read_mu);
  sql::Stmt& s = impl_->reader.page;
  if (!impl_->reader.db) return impl_->off_error();
  s.reset();
  if (f.project.empty()) s.bind_null(1);
  else s.bind(1, f.project);
  if (f.event.empty()) s.bind_null(2);
  else s.bind(2, f.event);
  if (f.before_id <= 0) s.bind_null(3);
  else s.bind(3, f.before_id);
  s.bind(4, limit + 1);
  Page page;
  while (ZT_TRY(s.step())) page.events.push_back(row_event(s));
  s.reset();
  if (static_cast<int64_t>(page.events.size()) > limit) {
    page.events.pop_back();
    page.has_more = true;
  }
  return page;
}

Result<std::vector<Event>> Store::waiting() const {
  if (!impl_->enabled) return impl_->off_error();
  std::lock_guard lk(impl_->read_mu);
  if (!impl_->reader.db) return impl_->off_error();
  sql::Stmt& s = impl_->reader.waiting;
  s.reset();
  std::vector<Event> out;
  while (ZT_TRY(s.step())) out.push_back(row_event(s));
  s.reset();
  return out;
}

Result<std::vector<std::string>> Store::projects() const {
  if (!impl_->enabled) return impl_->off_error();
  std::lock_guard lk(impl_->read_mu);
  if (!impl_->reader.db) return impl_->off_error();
  sql::Stmt& s = impl_->reader.projects;
  s.reset();
  std::vector<std::string> out;
  while (ZT_TRY(s.step())) out.push_back(s.text(0));
  s.reset();
  return out;
}

Status Store::mark_seen(const std::string& project) { return impl_->command(Item::Kind::MarkSeen, project); }
Status Store::mark_all_seen() { return impl_->command(Item::Kind::MarkAllSeen); }
Status Store::clear() { return impl_->command(Item::Kind::Clear); }

void Store::flush() {
  if (impl_->enabled) (void)impl_->command(Item::Kind::Flush);
}

void Store::set_limits(Limits limits) {
  // Called for every event from several threads: written only when changed, so the line the
  // queue's state shares is not pulled from core to core for nothing.
  if (impl_->max_events.load(std::memory_order_relaxed) != limits.max_events) impl_->max_events = limits.max_events;
  if (impl_->max_days.load(std::memory_order_relaxed) != limits.max_days) impl_->max_days = limits.max_days;
}

void Store::set_on_change(std::function<void()> fn) {
  std::lock_guard lk(impl_->callback_mu);
  impl_->on_change = std::move(fn);
}

void Store::close() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->work_cv.notify_all();
  impl_->room_cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->enabled = false;
  impl_->close_files();
}

}  // namespace zt::activity
