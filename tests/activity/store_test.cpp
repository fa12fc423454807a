// The record's behaviour: what it keeps, which projects wait, its bounds, paging and filters.
#include <chrono>
#include <gtest/gtest.h>

#include "activity/fixtures.h"

namespace zt::activity {
namespace {

using testing::ev;
using testing::names;
using testing::RawDb;

// Wall-clock milliseconds since the epoch, the unit of Event::time; the tests use it to place
// events in the past and to bound times the store assigns.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// 24 × 60 × 60 × 1000 = 86,400,000 milliseconds.
constexpr int64_t kDay = 86'400'000;

struct ActivityRecord : testing::StoreFixture {};

TEST_F(ActivityRecord, KeepsEveryFieldAndReadsItBack) {
  auto s = open();
  // An hour ago: a time of its own, inside the record's 30 days.
  const int64_t t = now_ms() - 3'600'000;
  Event e = ev("api-server", "question", "Which database?", t);
  e.client = "192.168.1.7";
  e.muted = true;
  // The first event keeps its own time; the second has time 0 from ev, so the store stamps it.
  s->record(e);
  Event later = ev("web", "stop", "Done \u2014 all green");  // time taken by the store
  // Taken before the record, so the stamped time must fall between this reading and one taken
  // after the query.
  int64_t before = now_ms();
  s->record(later);
  s->flush();
  // A default query is newest first: index 1 holds the earlier event, and index 0 holds the later
  // one with the larger id.
  auto page = s->query({});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->events.size(), 2u);
  const Event& got = page->events[1];
  EXPECT_GT(got.id, 0);
  EXPECT_EQ(got.time, t);
  EXPECT_EQ(got.project, "api-server");
  EXPECT_EQ(got.event, "question");
  EXPECT_EQ(got.message, "Which database?");
  EXPECT_EQ(got.client, "192.168.1.7");
  EXPECT_TRUE(got.muted);
  EXPECT_EQ(page->events[0].message, "Done \u2014 all green");
  EXPECT_FALSE(page->events[0].muted);
  EXPECT_GE(page->events[0].time, before);
  EXPECT_LE(page->events[0].time, now_ms());
  EXPECT_GT(page->events[0].id, got.id);

  // The JSON form carries the same fields and reads back to the same event.
  json::Ordered j = to_json(got);
  // The keys come out in a fixed order, so the whole text can be compared as one string.
  EXPECT_EQ(json::write(j), R"({"id":)" + std::to_string(got.id) +
                                R"(,"time":)" + std::to_string(t) + R"(,"project":"api-server","event":"question","message":"Which database?","client":"192.168.1.7","muted":true})");
  // A round trip through write, parse and read_event; the fields checked are those the store
  // filled in (id, time) or those set away from ev's defaults (client, muted).
  auto back = read_event(json::parse(json::write(j)).value());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->id, got.id);
  EXPECT_EQ(back->time, got.time);
  EXPECT_EQ(back->client, got.client);
  EXPECT_TRUE(back->muted);
}

TEST_F(ActivityRecord, CutsLongTextsAtACharacter) {
  struct Case {
    std::string name;
    std::string message;
    size_t want_size;  // bytes kept, with the three of "…"
  };
  std::string multibyte;
  while (multibyte.size() < kMaxMessageBytes + 10) multibyte += "\u00e9";  // two bytes each
  // A cut keeps room for the three-byte "…": for "one over", kMaxMessageBytes − 3 bytes of 'a'
  // plus 3 bytes gives exactly kMaxMessageBytes.
  std::vector<Case> cases = {
      {"short stays", "hello", 5},
      {"exactly the limit stays", std::string(kMaxMessageBytes, 'a'), kMaxMessageBytes},
      {"one over is cut", std::string(kMaxMessageBytes + 1, 'a'), kMaxMessageBytes},
      // 8189 bytes of room: an odd count, so the cut steps back to the start of a character.
      {"two-byte characters", multibyte, kMaxMessageBytes - 1},
  };
  auto s = open();
  // Recorded in case order and read newest first, which is why case i is found at index
  // cases.size() − 1 − i.
  for (const auto& c : cases) s->record(ev("p", "stop", c.message));
  s->flush();
  auto page = s->query({.limit = 10});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& got = page->events[cases.size() - 1 - i].message;
    EXPECT_EQ(got.size(), cases[i].want_size) << cases[i].name;
    if (cases[i].message.size() > kMaxMessageBytes) {
      // A cut message ends in U+2026, three bytes in UTF-8, and everything before it is a prefix
      // of what was sent.
      EXPECT_TRUE(got.ends_with("\u2026")) << cases[i].name;
      EXPECT_EQ(got.substr(0, got.size() - 3), cases[i].message.substr(0, got.size() - 3)) << cases[i].name;
    } else {
      EXPECT_EQ(got, cases[i].message) << cases[i].name;
    }
  }
}

