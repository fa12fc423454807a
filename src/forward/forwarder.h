#pragma once
// Sends events to the forwarding targets off the request's thread: one lane (a thread and a
// bounded queue) per target, so a slow or failing target holds only its own events. A target that
// fails is tried again with growing pauses; an event not delivered within a few minutes is dropped
// and logged. Nothing here ever waits on the caller's thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "forward/request.h"

namespace zt::forward {

// A target's answer: its HTTP status and the start of its body.
struct Answer {
  long status = 0;
  std::string body;
};

// One POST through libcurl within `limit`; `cancel`, when set and true, ends it early. An answer of
// any status is a value; only a request that got no answer is an error. The error names the
// target's host alone.
Result<Answer> send(const HttpRequest& r, std::chrono::milliseconds limit, const std::atomic<bool>* cancel = nullptr);

// A test message sent at once to one target (the settings page's "Send Test", `zentrill forward
// test`): "HTTP 200: <body>" or the reason it failed.
Result<Answer> send_test(const config::ForwardTarget& t, std::chrono::milliseconds limit);
// The text shown for a test's outcome; a status outside 2xx reads as a failure.
std::string outcome_text(const Result<Answer>& r);

// Whether an answer counts as delivered (2xx), worth another try (408, 425, 429, 5xx), or refused for
// good (any other status: a wrong token or address does not mend itself).
enum class Verdict { Delivered, Retry, Refused };
Verdict judge(long status);

class Forwarder {
 public:
  struct Options {
    // Events waiting per target; beyond it new ones are dropped (and logged).
    size_t max_queued = 256;
    // One request's time limit, connecting included.
    std::chrono::milliseconds time_limit{10000};
    // The first pause after a failure; doubled after each further one, up to `max_pause`.
    std::chrono::milliseconds first_pause{2000};
    std::chrono::milliseconds max_pause{60000};
    // An event not delivered this long after it arrived is dropped.
    std::chrono::milliseconds give_up{180000};
  };
  struct Counts {
    uint64_t delivered = 0;
    uint64_t attempts = 0;
    uint64_t failed_attempts = 0;
    uint64_t dropped = 0;  // given up on, refused, or no room
    uint64_t queued = 0;   // waiting or in flight now
  };

  Forwarder();
  explicit Forwarder(Options o);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Queues the event for every target that is on and takes it. Returns at once.
  void forward(const config::ForwardSettings& settings, const Message& m);
  // Ends every lane: requests in flight are cut off, what waits is dropped (logged by count).
  void close();

  Counts counts() const;
  // Until nothing waits or is in flight, at most `limit`; false when the limit came first.
  bool wait_idle(std::chrono::milliseconds limit) const;

  struct Lane;

 private:
  Options opts_;
  mutable std::mutex mu_;
  bool closed_ = false;
  // One lane per target id; the lane follows the target's settings as they change.
  std::map<std::string, std::unique_ptr<Lane>> lanes_;
};

}  // namespace zt::forward
