/*
 * Delivers events to forwarding targets by HTTP POST through libcurl, with one worker lane per
 * target. forward() picks the targets that take an event, finds or creates the lane keyed by
 * target id or address, and queues a built request there. Each lane's thread sends its front job,
 * pops it on delivery or refusal, and otherwise waits a doubling pause before resending. Lane
 * fields are guarded by the lane's mutex and the lane map by the forwarder's; when both are held,
 * the forwarder's is taken first. close() cancels and joins every lane but keeps the lanes, so
 * counts() can still sum them.
 */
#include "forward/forwarder.h"

#include <algorithm>
#include <condition_variable>
#include <curl/curl.h>
#include <deque>
#include <fmt/format.h>
#include <thread>

#include "common/log.h"

namespace zt::forward {

namespace {

using Clock = std::chrono::steady_clock;
// Of a target's answer, only this much is kept (shown after a test).
constexpr size_t kAnswerKept = 4096;

// curl_global_init runs once per process, on whichever thread sends first; call_once keeps
// concurrent first sends from racing on it.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Copies at most kAnswerKept bytes in total but always reports the whole chunk as taken, since a
// smaller return makes libcurl fail the transfer. With 4000 bytes kept and a 200-byte chunk, 96
// bytes are appended and 200 is returned.
size_t keep_answer(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  size_t len = size * n;
  if (body->size() < kAnswerKept) body->append(data, std::min(len, kAnswerKept - body->size()));
  return len;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK; with no flag given it never
// aborts.
int stop_when_cancelled(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* flag = static_cast<const std::atomic<bool>*>(cancel);
  return flag && flag->load() ? 1 : 0;
}

// Frees the header list on every return from send(), the early failures included.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    if (list) curl_slist_free_all(list);
  }
};

}  // namespace

