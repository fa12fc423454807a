#pragma once
// App: the one object whose operations the settings page calls. Each operation is thin: it turns
// one request of the page into calls on the store, the server, the player, the archives, the
// repository, the deployer or the autostart manager, and announces every change of the stored
// configuration with "config:changed" (a change that could not be saved is in use all the same).
//
// The page reaches the operations through Call(name, JSON argument list): one table maps each
// name to a handler that reads the arguments with the program's JSON rules and writes the result
// as JSON. The shell and the tray are reached only through shell_port.h.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "activity/store.h"
#include "app/shell_port.h"
#include "common/embedded.h"
#include "common/error.h"
#include "common/json.h"
#include "config/manager.h"
#include "deploy/deployer.h"
#include "desktop/autostart.h"
#include "soundpack/repository.h"

namespace zt::alerts {
class Player;
class Notifier;
}  // namespace zt::alerts
namespace zt::server {
class Server;
}  // namespace zt::server

namespace zt::app {

struct AboutInfo {
  std::string version;
  std::string buildDate;       // ISO 8601 UTC to the second
  std::string runtimeVersion;  // compiler and C++ library this build was made with
  std::string platform;        // "linux/amd64"
};
json::Ordered to_json(const AboutInfo& a);

// This build's values for AboutInfo.
std::string build_date();
std::string runtime_version();
std::string platform();

// GetActivity's argument: a page of the record, by the Filter rules of activity/store.h.
struct ActivityFilter {
  std::string project;
  std::string event;
  int64_t beforeId = 0;
  int64_t limit = 50;
};
Result<ActivityFilter> read_activity_filter(const json::Value& v);

// GetActivity's answer: one page of events (newest first), the waiting projects, every project
// in the record, and whether older events match beyond the page.
struct ActivityView {
  std::vector<activity::Event> events;
  std::vector<activity::Event> waiting;
  std::vector<std::string> projects;
  bool hasMore = false;
};
json::Ordered to_json(const ActivityView& v);

// What tests (and only tests) choose differently from the real program.
struct AppOptions {
  // Where imported and installed packs go; the configuration folder when empty.
  std::string config_dir;
  // The hook files for the deployer; the built-in ones when absent.
  std::unique_ptr<FileCollection> hook_fs;
  // The autostart entry's path; worked out from the environment when empty.
  std::string autostart_path;
  // Time limit of each command of the tray-extension check.
  std::chrono::milliseconds indicator_check_limit{5000};
};

class App {
 public:
  // soundsFS: the built-in sounds, rooted at their folder ("stop.wav", "nature/...").
  App(config::ConfigManager& config, server::Server& server, std::unique_ptr<FileCollection> sounds_fs,
      std::string version, std::string build_date, AppOptions options = {});
  // Waits for background work (deployments, the tray-extension check) to end.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- wiring (collaborators that may be absent) ---
  void set_sound_player(alerts::Player* p) { sound_.store(p); }
  void set_notifier(alerts::Notifier* n) { notifier_.store(n); }
  void set_tray(TrayPort* t) {
    std::unique_lock l(ctx_mu_);
    tray_ = t;
  }
  // The activity record: its changes are announced as "activity:changed" and to the tray. The
  // store must outlive the App, or be unset first.
  void set_activity(activity::Store* s);
  activity::Store* activity() const { return activity_.load(); }
  // The tray's end operation, run by Shutdown.
  void set_tray_end(std::function<void()> end) { tray_end_ = std::move(end); }

  // --- hooks of the shell ---
  // Stores the shell's context; events and window operations go through it from now on. The
  // context must outlive the App (a dialog or message box may still be open on another thread).
  void startup(ShellContext* ctx);
  // Shows the window, then checks the tray extension on a background thread and warns if missing.
  void dom_ready();
  // Runs the tray's end operation and stops the server; no event, window operation or tray call
  // follows (background work still running reaches neither the window nor the tray).
  void shutdown();
  // true: closing refused (the window is hidden instead); false once the program quits for good.
  bool before_close();
  void set_force_quit() { force_quit_.store(true); }
  bool force_quit() const { return force_quit_.load(); }
  // A deployment is running (its window stays, to show how it ends).
  bool deploying() const { return deployments_.load() > 0; }

  // --- the bridge ---
  // Runs the operation `name` with the JSON array text `args_json`; the result as JSON text
  // ("null" when the operation answers nothing), or an error whose message the page sees.
  Result<std::string> call(std::string_view operation, std::string_view args_json);
  // Names of every operation the page can call, sorted.
  std::vector<std::string> operation_names() const;

  // --- configuration, projects and service ---
  config::AppConfig GetConfig();
  config::AppConfig RefreshConfig();
  Status UpdateConfig(const json::Value& changes);
  Status SetPort(uint16_t port);
  Status RemoveProject(const std::string& id);
  Status UpdateProjectSettings(const config::ProjectSettings& p);
  bool IsAutoStartEnabled();
  Status SetAutoStart(bool enabled);
  std::string GetServerStatus();
  Status RestartServer();
  void SendTestNotification();
  AboutInfo GetAboutInfo();
  void HideSettings();

