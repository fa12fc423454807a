// Records events "0", "1", "2"... into the record at argv[1] as fast as it can, until it is killed:
// the store under a SIGKILL in the middle of a burst (kill_test). With a count in argv[2] it stops
// there, flushes and exits 0.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "activity/store.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  zt::activity::Options o;
  o.path = argv[1];
  o.limits.max_events = 1'000'000'000;
  auto store = zt::activity::Store::open(o);
  if (!store->enabled()) {
    std::fprintf(stderr, "off: %s\n", store->off_reason().c_str());
    return 1;
  }
  long long count = argc > 2 ? std::atoll(argv[2]) : -1;
  for (long long i = 0; count < 0 || i < count; ++i) {
    zt::activity::Event e;
    e.project = "burst";
    e.event = i % 2 ? "stop" : "start";
    e.message = std::to_string(i);
    e.client = "127.0.0.1";
    store->record(std::move(e));
  }
  store->flush();
  return 0;
}