Result<Answer> send(const HttpRequest& r, std::chrono::milliseconds limit, const std::atomic<bool>* cancel) {
  curl_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return fail("libcurl could not be started (is libcurl installed?)");
  CURL* c = h.get();
  HeaderList headers;
  for (const auto& [name, value] : r.headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.list, line.c_str());
    if (!grown) return fail("out of memory for the request's headers");
    headers.list = grown;
  }
  // No "Expect: 100-continue" pause before the body.
  headers.list = curl_slist_append(headers.list, "Expect:");
  Answer answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  // libcurl reads a zero timeout as no limit, so the limit is raised to at least 1 ms: a 0 ms
  // limit becomes 1 ms rather than an endless wait.
  long limit_ms = std::max<long>(1, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // The body is used in place, not copied; `r` outlives curl_easy_perform, and the explicit size
  // lets a body holding zero bytes go out whole.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  // Keeps libcurl from using signals for its timeouts, since sends run on several lane threads at
  // once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // With redirects off, a 3xx answer comes back as is, and judge() calls it Refused.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zentrill");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_answer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  // The progress callback only runs with progress turned on; it is what lets a set `cancel` cut a
  // request off mid-transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stop_when_cancelled);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("cancelled: the program is ending", ErrorKind::Cancelled);
  // The timeout message shows only scheme, host and port through safe_address, keeping paths and
  // queries out of logs.
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return failf(ErrorKind::Other, "no answer from {} within {} ms", safe_address(r.url), limit_ms);
  // libcurl's own message names the host and port, never the path or the query.
  if (rc != CURLE_OK) return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  // Reached only when the transfer completed, so the status is the server's own.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// For example, 204 gives Delivered; 429 or 503 gives Retry; 301, 401 or 404 gives Refused.
Verdict judge(long status) {
  if (status >= 200 && status < 300) return Verdict::Delivered;
  if (status == 408 || status == 425 || status == 429 || status >= 500) return Verdict::Retry;
  return Verdict::Refused;
}

Result<Answer> send_test(const config::ForwardTarget& t, std::chrono::milliseconds limit) {
  // The test carries this machine's name and the current time and has no cancel flag, so only
  // `limit` ends it.
  HttpRequest r = ZT_TRY(build_request(t, test_message(machine_name(), static_cast<int64_t>(std::time(nullptr)))));
  return send(r, limit);
}

std::string outcome_text(const Result<Answer>& r) {
  if (!r) return "failed: " + r.error().message();
  // Trailing CR and LF are removed, so "ok\r\n" shows as "HTTP 200: ok"; a 404 with an empty body
  // shows "failed: HTTP 404".
  std::string body = r->body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  std::string head = judge(r->status) == Verdict::Delivered ? "" : "failed: ";
  return body.empty() ? fmt::format("{}HTTP {}", head, r->status) : fmt::format("{}HTTP {}: {}", head, r->status, body);
}

// One target's queue and the thread that empties it in arrival order; only the front job is ever
// in flight, so a target gets its events one at a time.
struct Forwarder::Lane {
  struct Job {
    HttpRequest request;
    std::string event;
    Clock::time_point arrived;
  };

  Lane(const Options& o, std::string name) : opts(o), name(std::move(name)) {
    // The thread starts in the constructor body, after every member is built, since run() uses
    // them at once.
    thread = std::thread([this] { run(); });
  }

  const Options& opts;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Job> jobs;
  std::string name;  // as logs show the target: its name and host
  bool closing = false;
  bool busy = false;
  // Limits the "full" warning to one per episode; drop_expired re-arms it once the queue falls
  // under half of max_queued.
  bool full_warned = false;
  int failures = 0;
  Clock::time_point next_try{};
  Counts counts;
  std::atomic<bool> cancel{false};
  std::thread thread;

  // Whether a job would be taken; a full lane counts the drop here, before the request is made.
  bool take_one() {
    std::lock_guard lk(mu);
    if (closing) return false;
    if (jobs.size() < opts.max_queued) return true;
    drop_for_room();
    return false;
  }

  void drop_for_room() {
    ++counts.dropped;
    if (!full_warned) {
      full_warned = true;
      log::warning(fmt::format("[forward] {}: {} events wait already; dropping new ones until it catches up", name,
                               jobs.size()));
    }
  }

  // Room is checked again: between take_one and push, another forward() may have filled the lane
  // or close() may have begun.
  void push(Job job) {
    std::lock_guard lk(mu);
    if (closing) return;
    if (jobs.size() >= opts.max_queued) {
      drop_for_room();
      return;
    }
    jobs.push_back(std::move(job));
    cv.notify_all();
  }

  // Events older than the limit go, each with one line.
  void drop_expired(Clock::time_point now, const std::string& last_error) {
    // Jobs sit in arrival order, so checking the front is enough; the loop stops at the first job
    // still inside give_up.
    while (!jobs.empty() && now - jobs.front().arrived >= opts.give_up) {
      ++counts.dropped;
      log::warning(fmt::format("[forward] {}: dropped a {} event not delivered within {:g} s{}", name,
                               jobs.front().event,
                               std::chrono::duration<double>(opts.give_up).count(),
                               last_error.empty() ? "" : " (last: " + last_error + ")"));
      jobs.pop_front();
    }
    // With the default 256, the warning is re-armed once fewer than 128 events wait.
    if (jobs.size() < opts.max_queued / 2) full_warned = false;
  }

  // The pause after n failures in a row. With the defaults, n=1 gives 2000 ms, n=2 gives 4000 ms
  // and n=5 gives 32000 ms; at n=6 the doubling passes 60000, so the result is capped at 60000 ms.
  std::chrono::milliseconds pause_after(int n) const {
    auto pause = opts.first_pause;
    for (int i = 1; i < n && pause < opts.max_pause; ++i) pause *= 2;
    return std::min(pause, opts.max_pause);
  }

  void run() {
    std::unique_lock lk(mu);
    std::string last_error;
    for (;;) {
      cv.wait(lk, [&] { return closing || !jobs.empty(); });
      if (closing) break;
      // Expired jobs go before each try, so a target down for longer than give_up sheds its oldest
      // events instead of retrying them forever.
      drop_expired(Clock::now(), last_error);
      if (jobs.empty()) {
        cv.notify_all();
        continue;
      }
      if (Clock::now() < next_try) {
        // Sleeps until the pause ends or the front job would expire, whichever comes first; only
        // closing ends the wait early, and new jobs do not.
        auto wake = std::min(next_try, jobs.front().arrived + opts.give_up);
        cv.wait_until(lk, wake, [&] { return closing; });
        continue;
      }
      // The job stays at the front while in flight and is popped only once its verdict is known,
      // so a retry resends this same request.
      HttpRequest request = jobs.front().request;
      std::string event = jobs.front().event;
      busy = true;
      lk.unlock();
      Result<Answer> answer = send(request, opts.time_limit, &cancel);
      lk.lock();
      busy = false;
      ++counts.attempts;
      // A send cut off by stop() ends the loop here; its job is still queued and is counted below
      // among those not sent.
      if (closing) break;
      // No answer at all, such as a timeout or a network error, counts as Retry.
      Verdict v = answer ? judge(answer->status) : Verdict::Retry;
      if (v == Verdict::Delivered) {
        ++counts.delivered;
        if (failures > 0) log::logf("[forward] {}: reachable again after {} failed tries", name, failures);
        failures = 0;
        last_error.clear();
        jobs.pop_front();
      } else if (v == Verdict::Refused) {
        // Refused comes only from an answer's status, so `answer` holds a value here.
        ++counts.failed_attempts;
        ++counts.dropped;
        // The answer's body is not logged: a service may echo what it was sent.
        log::warning(fmt::format("[forward] {}: refused a {} event with HTTP {}; not tried again", name, event,
                                 answer->status));
        jobs.pop_front();
      } else {
        ++counts.failed_attempts;
        ++failures;
        // last_error survives between tries so that a later expiry line can name the last failure.
        last_error = answer ? fmt::format("HTTP {}", answer->status) : answer.error().message();
        auto pause = pause_after(failures);
        next_try = Clock::now() + pause;
        log::logf("[forward] {}: {} event not delivered ({}); next try in {} ms", name, event, last_error,
                  pause.count());
      }
      cv.notify_all();
    }
    if (!jobs.empty()) {
      counts.dropped += jobs.size();
      log::logf("[forward] {}: {} events not sent at the end", name, jobs.size());
      jobs.clear();
    }
    cv.notify_all();
  }

  // closing and cancel are set under the lock, so run() either sees closing before its next wait
  // or has its send aborted by the progress callback; join then waits for run() to end.
  void stop() {
    {
      std::lock_guard lk(mu);
      closing = true;
      cancel = true;
      cv.notify_all();
    }
    if (thread.joinable()) thread.join();
  }

  bool idle() const {
    std::lock_guard lk(mu);
    return jobs.empty() && !busy;
  }
};

Forwarder::Forwarder() : Forwarder(Options{}) {}
Forwarder::Forwarder(Options o) : opts_(o) {}
Forwarder::~Forwarder() { close(); }

// Lanes are freed only with the forwarder, so the raw pointer stays usable after mu_ is released;
// take_one and push lock only the lane.
void Forwarder::forward(const config::ForwardSettings& settings, const Message& m) {
  for (const auto& t : settings.targets) {
    if (!takes(t, m.event_name)) continue;
    Lane* lane = nullptr;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      // A target without an id (written by hand) is known by its address.
      std::string key = t.id.empty() ? "url:" + t.url : t.id;
      auto& slot = lanes_[key];
      // The lane's log name is taken from the target when the lane is created.
      if (!slot) slot = std::make_unique<Lane>(opts_, describe(t));
      lane = slot.get();
    }
    // A full lane drops the event before any work goes into its request.
    if (!lane->take_one()) continue;
    auto request = build_request(t, m);
    if (!request) {
      log::logf("[forward] {}: not sent: {}", describe(t), request.error().message());
      continue;
    }
    // The arrival time stamped here starts the give_up clock.
    lane->push({std::move(*request), m.event_name, Clock::now()});
  }
}

