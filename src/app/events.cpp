#include "app/events.h"

#include "common/log.h"

namespace zt::app {

void Events::OnNotify(const server::NotifyPayload& p) const {
  const std::string project = p.Project.value_or("");
  // Re-reads the file each time, so a project removed by hand is recorded again.
  if (!project.empty()) config.EnsureProject(project);
  log::logf("Notification: event={} project={}", p.EventName, quote(project));
  // The sound is queued, not awaited; then the desktop notification.
  if (player) player->PlaySound(p.EventName, p.Project);
  if (notifier) notifier->Notify(p.EventName, p.Project, p.Message);
}

void Events::OnFileBlocked(const std::string& path, const std::string& reason) const {
  log::logf("File blocked: {} \u2014 {}", path, reason);
}

}  // namespace zt::app
