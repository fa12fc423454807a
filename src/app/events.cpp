#include "app/events.h"

#include <algorithm>

#include "common/log.h"

namespace zt::app {

void Events::OnNotify(const server::NotifyPayload& p) const {
  const std::string project = p.Project.value_or("");
  // A known project needs no write lock and no file read; only a new one is recorded.
  if (!project.empty()) {
    const auto known = config.Config().projectSettings;
    if (std::none_of(known.begin(), known.end(), [&](const auto& ps) { return ps.projectName == project; }))
      config.EnsureProject(project);
  }
  log::logf("Notification: event={} project={}", p.EventName, quote(project));
  // The sound is queued, not awaited; then the desktop notification.
  if (player) player->PlaySound(p.EventName, p.Project);
  if (notifier) notifier->Notify(p.EventName, p.Project, p.Message);
}

void Events::OnFileBlocked(const std::string& path, const std::string& reason) const {
  log::logf("File blocked: {} \u2014 {}", path, reason);
}

}  // namespace zt::app