void Forwarder::close() {
  // The lanes are taken out under mu_ and stopped without it, because stop() joins threads.
  // Calling close() again, as the destructor does, finds the same lanes with their threads already
  // ended.
  std::map<std::string, std::unique_ptr<Lane>> lanes;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    lanes.swap(lanes_);
  }
  for (auto& [key, lane] : lanes) lane->stop();
  std::lock_guard lk(mu_);
  // Kept for their counts; their threads have ended.
  for (auto& [key, lane] : lanes) lanes_[key] = std::move(lane);
}

// queued includes the job in flight, since it stays in `jobs` until its verdict is known.
Forwarder::Counts Forwarder::counts() const {
  Counts sum;
  std::lock_guard lk(mu_);
  for (const auto& [key, lane] : lanes_) {
    std::lock_guard lane_lk(lane->mu);
    sum.delivered += lane->counts.delivered;
    sum.attempts += lane->counts.attempts;
    sum.failed_attempts += lane->counts.failed_attempts;
    sum.dropped += lane->counts.dropped;
    sum.queued += lane->jobs.size();
  }
  return sum;
}

// Polls every 5 ms rather than waiting on a condition; a lane made after one check is seen on the
// next round.
bool Forwarder::wait_idle(std::chrono::milliseconds limit) const {
  auto end = Clock::now() + limit;
  for (;;) {
    bool idle = true;
    {
      std::lock_guard lk(mu_);
      for (const auto& [key, lane] : lanes_) idle = idle && lane->idle();
    }
    if (idle) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zt::forward
