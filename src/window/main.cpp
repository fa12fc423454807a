// zentrill-window: the settings window, a process of its own that the resident program starts when
// the window is wanted and ends a while after it was closed. It hosts the page and its bridge; the
// page's operations run in the resident, reached over the session bus.
//   zentrill-window --bus-name NAME [--debug]
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <string>

#include "common/embedded.h"
#include "common/log.h"
#include "ipc/window_link.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  using namespace zt;
  std::string name;
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bus-name" && i + 1 < argc) name = argv[++i];
    else if (a == "--debug") debug = true;
    else {
      fmt::print(stderr, "zentrill-window: unknown argument {:?}\n", a);
      return 2;
    }
  }
  if (name.empty()) {
    fmt::print(stderr, "zentrill-window is started by zentrill (usage: zentrill-window --bus-name NAME [--debug])\n");
    return 2;
  }
  log::set_debug(debug);
  auto link = ipc::WindowLink::connect(name);
  if (!link) {
    fmt::print(stderr, "Failed to start the settings window: {}\n", link.error().message());
    return 1;
  }
  ipc::WindowLink& l = **link;

  shell::Options so;
  so.pages = embedded_files("frontend");
  if (auto icon = embedded_files("icons")->read("appicon.png")) so.icon_png = std::move(*icon);
  // The window can be driven by WebKitWebDriver only when the test environment asks for it.
  const char* wd = std::getenv("ZENTRILL_WEBDRIVER");
  so.automation = wd && std::strcmp(wd, "1") == 0;
  so.console_to_stdout = debug;
  so.dispatch = [&l](std::string_view op, std::string_view args) { return l.call(op, args); };
  so.hooks.startup = [&l](app::ShellContext* window) {
    if (auto st = l.attach(*window); !st) {
      log::logf("Settings window: {}", st.error().message());
      window->quit();
    }
  };
  so.hooks.dom_ready = [&l](app::ShellContext*) { l.page_loaded(); };
  so.hooks.before_close = [&l](app::ShellContext*) { return l.close_requested(); };
  so.hooks.shutdown = [&l](app::ShellContext*) { l.detach(); };
  shell::Shell shell(std::move(so));
  l.on_resident_gone([&shell] { shell.quit(); });

  if (auto st = shell.run(); !st) {
    fmt::print(stderr, "Failed to start the settings window: {}\n", st.error().message());
    return 1;
  }
  return 0;
}