TEST(ActivityRules, AsksForUser) {
  for (auto e : {"stop", "question", "permission_prompt", "idle_prompt"}) EXPECT_TRUE(asks_for_user(e)) << e;
  // Names are matched exactly: "Stop" with a capital, the empty string and events that mean work
  // do not ask for the user.
  for (auto e : {"start", "pre_compact", "installed", "", "Stop"}) EXPECT_FALSE(asks_for_user(e)) << e;
}

// One step of a waiting case: an event ("project:event"), or "seen:PROJECT", "seen-all", "clear".
struct ActivityWaiting : testing::StoreFixture {
  // "seen:" is five characters long, hence substr(5); an event step splits at the first colon, so
  // ":stop" records a stop with an empty project.
  void play(Store& s, const std::vector<std::string>& steps) {
    for (const auto& step : steps) {
      if (step.starts_with("seen:")) {
        ASSERT_TRUE(s.mark_seen(step.substr(5)));
      } else if (step == "seen-all") {
        ASSERT_TRUE(s.mark_all_seen());
      } else if (step == "clear") {
        ASSERT_TRUE(s.clear());
      } else {
        auto colon = step.find(':');
        s.record(ev(step.substr(0, colon), step.substr(colon + 1), "m"));
      }
    }
    // The flush at the end makes sure every queued event is in before waiting() is read.
    s.flush();
  }
};

TEST_F(ActivityWaiting, SequencesOfEvents) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::vector<std::string> waiting;  // newest first
  };
  // In "order follows the newest event", a's later start ends its first wait and its final stop
  // starts a new one, newer than b's stop, so a comes first.
  std::vector<Case> cases = {
      {"nothing heard", {}, {}},
      {"a stop waits", {"api:start", "api:stop"}, {"api:stop"}},
      {"each asking event waits", {"a:question", "b:permission_prompt", "c:idle_prompt", "d:stop"},
       {"d:stop", "c:idle_prompt", "b:permission_prompt", "a:question"}},
      {"a start alone does not", {"api:start"}, {}},
      {"a later start ends the wait", {"api:stop", "api:start"}, {}},
      {"compacting is work, not waiting", {"api:stop", "api:pre_compact"}, {}},
      {"a deployment's test changes nothing", {"api:question", "api:installed"}, {"api:question"}},
      {"nor does one alone", {"api:installed"}, {}},
      {"the newest asking event is the one shown", {"api:stop", "api:question"}, {"api:question"}},
      {"seen ends the wait", {"api:stop", "seen:api"}, {}},
      {"seen is for that project alone", {"api:stop", "web:stop", "seen:api"}, {"web:stop"}},
      {"an event after being seen waits again", {"api:stop", "seen:api", "api:start", "api:stop"}, {"api:stop"}},
      {"an asking event right after seen waits again", {"api:stop", "seen:api", "api:question"}, {"api:question"}},
      {"seen of an unknown project changes nothing", {"api:stop", "seen:nope"}, {"api:stop"}},
      {"mark all", {"api:stop", "web:question", "seen-all"}, {}},
      {"mark all, then one more", {"api:stop", "web:question", "seen-all", "web:idle_prompt"}, {"web:idle_prompt"}},
      {"order follows the newest event", {"a:stop", "b:stop", "a:start", "a:stop"}, {"a:stop", "b:stop"}},
      {"clear forgets all", {"a:stop", "b:question", "clear"}, {}},
      {"after clear new events count", {"a:stop", "clear", "b:stop"}, {"b:stop"}},
      {"no project is a project too", {":stop"}, {":stop"}},
  };
  for (const auto& c : cases) {
    (void)fs::remove_all(dir.file("state"));
    // Opening after the state folder was removed gives each case an empty record.
    auto s = open();
    play(*s, c.steps);
    auto w = s->waiting();
    ASSERT_TRUE(w) << c.name << ": " << w.error().message();
    EXPECT_EQ(names(*w), c.waiting) << c.name;
  }
}

