// Any bytes as a request behind the listener: target decoding, the token check, routing, the
// /notify payload (its terminal object too) and the /file query. Never crashes; every answer is well formed.
// Input: method selector byte, target line, token line, then the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "config/manager.h"
#include "server/router.h"

namespace {

using namespace zt;

struct World {
  std::string home;
  std::unique_ptr<config::ConfigManager> store;
  std::unique_ptr<server::Router> router;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    w->home = *fs::make_temp_dir("zentrill-fuzz-");
    setenv("HOME", w->home.c_str(), 1);
    (void)fs::make_dirs(w->home + "/Documents/sub", 0755);
    (void)fs::write_file(w->home + "/Documents/a.txt", "a", 0644);
    (void)fs::write_file(w->home + "/Documents/sub/b.md", "b", 0644);
    config::AppConfig c = config::default_config();
    c.authToken = "tok";
    c.projectSettings.push_back({config::new_uuid(), "closed", std::nullopt, true, false});
    (void)config::write_config_file(w->home + "/config.json", c);
    w->store = std::move(*config::ConfigManager::new_config_manager(w->home + "/config.json"));
    w->router = std::make_unique<server::Router>(
        *w->store,
        [](const server::NotifyPayload& p) {
          if (p.event_name.empty()) std::abort();  // accepted events have a name
          // Whatever the body held, a terminal value that is kept passed its check.
          if (const auto& t = p.terminal) {
            if (t->tmux_socket && !is_clean_absolute_path(*t->tmux_socket)) std::abort();
            if (t->tmux_pane && (t->tmux_pane->size() < 2 || (*t->tmux_pane)[0] != '%')) std::abort();
            if (t->kitty_listen_on && !t->kitty_listen_on->starts_with("unix:/")) std::abort();
          }
        },
        [](const std::string& path, const std::string& reason) {
          if (path.empty() || reason.empty()) std::abort();
        });
    std::atexit([] { (void)fs::remove_all(world().home); });
    return w;
  }();
  return *w;
}

std::string_view take_line(std::string_view& in) {
  auto nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  if (size == 0) return 0;
  static const char* methods[] = {"GET", "POST", "HEAD", "PUT", "get"};
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  server::Request r;
  r.method = methods[data[0] % 5];
  std::string_view target = take_line(in);
  r.token = std::string(take_line(in));
  r.body = std::string(in.substr(0, server::kMaxNotifyBody));
  r.body_error = data[0] & 0x80;

  (void)server::query_value(target, "path");
  (void)server::parse_notify_payload(r.body);
  auto split = server::split_target(target);
  if (!split) return 0;
  r.path = split->first;
  r.query = split->second;
  server::Response res = w.router->serve_http(r);
  switch (res.status) {
    case 200: case 400: case 401: case 403: case 404: case 413: case 500: break;
    default: std::abort();
  }
  bool file = res.status == 200 && r.path == "/file";
  if (!file) {
    // The JSON answer: one object of texts and one newline.
    if (res.body.empty() || res.body.back() != '\n') std::abort();
    auto v = json::parse(res.body);
    if (!v || !v->is_object()) std::abort();
    for (auto& [k, val] : v->items())
      if (!val.is_string()) std::abort();
  }
  return 0;
}
