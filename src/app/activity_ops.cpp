// The activity record as the page, the tray and the command line reach it: App's operations,
// the "activity:changed" announcement, and the loopback endpoints behind `zentrill status` and
// `zentrill history`.
#include <charconv>

#include "app/activity_cli.h"
#include "app/app.h"
#include "common/record.h"
#include "server/router.h"

namespace zt::app {

namespace {

// Announced with an empty array as its payload.
constexpr const char* kActivityChanged = "activity:changed";
// Events a history answer holds when the caller does not say.
constexpr int64_t kHistoryDefault = 20;

// All of App's activity operations answer this while no store is set.
std::unexpected<Error> record_off() { return fail("the activity record is not available in this run"); }

server::Response activity_error(int status, std::string text) {
  return server::json_response(status, json::Ordered{{"error", std::move(text)}});
}

json::Ordered events_json(const std::vector<activity::Event>& list) {
  json::Ordered a = json::Ordered::array();
  for (const auto& e : list) a.push_back(activity::to_json(e));
  return a;
}

// A whole number from 1 to `max` written in decimal, or nothing.
std::optional<int64_t> whole_number(const std::string& text, int64_t max) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > max) return std::nullopt;
  return n;
}

}  // namespace

ZT_RECORD_FIELDS(ActivityFilter, project, event, beforeId, limit)
ZT_RECORD_FIELDS(ActivityView, events, waiting, projects, hasMore)

Result<ActivityFilter> read_activity_filter(const json::Value& v) {
  return json::read_record<ActivityFilter>(v, "ActivityFilter");
}
json::Ordered to_json(const ActivityView& v) { return json::write_record(v); }

// The swap is atomic. The old store's callback is cleared so it stops calling this App, and the
// new store announces each change through emit_activity_changed.
void App::set_activity(activity::Store* s) {
  if (auto* old = activity_.exchange(s)) old->set_on_change(nullptr);
  if (s) s->set_on_change([this] { emit_activity_changed(); });
}

void App::emit_activity_changed() {
  {
    // The shared lock guards tray_ only; the announcement is sent after it is released.
    std::shared_lock l(ctx_mu_);
    if (tray_) tray_->activity_changed();
  }
  emit(kActivityChanged, json::Ordered::array());
}

Result<ActivityView> App::GetActivity(const ActivityFilter& filter) {
  // The pointer is loaded once, so each operation works on one store even if set_activity runs
  // meanwhile.
  activity::Store* s = activity_.load();
  if (!s) return record_off();
  ActivityView v;
  // The page, waiting list and projects come from three separate store calls; the first error ends
  // the call.
  auto page = ZT_TRY(s->query({filter.project, filter.event, filter.beforeId, filter.limit}));
  v.events = std::move(page.events);
  v.hasMore = page.has_more;
  v.waiting = ZT_TRY(s->waiting());
  v.projects = ZT_TRY(s->projects());
  return v;
}

Status App::MarkSeen(const std::string& project) {
  activity::Store* s = activity_.load();
  if (!s) return record_off();
  return s->mark_seen(project);
}

Status App::MarkAllSeen() {
  activity::Store* s = activity_.load();
  if (!s) return record_off();
  return s->mark_all_seen();
}

Status App::ClearHistory() {
  activity::Store* s = activity_.load();
  if (!s) return record_off();
  return s->clear();
}

Result<std::vector<activity::Event>> App::waiting() {
  activity::Store* s = activity_.load();
  if (!s) return record_off();
  return s->waiting();
}

void add_activity_endpoints(server::Router& router, activity::Store& store) {
  // The handlers capture store by reference, so the store must outlive their use by the router.
  router.add_local_endpoint(std::string(kStatusPath), [&store](const server::Request&) {
    auto w = store.waiting();
    // A store error is answered 503 with its message.
    if (!w) return activity_error(503, w.error().message());
    return server::json_response(200, json::Ordered{{"waiting", events_json(*w)}});
  });
  router.add_local_endpoint(std::string(kHistoryPath), [&store](const server::Request& r) {
    activity::Filter f;
    f.limit = kHistoryDefault;
    // Without n the limit is 20; "0", "abc" or "21x" get 400.
    if (auto n = server::query_value(r.query, "n")) {
      auto v = whole_number(*n, activity::kMaxLimit);
      if (!v) return activity_error(400, fmt::format("n must be a whole number from 1 to {}", activity::kMaxLimit));
      f.limit = *v;
    }
    if (auto before = server::query_value(r.query, "before")) {
      // before accepts any positive id.
      auto v = whole_number(*before, INT64_MAX);
      if (!v) return activity_error(400, "before must be an event's id");
      f.before_id = *v;
    }
    // A missing project or event becomes an empty string.
    f.project = server::query_value(r.query, "project").value_or("");
    f.event = server::query_value(r.query, "event").value_or("");
    auto page = store.query(f);
    if (!page) return activity_error(503, page.error().message());
    return server::json_response(200, json::Ordered{{"events", events_json(page->events)}, {"hasMore", page->has_more}});
  });
}

}  // namespace zt::app