// waiting() returns whole stored events, not just names: message, time and client all come back
// from the row.
TEST_F(ActivityWaiting, WaitingCarriesTheEvent) {
  auto s = open();
  const int64_t t = now_ms() - 60'000;
  Event e = ev("api", "question", "Which database?", t);
  e.client = "10.0.0.5";
  s->record(e);
  s->flush();
  auto w = s->waiting();
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 1u);
  EXPECT_EQ((*w)[0].message, "Which database?");
  EXPECT_EQ((*w)[0].time, t);
  EXPECT_EQ((*w)[0].client, "10.0.0.5");
}

// Seen marks are kept in the file: a second store on the same path still leaves api out.
TEST_F(ActivityWaiting, SeenSurvivesARestart) {
  {
    auto s = open();
    play(*s, {"api:stop", "web:question", "seen:api"});
  }
  auto s = open();
  EXPECT_EQ(names(s->waiting().value()), std::vector<std::string>{"web:question"});
  play(*s, {"seen:web"});
  // reset closes the store, so the last open sees web's seen as well and nothing waits.
  s.reset();
  EXPECT_TRUE(open()->waiting().value().empty());
}

struct ActivityBounds : testing::StoreFixture {};

// Each event is dated a whole number of days back plus one second, so none sits exactly on the age
// bound.
TEST_F(ActivityBounds, OldestGoFirstByCountAndAge) {
  struct Case {
    std::string name;
    Limits limits;
    std::vector<int64_t> ages_days;  // of each event recorded, oldest recorded first
    std::vector<std::string> kept;   // messages (their index), newest first
  };
  // In "both at once", age removes the 45-day event and the count of 2 then keeps "3" and "2"; in
  // the last case the 45-day event goes and the 29-day one stays under the defaults.
  std::vector<Case> cases = {
      {"under both bounds", {5, 30}, {3, 2, 1, 0}, {"3", "2", "1", "0"}},
      {"count: the newest five stay", {5, 30}, {0, 0, 0, 0, 0, 0, 0}, {"6", "5", "4", "3", "2"}},
      {"age: older than the days go", {100, 30}, {40, 31, 29, 1}, {"3", "2"}},
      {"both at once", {2, 30}, {45, 10, 5, 1}, {"3", "2"}},
      {"below one means the defaults", {0, -1}, {45, 29, 0}, {"2", "1"}},
  };
  for (const auto& c : cases) {
    (void)fs::remove_all(dir.file("state"));
    auto s = open(c.limits);
    int64_t now = now_ms();
    for (size_t i = 0; i < c.ages_days.size(); ++i)
      s->record(ev("p", "stop", std::to_string(i), now - c.ages_days[i] * kDay - 1000));
    s->flush();
    auto page = s->query({.limit = 100});
    ASSERT_TRUE(page) << c.name;
    std::vector<std::string> got;
    for (const auto& e : page->events) got.push_back(e.message);
    EXPECT_EQ(got, c.kept) << c.name;
  }
}

// set_limits changes nothing in the file until the next write: 11 events under a bound of 3 leave
// "8", "9" and "10", so the oldest is "8".
TEST_F(ActivityBounds, NewLimitsApplyAtTheNextWrite) {
  auto s = open({100, 30});
  for (int i = 0; i < 10; ++i) s->record(ev("p", "start", std::to_string(i)));
  s->flush();
  s->set_limits({3, 30});
  s->record(ev("p", "stop", "10"));
  s->flush();
  auto page = s->query({.limit = 100});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), 3u);
  EXPECT_EQ(page->events.back().message, "8");
  // A project whose events all went is waiting no more.
  s->set_limits({1, 30});
  s->record(ev("other", "start"));
  s->flush();
  EXPECT_TRUE(s->waiting().value().empty());
  RawDb raw(path);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM events"), "1");
  EXPECT_EQ(raw.scalar("SELECT group_concat(project) FROM sessions"), "other");
}

struct ActivityPaging : testing::StoreFixture {};