  // --- sound packs and dialogs ---
  Status SetActivePack(const std::string& id);
  Result<config::SoundPack> AddPack();
  Result<config::SoundPack> DuplicatePack(const std::string& id);
  Status SavePack(const config::SoundPack& pack);
  Status DeletePack(const std::string& id);
  Status CreateDefaultPack();
  Status ExportPack(const std::string& id);
  Status ImportPack();
  Result<std::vector<std::string>> PickSoundFiles();
  Result<std::string> PickDefaultSound();
  Result<std::string> PickFolder();
  Status PreviewSound(const std::string& reference, double volume);

  // --- repository and deployment ---
  Status RefreshRepository();
  std::vector<soundpack::RepositoryEntry> GetRepositoryEntries();
  bool IsRepoLoading();
  Status InstallRepoPack(const std::string& id);
  // Completes the target from the configuration and deploys on a background thread; progress
  // reaches the page only as "deploy:progress" events.
  Status Deploy(const deploy::DeployTarget& target);
  // Containers of this machine (empty host) or of an SSH host; users of a container ("root" when
  // they cannot be listed); WSL distributions and their users.
  Result<std::vector<std::string>> ListContainers(const std::string& host);
  std::vector<std::string> ListUsers(const std::string& host, const std::string& container);
  Result<std::vector<std::string>> ListWSLDistros();
  std::vector<std::string> ListWSLUsers(const std::string& distro);
  // Writes the WSL networking guide and opens it with the desktop's opener.
  Status OpenWSLGuide();

  // --- activity ---
  Result<ActivityView> GetActivity(const ActivityFilter& filter);
  // Each waits until stored: a GetActivity after it shows it. Seen ends a project's wait.
  Status MarkSeen(const std::string& project);
  Status MarkAllSeen();
  Status ClearHistory();

  // --- forwarding ---
  // Stores the forwarding rule and targets as a whole (new targets get an id). Refuses an unknown
  // rule, an idle limit outside 0 to 1440 minutes, or an unknown kind; an incomplete address is
  // kept, since the page saves as the user types, and shows when tested or sent.
  Status SaveForwarding(const config::ForwardSettings& settings);
  // A test message to the target as given (saved or not): "HTTP 200: …" or "failed: …".
  std::string SendForwardTest(const config::ForwardTarget& target);
  // For the tray: the projects waiting for the user, newest first.
  Result<std::vector<activity::Event>> waiting();
  // The tray's entry of a waiting project: marks it seen, shows the window and asks the page for
  // that project's activity ("activity:show" with the project's name).
  void show_activity(const std::string& project);

  // --- internal ---
  void emit_config_changed();
  // "activity:changed" to the page (no arguments: it asks GetActivity again), and the tray's
  // TrayPort::activity_changed. Runs on the record's writer thread.
  void emit_activity_changed();
  // The deployer's whitelist callback: appends the addresses not yet listed.
  void add_whitelist_i_ps(const std::vector<std::string>& ips);

  deploy::Deployer& deployer() { return *deployer_; }
  soundpack::Repository& repository() { return *repository_; }
  desktop::autostart::Manager& autostart() { return autostart_; }
  // Waits until every background task started so far (deployments, the tray check) has ended;
  // with `until`, no longer than that. False when some still run then (they are left running).
  bool wait_for_background(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

  using Handler = std::function<Result<std::string>(App&, const json::Value& args)>;

 private:
  // Emits an event with its arguments (a JSON array) while the context is present.
  void emit(const std::string& event, const json::Ordered& args);
  // After a change of the stored configuration: whether or not it reached the file, memory holds
  // it and it is in use, so the page hears of it; answers the save's outcome.
  Status announce(Status saved);
  ShellContext* context() const;
  void update_tray_status();
  // Starts a background thread owned by the App; finished ones are joined on the next start.
  void spawn(std::function<void()> work);
  void reap_finished_locked();

  config::ConfigManager& config_;
  server::Server& server_;
  std::atomic<alerts::Player*> sound_{nullptr};
  std::atomic<alerts::Notifier*> notifier_{nullptr};
  std::atomic<activity::Store*> activity_{nullptr};
  std::function<void()> tray_end_;
  std::atomic<bool> force_quit_{false};
  std::atomic<int> deployments_{0};
  std::unique_ptr<FileCollection> sounds_fs_;
  std::string config_dir_;
  desktop::autostart::Manager autostart_;
  std::unique_ptr<soundpack::Repository> repository_;
  std::unique_ptr<deploy::Deployer> deployer_;
  std::string version_;
  std::string build_date_;
  std::chrono::milliseconds indicator_check_limit_;

  // The context and the tray; Shutdown clears both under the writer lock, so that no event or
  // tray call is in flight after it, and none reaches a tray that went with the graphical run.
  mutable std::shared_mutex ctx_mu_;
  ShellContext* ctx_ = nullptr;
  TrayPort* tray_ = nullptr;

  // Background threads and whether each has finished.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;  // a task finished
  std::list<Task> tasks_;
};

// NewApp as the graphical run calls it: the built-in hook files, the configuration folder, the
// autostart entry from the environment.
std::unique_ptr<App> new_app(config::ConfigManager& config, server::Server& server,
                            std::unique_ptr<FileCollection> sounds_fs, std::string version, std::string build_date);

// The operation table: page operation name -> handler.
const std::map<std::string, App::Handler, std::less<>>& operations();

}  // namespace zt::app
