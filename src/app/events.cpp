#include "app/events.h"

#include <fmt/format.h>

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

std::string Events::refusal_text(const std::string& client) {
  return fmt::format("A hook from {} was refused: its access token does not match. Deploy to that target again.", client);
}

void Events::OnTokenRefused(const std::string& client) {
  log::logf("Refused an event from {}: wrong or missing access token", client);
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(refused_mu_);
    auto it = refused_at_.find(client);
    if (it != refused_at_.end() && now - it->second < kRefusalQuiet) return;
    refused_at_[client] = now;
  }
  if (!notifier || !config.snapshot()->notificationsEnabled) return;
  if (auto st = notifier->Send({alerts::kAppName, refusal_text(client)}); !st)
    log::logf("[notify] error: {}", st.error().message());
}

}  // namespace zt::app
