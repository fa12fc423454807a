/*
 * Implements the App operations the settings page calls, plus helpers that turn the page's JSON
 * change dictionaries into configuration edits. Each operation that changes stored configuration
 * runs an edit through ConfigManager::UpdateConfig and passes the save status to announce, which
 * emits "config:changed" whether the save worked or not. Slow work (deployments, the
 * tray-extension check) runs on threads started by spawn and kept in tasks_; those threads are
 * joined by reap_finished_locked and wait_for_background, and the destructor waits for them.
 * ctx_mu_ guards the shell context and the tray: emits and tray calls take the reader lock, and
 * startup and shutdown take the writer lock. Dialog operations fail while no context is set.
 */
#include "app/app.h"
#include "app/deploy_token.h"
#include "deploy/guide.h"
#include "deploy/wsl.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

#include "alerts/notifier.h"
#include "alerts/player.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/record.h"
#include "desktop/appindicator.h"
#include "forward/forwarder.h"
#include "server/server.h"
#include "soundpack/archive.h"

namespace zt::app {

namespace {

// Event names the page listens for; each deploy progress event carries one DeployProgress record
// in its argument array.
constexpr const char* kConfigChanged = "config:changed";
constexpr const char* kDeployProgress = "deploy:progress";
// A test from the page waits for its answer at most this long.
constexpr std::chrono::seconds kForwardTestLimit{10};

// Dialog filters: a label and the patterns, separated by semicolons.
const std::vector<FileFilter> kZipFilter{{"ZIP Files", "*.zip"}};
const std::vector<FileFilter> kAudioFilter{{"Audio Files", "*.wav;*.mp3;*.flac;*.ogg"}};

// The first record with exactly this id, in stored order.
template <class Packs>
auto find_id(Packs& packs, const std::string& id) {
  // Works on any container of records with an `id` member. It returns end() when nothing matches,
  // so every caller checks for end() before dereferencing.
  return std::find_if(packs.begin(), packs.end(), [&](const auto& p) { return p.id == id; });
}

// Resolves the running binary through the /proc/self/exe link. readlink writes no terminating
// zero, so the buffer is cut to the byte count it returns. A failure carries errno.
Result<std::string> executable_path() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(sys_error(errno, "readlink /proc/self/exe"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// An array element as the text the configuration keeps for it.
std::string plain_text(const json::Value& v) {
  // A string keeps its text without the quotes that dump would add. For example, true becomes
  // "true" and 3 becomes "3", while 2.5 goes through format_number.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) {
    if (v.is_number_integer()) return v.dump();
    return json::format_number(v.get<double>());
  }
  return v.dump();  // null, object, array: their JSON text
}

// The dictionary of UpdateConfig applied to `c`: keys of another JSON kind leave their setting.
void apply_changes(const json::Value& changes, config::AppConfig& c) {
  // A non-object argument changes nothing.
  if (!changes.is_object()) return;
  // Gives the value stored under the key, or null when the key is absent.
  auto find = [&](const char* key) -> const json::Value* {
    auto it = changes.find(key);
    return it == changes.end() ? nullptr : &*it;
  };
  // Only a JSON boolean is taken. {"soundsEnabled": "no"} leaves the setting as it was.
  auto flag = [&](const char* key, bool& field) {
    if (auto* v = find(key); v && v->is_boolean()) field = v->get<bool>();
  };
  // A JSON array replaces the whole list, with each element converted by plain_text: [1, "a"]
  // becomes {"1", "a"}. Any other kind leaves the list as it was.
  auto list = [&](const char* key, std::vector<std::string>& field) {
    auto* v = find(key);
    if (!v || !v->is_array()) return;
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& el : *v) out.push_back(plain_text(el));
    field = std::move(out);
  };
  flag("soundsEnabled", c.soundsEnabled);
  flag("notificationsEnabled", c.notificationsEnabled);
  flag("localhostOnly", c.localhostOnly);
  flag("whitelistEnabled", c.whitelistEnabled);
  flag("fileAccessEnabled", c.fileAccessEnabled);
  if (auto* v = find("authToken"); v && v->is_string()) c.authToken = v->get<std::string>();
  // The limits accept only integers of at least 1. Values such as 0, -5 or 2.5 are ignored without
  // an error.
  if (auto* v = find("maxFileSizeMB"); v && v->is_number_integer() && v->get<int64_t>() >= 1)
    c.maxFileSizeMB = v->get<int64_t>();
  if (auto* v = find("historyMaxEvents"); v && v->is_number_integer() && v->get<int64_t>() >= 1)
    c.historyMaxEvents = v->get<int64_t>();
  if (auto* v = find("historyMaxDays"); v && v->is_number_integer() && v->get<int64_t>() >= 1)
    c.historyMaxDays = v->get<int64_t>();
  list("whitelistIPs", c.whitelistIPs);
  list("allowedExtensions", c.allowedExtensions);
  list("allowedFolders", c.allowedFolders);
  list("repositoryURLs", c.repositoryURLs);
  flag("groupNotifications", c.groupNotifications);
  flag("dndLetUrgentThrough", c.dndLetUrgentThrough);
  flag("quietHoursEnabled", c.quietHoursEnabled);
}

// The quiet settings' keys, checked before anything changes: a value the program cannot use is
// refused with its reason instead of being stored or dropped.
Status check_quiet_changes(const json::Value& changes) {
  // A non-object passes the check; apply_quiet_changes then changes nothing either.
  if (!changes.is_object()) return {};
  if (auto it = changes.find("soundGapSeconds"); it != changes.end()) {
    // The range test sits inside a negation, so anything not provably within 0 to
    // kMaxSoundGapSeconds is refused: -1, a string, or a value just over the maximum.
    if (!it->is_number() || !(it->get<double>() >= 0 && it->get<double>() <= config::kMaxSoundGapSeconds))
      return failf(ErrorKind::Invalid, "soundGapSeconds: {} is not a number of seconds from 0 to {}", it->dump(),
                   config::kMaxSoundGapSeconds);
  }
  // Each time that is present must be a string that parse_time_of_day accepts. Either one missing
  // is fine.
  for (const char* key : {"quietHoursFrom", "quietHoursTo"}) {
    auto it = changes.find(key);
    if (it == changes.end()) continue;
    if (!it->is_string() || !config::parse_time_of_day(it->get<std::string>()))
      return failf(ErrorKind::Invalid, "{}: {} is not a time of day (HH:MM)", key, it->dump());
  }
  // Any non-negative integer passes, 0 included.
  if (auto it = changes.find("mutedUntil"); it != changes.end() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
    return failf(ErrorKind::Invalid, "mutedUntil: {} is not a time in seconds since 1970", it->dump());
  return {};
}

// The quiet settings, once checked.
void apply_quiet_changes(const json::Value& changes, config::AppConfig& c) {
  // Precondition: check_quiet_changes accepted this same dictionary. The values are read with get
  // and no kind check, so an unchecked dictionary must not reach here.
  if (!changes.is_object()) return;
  if (auto it = changes.find("soundGapSeconds"); it != changes.end()) c.soundGapSeconds = it->get<double>();
  if (auto it = changes.find("quietHoursFrom"); it != changes.end()) c.quietHoursFrom = it->get<std::string>();
  if (auto it = changes.find("quietHoursTo"); it != changes.end()) c.quietHoursTo = it->get<std::string>();
  if (auto it = changes.find("mutedUntil"); it != changes.end()) c.mutedUntil = it->get<int64_t>();
}

// Builds a pack with a fresh id, the bundled stop sound as its default, and the default mappings.
// Nothing is stored here; the caller decides.
config::SoundPack new_pack(std::string name) {
  config::SoundPack p;
  p.id = config::new_uuid();
  p.name = std::move(name);
  p.defaultSound = "bundle:stop.wav";
  p.mappings = config::default_mappings();
  return p;
}

}  // namespace

// --- About ---

ZT_RECORD_FIELDS(AboutInfo, version, buildDate, runtimeVersion, platform)

json::Ordered to_json(const AboutInfo& a) { return json::write_record(a); }

// Built from the compiler's and library's predefined macros, for example "g++ <version>, libstdc++
// <date>". The library part is dropped when neither library macro is defined.
std::string runtime_version() {
  std::string compiler;
#if defined(__clang__)
  compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
  compiler = "g++ " __VERSION__;
#else
  compiler = "unknown compiler";
#endif
#if defined(_LIBCPP_VERSION)
  return fmt::format("{}, libc++ {}", compiler, _LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
  return fmt::format("{}, libstdc++ {}", compiler, __GLIBCXX__);
#else
  return compiler;
#endif
}

std::string platform() {
#if defined(__x86_64__)
  constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* arch = "arm64";
#elif defined(__i386__)
  constexpr const char* arch = "386";
#elif defined(__arm__)
  constexpr const char* arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr const char* arch = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr const char* arch = "ppc64le";
#elif defined(__powerpc64__)
  constexpr const char* arch = "ppc64";
#elif defined(__s390x__)
  constexpr const char* arch = "s390x";
#elif defined(__loongarch64)
  constexpr const char* arch = "loong64";
#elif defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr const char* arch = "mips64le";
#elif defined(__mips64)
  constexpr const char* arch = "mips64";
#elif defined(__mips__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr const char* arch = "mipsle";
#elif defined(__mips__)
  constexpr const char* arch = "mips";
#else
  constexpr const char* arch = "unknown";
#endif
  return std::string("linux/") + kArch;
}

// --- life cycle ---

App::App(config::ConfigManager& config, server::Server& server, std::unique_ptr<FileCollection> sounds_fs,
         std::string version, std::string build_date, AppOptions options)
    : config_(config),
      server_(server),
      sounds_fs_(std::move(sounds_fs)),
      config_dir_(options.config_dir.empty() ? fs::config_dir() : options.config_dir),
      autostart_(options.autostart_path.empty() ? desktop::autostart::Manager()
                                               : desktop::autostart::Manager(options.autostart_path)),
      repository_(std::make_unique<soundpack::Repository>(config, config_dir_)),
      deployer_(options.hook_fs ? std::make_unique<deploy::Deployer>(std::move(options.hook_fs))
                               : std::make_unique<deploy::Deployer>()),
      version_(std::move(version)),
      build_date_(std::move(build_date)),
      indicator_check_limit_(options.indicator_check_limit) {
  // The deployer reports addresses it wants whitelisted through this callback. The callback
  // captures this, and the deployer is owned by the App, so the callback cannot outlive it.
  deployer_->on_whitelist_i_ps = [this](const std::vector<std::string>& ips) { add_whitelist_i_ps(ips); };
}

// Background threads capture this and use its members, so they must all end before any member is
// destroyed.
App::~App() {
  // The record's writer calls back into the App: no longer once this returns.
  set_activity(nullptr);
  wait_for_background();
}

std::unique_ptr<App> new_app(config::ConfigManager& config, server::Server& server,
                            std::unique_ptr<FileCollection> sounds_fs, std::string version, std::string build_date) {
  return std::make_unique<App>(config, server, std::move(sounds_fs), std::move(version), std::move(build_date));
}

// Only reading the pointer is guarded. Callers use the context after the lock is released, which
// is why the context must outlive the App.
ShellContext* App::context() const {
  std::shared_lock l(ctx_mu_);
  return ctx_;
}

// The arguments are serialised before the lock is taken, so the reader lock covers only the
// hand-off to the context.
void App::emit(const std::string& event, const json::Ordered& args) {
  std::string text = json::write(args);
  // Under the reader lock, so that once Shutdown returns no event is on its way.
  std::shared_lock l(ctx_mu_);
  if (ctx_) ctx_->emit(event, std::move(text));
}

// Each new start first joins the threads that have finished, so tasks_ never grows beyond the
// running threads plus those finished since the last reap.
void App::spawn(std::function<void()> work) {
  std::lock_guard l(tasks_mu_);
  reap_finished_locked();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The finished flag is set under tasks_mu_. A waiter that checked the flags under the same lock
  // is therefore already waiting when notify_all runs, and cannot miss the wakeup.
  std::thread t([this, work = std::move(work), finished] {
    work();
    {
      std::lock_guard done(tasks_mu_);
      finished->store(true);
    }
    tasks_cv_.notify_all();
  });
  // The new thread cannot mark itself finished until this function releases tasks_mu_, so its
  // entry is always in the list before its flag turns true.
  tasks_.push_back({std::move(t), std::move(finished)});
}

// The caller holds tasks_mu_. A join here only ever waits for a thread whose work has already
// returned.
void App::reap_finished_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

// Without `until`, this waits until the list is empty, looping through spurious wakeups. With
// `until`, after a timeout it reaps once more and answers whether anything is still running.
bool App::wait_for_background(std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock l(tasks_mu_);
  for (;;) {
    // A finished task's thread has only its return left: joined under the lock at no cost.
    reap_finished_locked();
    if (tasks_.empty()) return true;
    if (!until) {
      tasks_cv_.wait(l);
    } else if (tasks_cv_.wait_until(l, *until) == std::cv_status::timeout) {
      reap_finished_locked();
      return tasks_.empty();
    }
  }
}

// The writer lock waits until no emit or tray call is in progress before the context changes.
void App::startup(ShellContext* ctx) {
  std::unique_lock l(ctx_mu_);
  ctx_ = ctx;
}

// The window is shown first, so the check never delays the page.
void App::dom_ready() {
  if (auto* c = context()) c->show_window();
  // The external commands may take a while; the page's start does not wait for them.
  spawn([this] {
    // An empty message means the extension was found, and no warning is shown.
    std::string msg = desktop::check_app_indicator(indicator_check_limit_);
    if (msg.empty()) return;
    // The context is read again on this thread: after shutdown it is null and the warning is
    // dropped.
    if (auto* c = context()) c->message_box(MessageType::Warning, "System Tray Extension Missing", msg);
  });
}

void App::shutdown() {
  // std::exchange clears the stored operation, so a second shutdown does not run it again. A
  // failed server stop is only logged, and shutdown goes on.
  if (auto end = std::exchange(tray_end_, nullptr)) end();
  if (auto st = server_.stop(); !st) log::logf("Server stop: {}", st.error().message());
  // Taking the writer lock waits for every emit and tray call in flight. After this, emit and
  // emit_config_changed find nothing to reach.
  std::unique_lock l(ctx_mu_);
  ctx_ = nullptr;
  tray_ = nullptr;
}

// Closing is refused, and the window hidden, until set_force_quit has been called.
bool App::before_close() {
  if (force_quit_.load()) return false;
  if (auto* c = context()) c->hide_window();
  return true;
}

// The tray hears of the change even when no page context is present. Only the page event needs the
// context.
void App::emit_config_changed() {
  {
    std::shared_lock l(ctx_mu_);
    if (tray_) tray_->config_changed();
  }
  if (!context()) return;
  // Announcements from different threads may overtake one another on their way; the snapshot's
  // number lets the page keep the later configuration.
  auto [cfg, sequence] = config_.numbered_snapshot();
  emit(kConfigChanged, json::Ordered::array({config::to_json(*cfg), sequence}));
}

// The event goes out before the status is examined, so a failed save is still announced.
Status App::announce(Status saved) {
  emit_config_changed();
  return saved;
}

void App::update_tray_status() {
  std::shared_lock l(ctx_mu_);
  if (tray_) tray_->update_status();
}

// --- configuration, projects and service ---

config::AppConfig App::GetConfig() { return config_.config(); }

// Reloads the configuration through the store and announces the result, even when nothing changed.
config::AppConfig App::RefreshConfig() {
  auto c = config_.refresh();
  emit_config_changed();
  return c;
}

Status App::UpdateConfig(const json::Value& changes) {
  // Checking first makes the whole dictionary all-or-nothing for quiet values: {"soundsEnabled":
  // false, "quietHoursFrom": "25:00"} changes no setting at all.
  ZT_TRY(check_quiet_changes(changes));
  return announce(config_.UpdateConfig([&](config::AppConfig& c) {
    apply_changes(changes, c);
    apply_quiet_changes(changes, c);
  }));
}

Status App::SetPort(uint16_t port) {
  // The user's choice: stored, also over a port given on the command line. The port in use is
  // the one in memory, saved or not: the server moves to it.
  auto saved = announce(config_.set_port(port));
  // The server restarts even when the save failed, because the port in memory is the one it uses.
  // A save error is reported ahead of a restart error.
  auto st = server_.restart();
  update_tray_status();
  if (!saved) return saved;
  return st;
}

Status App::RemoveProject(const std::string& id) {
  // An unknown id removes nothing, but the configuration is still saved and announced.
  return announce(config_.UpdateConfig([&](config::AppConfig& c) {
    auto& list = c.projectSettings;
    if (auto it = find_id(list, id); it != list.end()) list.erase(it);
  }));
}

// The whole entry is replaced. An unknown id is ignored rather than added, unlike SavePack.
Status App::UpdateProjectSettings(const config::ProjectSettings& p) {
  return announce(config_.UpdateConfig([&](config::AppConfig& c) {
    auto& list = c.projectSettings;
    if (auto it = find_id(list, p.id); it != list.end()) *it = p;
  }));
}

bool App::IsAutoStartEnabled() { return autostart_.is_enabled(); }

// Disabling needs no path. Enabling resolves this executable and maps it through installed_path
// before writing the entry.
Status App::SetAutoStart(bool enabled) {
  if (!enabled) return autostart_.disable();
  std::string exe = ZT_TRY_WRAP(executable_path(), "get executable path");
  return autostart_.enable(desktop::autostart::installed_path(exe));
}

std::string App::GetServerStatus() {
  return server_.is_running() ? "Listening on " + server_.address() : "Not running";
}

Status App::RestartServer() {
  auto st = server_.restart();
  update_tray_status();
  return st;
}

// Each collaborator is loaded atomically and skipped when it is absent, so the call never fails.
void App::SendTestNotification() {
  // The same switches as a real event; the project is not recorded.
  const std::string event = "stop";
  const std::optional<std::string> project = "Test";
  if (auto* p = sound_.load()) p->play_sound(event, project);
  if (auto* n = notifier_.load()) n->notify(event, project, std::string("This is a test notification"));
}

AboutInfo App::GetAboutInfo() { return {version_, build_date_, runtime_version(), platform()}; }

void App::HideSettings() {
  if (auto* c = context()) c->hide_window();
}

// --- sound packs and dialogs ---

Status App::SetActivePack(const std::string& id) { return announce(config_.SetActivePack(id)); }

// The pack is only returned. It is stored when the page later saves it through SavePack.
Result<config::SoundPack> App::AddPack() { return new_pack("New Pack"); }

// Works on a copy of the configuration. The pack and each of its mappings get new ids, so nothing
// is shared with the source; the repository link is dropped, and the copy is not stored.
Result<config::SoundPack> App::DuplicatePack(const std::string& id) {
  auto c = config_.config();
  auto src = find_id(c.soundPacks, id);
  if (src == c.soundPacks.end()) return failf(ErrorKind::NotFound, "pack not found: {}", id);
  config::SoundPack copy = *src;
  copy.id = config::new_uuid();
  copy.name = src->name + " Copy";
  copy.repositoryPackId.reset();
  for (auto& m : copy.mappings) m.id = config::new_uuid();
  return copy;
}

// Checks run in order and the first failure is returned. Nothing is stored unless every target's
// kind is known.
Status App::SaveForwarding(const config::ForwardSettings& settings) {
  if (settings.when != config::kForwardAway && settings.when != config::kForwardAlways &&
      settings.when != config::kForwardNever)
    return failf(ErrorKind::Invalid, "forwarding: {} is not a rule (away, always or never)", quote(settings.when));
  // The negation refuses anything outside 0 to 1440, including values that fail both comparisons.
  if (!(settings.idleMinutes >= 0 && settings.idleMinutes <= 1440))
    return failf(ErrorKind::Invalid, "forwarding: {} is not a number of minutes from 0 to 1440",
                 json::format_number(settings.idleMinutes));
  config::ForwardSettings stored = settings;
  for (auto& t : stored.targets) {
    if (t.kind != config::kForwardNtfy && t.kind != config::kForwardWebhook)
      return failf(ErrorKind::Invalid, "forwarding: unknown kind {} (ntfy or webhook)", quote(t.kind));
    // Ids are filled on the stored copy only. A target that arrives with an empty id is saved
    // under a fresh one.
    if (t.id.empty()) t.id = config::new_uuid();
  }
  return announce(config_.UpdateConfig([&](config::AppConfig& c) { c.forwarding = stored; }));
}

std::string App::SendForwardTest(const config::ForwardTarget& target) {
  // The test is capped at kForwardTestLimit, and every outcome, failure included, comes back as
  // text.
  return forward::outcome_text(forward::send_test(target, kForwardTestLimit));
}

Status App::SavePack(const config::SoundPack& pack) {
  // Acts as an insert-or-replace keyed by id.
  return announce(config_.UpdateConfig([&](config::AppConfig& c) {
    if (auto it = find_id(c.soundPacks, pack.id); it != c.soundPacks.end()) *it = pack;
    else c.soundPacks.push_back(pack);
  }));
}

Status App::DeletePack(const std::string& id) {
  return announce(config_.UpdateConfig([&](config::AppConfig& c) {
    auto it = find_id(c.soundPacks, id);
    if (it == c.soundPacks.end()) return;
    c.soundPacks.erase(it);
    // When the active pack is deleted and others remain, the first remaining pack becomes active.
    if (c.activePackId == id && !c.soundPacks.empty()) c.activePackId = c.soundPacks.front().id;
  }));
}

Status App::CreateDefaultPack() {
  // Always appends a new pack and makes it active, even when one named "Default" already exists.
  return announce(config_.UpdateConfig([&](config::AppConfig& c) {
    auto p = new_pack("Default");
    c.activePackId = p.id;
    c.soundPacks.push_back(std::move(p));
  }));
}

namespace {
std::unexpected<Error> no_window() { return fail("no settings window to show the dialog in"); }
}  // namespace

Status App::ExportPack(const std::string& id) {
  auto c = config_.config();
  auto pack = find_id(c.soundPacks, id);
  if (pack == c.soundPacks.end()) return failf(ErrorKind::NotFound, "pack not found: {}", id);
  auto* ctx = context();
  if (!ctx) return no_window();
  auto path = ZT_TRY(ctx->save_file_dialog({"Export Sound Pack", pack->name + ".zip", kZipFilter}));
  // An empty path means the dialog was cancelled: success, and nothing is written.
  if (path.empty()) return {};
  return soundpack::export_pack(path, *sounds_fs_, *pack);
}

Status App::ImportPack() {
  auto* ctx = context();
  if (!ctx) return no_window();
  auto path = ZT_TRY(ctx->open_file_dialog({"Import Sound Pack", "", kZipFilter}));
  // A cancelled dialog returns success; otherwise the imported pack is appended to the list.
  if (path.empty()) return {};
  auto pack = ZT_TRY(soundpack::import_pack(path, config_dir_));
  return announce(config_.UpdateConfig([&](config::AppConfig& c) { c.soundPacks.push_back(pack); }));
}

Result<std::vector<std::string>> App::PickSoundFiles() {
  auto* ctx = context();
  if (!ctx) return no_window();
  return ctx->open_multiple_files_dialog({"Select Sound Files", "", kAudioFilter});
}

Result<std::string> App::PickDefaultSound() {
  auto* ctx = context();
  if (!ctx) return no_window();
  return ctx->open_file_dialog({"Select Default Sound", "", kAudioFilter});
}

Result<std::string> App::PickFolder() {
  auto* ctx = context();
  if (!ctx) return no_window();
  return ctx->choose_folder_dialog({"Select Folder", "", {}});
}

Status App::PreviewSound(const std::string& reference, double volume) {
  // With no player set, a preview quietly succeeds.
  if (auto* p = sound_.load()) return p->play(reference, volume);
  return {};
}

// --- repository and deployment ---

Status App::RefreshRepository() { return repository_->refresh(); }

std::vector<soundpack::RepositoryEntry> App::GetRepositoryEntries() { return repository_->entries(); }

bool App::IsRepoLoading() { return repository_->is_loading(); }

Status App::InstallRepoPack(const std::string& id) {
  // Works on a copy of the entries. The pack is added only after install succeeds.
  auto entries = repository_->entries();
  auto entry = find_id(entries, id);
  if (entry == entries.end()) return failf(ErrorKind::NotFound, "repository entry not found: {}", id);
  auto pack = ZT_TRY(repository_->install(*entry));
  return announce(config_.UpdateConfig([&](config::AppConfig& c) { c.soundPacks.push_back(pack); }));
}

Status App::Deploy(const deploy::DeployTarget& target) {
  auto c = config_.config();
  deploy::DeployTarget t = target;
  // A port of 0 and an empty token are taken from the configuration.
  if (t.port == 0) t.port = c.port;
  if (t.authToken.empty()) t.authToken = c.authToken;
  // The counter rises before the thread starts, so deploying() is true as soon as Deploy returns.
  // It falls only after the final progress event.
  ++deployments_;
  spawn([this, t = std::move(t)]() mutable {
    auto progress = [this](const std::string& line) {
      emit(kDeployProgress, json::Ordered::array({deploy::to_json(deploy::DeployProgress::step(line))}));
    };
    // Runs immediately, gathering every failure into one Status for the final event.
    auto st = [&]() -> Status {
      if (t.authToken.empty()) {
        // Reached only when the configuration has no token either; ensure_deploy_token supplies
        // one.
        auto made = ensure_deploy_token(config_);
        // A token that could not be saved is in use all the same.
        if (!made || made->created) emit_config_changed();
        if (!made) return fail(std::move(made).error());
        t.authToken = made->token;
      }
      return deployer_->Deploy(t, progress);
    }();
    // The run always ends with one final event, succeeded or failed with the error.
    auto last = st ? deploy::DeployProgress::succeeded() : deploy::DeployProgress::failed(st.error());
    emit(kDeployProgress, json::Ordered::array({deploy::to_json(last)}));
    --deployments_;
  });
  // The outcome never comes through this return value; it is always success.
  return {};
}

Result<std::vector<std::string>> App::ListContainers(const std::string& host) { return deployer_->ListContainers(host); }

std::vector<std::string> App::ListUsers(const std::string& host, const std::string& container) {
  return deployer_->ListUsers(host, container);
}

Result<std::vector<std::string>> App::ListWSLDistros() { return deploy::list_wsl_distros(); }

std::vector<std::string> App::ListWSLUsers(const std::string& distro) { return deploy::list_wsl_users(distro); }

Status App::OpenWSLGuide() { return deploy::open_wsl_guide(); }

void App::add_whitelist_i_ps(const std::vector<std::string>& ips) {
  // Addresses already listed are skipped, so repeated reports add no duplicates.
  auto st = config_.UpdateConfig([&](config::AppConfig& c) {
    for (const auto& ip : ips)
      if (std::find(c.whitelistIPs.begin(), c.whitelistIPs.end(), ip) == c.whitelistIPs.end())
        c.whitelistIPs.push_back(ip);
  });
  if (!st) log::logf("Whitelist update: {}", st.error().message());
  // The change is announced even when the save failed. The failure is only logged, since this
  // callback has no caller to report to.
  emit_config_changed();
}

}  // namespace zt::app