// Each page's last id is passed as before_id for the next one, which must visit all 25 events
// once, newest first.
TEST_F(ActivityPaging, BeforeIdWalksTheWholeRecordNewestFirst) {
  auto s = open();
  for (int i = 0; i < 25; ++i) s->record(ev(i % 2 ? "odd" : "even", i % 5 ? "stop" : "start", std::to_string(i)));
  s->flush();
  for (int64_t limit : {1, 7, 10, 25, 40}) {
    std::vector<std::string> seen;
    Filter f{.limit = limit};
    int pages = 0;
    for (;;) {
      auto page = s->query(f);
      ASSERT_TRUE(page);
      ++pages;
      for (const auto& e : page->events) seen.push_back(e.message);
      if (!page->has_more) break;
      ASSERT_FALSE(page->events.empty());
      f.before_id = page->events.back().id;
      // Guards against an endless loop if has_more never turns false.
      ASSERT_LT(pages, 100);
    }
    std::vector<std::string> want;
    for (int i = 24; i >= 0; --i) want.push_back(std::to_string(i));
    EXPECT_EQ(seen, want) << "limit " << limit;
    // The page that holds event 0 says has_more is false, so no empty page follows: for limit 7,
    // (25 + 6) / 7 = 4 pages of 7, 7, 7 and 4.
    EXPECT_EQ(pages, (25 + limit - 1) / limit) << "limit " << limit;
  }
}

TEST_F(ActivityPaging, Filters) {
  auto s = open();
  // 0 a:start, 1 b:stop, 2 a:stop, 3 b:question, 4 a:question, 5 c:stop
  std::vector<std::pair<std::string, std::string>> events = {{"a", "start"}, {"b", "stop"},     {"a", "stop"},
                                                              {"b", "question"}, {"a", "question"}, {"c", "stop"}};
  for (size_t i = 0; i < events.size(); ++i) s->record(ev(events[i].first, events[i].second, std::to_string(i)));
  s->flush();
  auto all = s->query({}).value();
  // The unfiltered page is newest first, so recording index i sits at position 5 − i.
  auto id_of = [&](int index) { return all.events[events.size() - 1 - index].id; };
  struct Case {
    std::string name;
    Filter filter;
    std::vector<std::string> want;
    bool has_more;
  };
  // before_id leaves out that id itself, "a%" is not matched as a pattern, and has_more is true
  // only when more events match past the limit: three stops under a limit of 3 give false.
  std::vector<Case> cases = {
      {"everything", {}, {"5", "4", "3", "2", "1", "0"}, false},
      {"one project", {.project = "a"}, {"4", "2", "0"}, false},
      {"one event", {.event = "stop"}, {"5", "2", "1"}, false},
      {"both", {.project = "b", .event = "question"}, {"3"}, false},
      {"nothing matches", {.project = "zzz"}, {}, false},
      {"a project's name is matched whole", {.project = "a%"}, {}, false},
      {"before an id", {.before_id = id_of(3)}, {"2", "1", "0"}, false},
      {"before an id, with a project", {.project = "a", .before_id = id_of(4)}, {"2", "0"}, false},
      {"limit with more", {.event = "stop", .limit = 2}, {"5", "2"}, true},
      {"limit exactly", {.event = "stop", .limit = 3}, {"5", "2", "1"}, false},
      {"limit below one is one", {.limit = 0}, {"5"}, true},
      {"before the first id", {.before_id = id_of(0)}, {}, false},
  };
  for (const auto& c : cases) {
    auto page = s->query(c.filter);
    ASSERT_TRUE(page) << c.name;
    std::vector<std::string> got;
    for (const auto& e : page->events) got.push_back(e.message);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(page->has_more, c.has_more) << c.name;
  }
  // Projects come newest event first: c (5), then a (4), then b (3).
  EXPECT_EQ(s->projects().value(), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(ActivityPaging, ClearEmptiesAndIdsKeepRising) {
  auto s = open();
  s->record(ev("a", "stop"));
  s->flush();
  // The id from before the clear; the next event's id must be larger even though the table is
  // empty by then.
  int64_t first = s->query({}).value().events[0].id;
  ASSERT_TRUE(s->clear());
  EXPECT_TRUE(s->query({}).value().events.empty());
  EXPECT_TRUE(s->projects().value().empty());
  s->record(ev("a", "stop"));
  s->flush();
  // A page held from before the clear never meets a new event under an old number.
  EXPECT_GT(s->query({}).value().events[0].id, first);
}

}  // namespace
}  // namespace zt::activity
