#pragma once
// One running program per configuration file: the resident owns its bus name (instance_name) for
// as long as it runs, and a second start finds it there.
#include <gio/gio.h>
#include <string>

#include "common/error.h"
#include "common/glib.h"

namespace zt::ipc {

struct Claim {
  enum class State {
    Owned,    // this process holds the name
    Running,  // another process holds it
    NoBus,    // no session bus: nothing to check against, run as before
  };
  State state = State::NoBus;
  std::string name;
  // The session bus; while it lives an owned name stays owned. Empty for NoBus.
  glib::Ref<GDBusConnection> bus;
  // NoBus: why.
  std::string why;
};

// Connects to the session bus and asks for `name`, never waiting in a queue for it.
Claim claim_instance(const std::string& name);

// Asks the resident that holds `name` to show its settings window.
Status activate_running(GDBusConnection* bus, const std::string& name);

}  // namespace zt::ipc
