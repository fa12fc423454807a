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
#include "server/server.h"
#include "soundpack/archive.h"

namespace zt::app {

namespace {

constexpr const char* kConfigChanged = "config:changed";
constexpr const char* kDeployProgress = "deploy:progress";

const std::vector<FileFilter> kZipFilter{{"ZIP Files", "*.zip"}};
const std::vector<FileFilter> kAudioFilter{{"Audio Files", "*.wav;*.mp3;*.flac;*.ogg"}};

// The first record with exactly this id, in stored order.
template <class Packs>
auto find_id(Packs& packs, const std::string& id) {
  return std::find_if(packs.begin(), packs.end(), [&](const auto& p) { return p.id == id; });
}

Result<std::string> executable_path() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(sys_error(errno, "readlink /proc/self/exe"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// An array element as the text the configuration keeps for it.
std::string plain_text(const json::Value& v) {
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
  if (!changes.is_object()) return;
  auto find = [&](const char* key) -> const json::Value* {
    auto it = changes.find(key);
    return it == changes.end() ? nullptr : &*it;
  };
  auto flag = [&](const char* key, bool& field) {
    if (auto* v = find(key); v && v->is_boolean()) field = v->get<bool>();
  };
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
  if (auto* v = find("maxFileSizeMB"); v && v->is_number_integer() && v->get<int64_t>() >= 1)
    c.maxFileSizeMB = v->get<int64_t>();
  list("whitelistIPs", c.whitelistIPs);
  list("allowedExtensions", c.allowedExtensions);
  list("allowedFolders", c.allowedFolders);
  list("repositoryURLs", c.repositoryURLs);
}

config::SoundPack new_pack(std::string name) {
  config::SoundPack p;
  p.id = config::NewUUID();
  p.name = std::move(name);
  p.defaultSound = "bundle:stop.wav";
  p.mappings = config::DefaultMappings();
  return p;
}

}  // namespace

// --- About ---

ZT_RECORD_FIELDS(AboutInfo, version, buildDate, runtimeVersion, platform)

json::Ordered ToJSON(const AboutInfo& a) { return json::write_record(a); }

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
  constexpr const char* arch = "amd64";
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
  return std::string("linux/") + arch;
}

// --- life cycle ---

App::App(config::ConfigManager& config, server::Server& server, std::unique_ptr<FileCollection> soundsFS,
         std::string version, std::string buildDate, AppOptions options)
    : config_(config),
      server_(server),
      soundsFS_(std::move(soundsFS)),
      configDir_(options.configDir.empty() ? fs::config_dir() : options.configDir),
      autostart_(options.autostart_path.empty() ? desktop::autostart::Manager()
                                               : desktop::autostart::Manager(options.autostart_path)),
      repository_(std::make_unique<soundpack::Repository>(config, configDir_)),
      deployer_(options.hookFS ? std::make_unique<deploy::Deployer>(std::move(options.hookFS))
                               : std::make_unique<deploy::Deployer>()),
      version_(std::move(version)),
      buildDate_(std::move(buildDate)),
      indicator_check_limit_(options.indicator_check_limit) {
  deployer_->OnWhitelistIPs = [this](const std::vector<std::string>& ips) { addWhitelistIPs(ips); };
}

App::~App() { wait_for_background(); }

std::unique_ptr<App> NewApp(config::ConfigManager& config, server::Server& server,
                            std::unique_ptr<FileCollection> soundsFS, std::string version, std::string buildDate) {
  return std::make_unique<App>(config, server, std::move(soundsFS), std::move(version), std::move(buildDate));
}

ShellContext* App::context() const {
  std::shared_lock l(ctx_mu_);
  return ctx_;
}

void App::emit(const std::string& event, const json::Ordered& args) {
  std::string text = json::write(args);
  // Under the reader lock, so that once Shutdown returns no event is on its way.
  std::shared_lock l(ctx_mu_);
  if (ctx_) ctx_->Emit(event, std::move(text));
}

void App::spawn(std::function<void()> work) {
  std::lock_guard l(tasks_mu_);
  reap_finished_locked();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t([work = std::move(work), finished] {
    work();
    finished->store(true);
  });
  tasks_.push_back({std::move(t), std::move(finished)});
}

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

void App::wait_for_background() {
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard l(tasks_mu_);
      running.swap(tasks_);
    }
    if (running.empty()) return;
    for (auto& t : running) t.thread.join();
  }
}

void App::Startup(ShellContext* ctx) {
  std::unique_lock l(ctx_mu_);
  ctx_ = ctx;
}

void App::DomReady() {
  if (auto* c = context()) c->ShowWindow();
  // The external commands may take a while; the page's start does not wait for them.
  spawn([this] {
    std::string msg = desktop::CheckAppIndicator(indicator_check_limit_);
    if (msg.empty()) return;
    if (auto* c = context()) c->MessageBox(MessageType::Warning, "System Tray Extension Missing", msg);
  });
}

void App::Shutdown() {
  if (auto end = std::exchange(trayEnd_, nullptr)) end();
  if (auto st = server_.Stop(); !st) log::logf("Server stop: {}", st.error().message());
  std::unique_lock l(ctx_mu_);
  ctx_ = nullptr;
}

bool App::BeforeClose() {
  if (forceQuit_.load()) return false;
  if (auto* c = context()) c->HideWindow();
  return true;
}

void App::emitConfigChanged() {
  if (auto* t = tray_.load()) t->ConfigChanged();
  if (!context()) return;
  emit(kConfigChanged, json::Ordered::array({config::ToJSON(config_.Config())}));
}

void App::update_tray_status() {
  if (auto* t = tray_.load()) t->UpdateStatus();
}

// --- configuration, projects and service ---

config::AppConfig App::GetConfig() { return config_.Config(); }

config::AppConfig App::RefreshConfig() {
  auto c = config_.Refresh();
  emitConfigChanged();
  return c;
}

Status App::UpdateConfig(const json::Value& changes) {
  ZT_TRY(config_.UpdateConfig([&](config::AppConfig& c) { apply_changes(changes, c); }));
  emitConfigChanged();
  return {};
}

Status App::SetPort(uint16_t port) {
  ZT_TRY(config_.UpdateConfig([&](config::AppConfig& c) { c.port = port; }));
  emitConfigChanged();
  auto st = server_.Restart();
  update_tray_status();
  return st;
}

Status App::RemoveProject(const std::string& id) {
  ZT_TRY(config_.UpdateConfig([&](config::AppConfig& c) {
    auto& list = c.projectSettings;
    if (auto it = find_id(list, id); it != list.end()) list.erase(it);
  }));
  emitConfigChanged();
  return {};
}

Status App::UpdateProjectSettings(const config::ProjectSettings& p) {
  ZT_TRY(config_.UpdateConfig([&](config::AppConfig& c) {
    auto& list = c.projectSettings;
    if (auto it = find_id(list, p.id); it != list.end()) *it = p;
  }));
  emitConfigChanged();
  return {};
}

bool App::IsAutoStartEnabled() { return autostart_.IsEnabled(); }

Status App::SetAutoStart(bool enabled) {
  if (!enabled) return autostart_.Disable();
  auto exe = executable_path();
  if (!exe) return fail(wrap(exe.error(), "get executable path"));
  return autostart_.Enable(*exe);
}

std::string App::GetServerStatus() {
  return server_.IsRunning() ? "Listening on " + server_.Address() : "Not running";
}

Status App::RestartServer() {
  auto st = server_.Restart();
  update_tray_status();
  return st;
}

void App::SendTestNotification() {
  // The same switches as a real event; the project is not recorded.
  const std::string event = "stop";
  const std::optional<std::string> project = "Test";
  if (auto* p = sound_.load()) p->PlaySound(event, project);
  if (auto* n = notifier_.load()) n->Notify(event, project, std::string("This is a test notification"));
}

AboutInfo App::GetAboutInfo() { return {version_, buildDate_, runtime_version(), platform()}; }

void App::HideSettings() {
  if (auto* c = context()) c->HideWindow();
}

// --- sound packs and dialogs ---

Status App::SetActivePack(const std::string& id) {
  config_.SetActivePack(id);
  emitConfigChanged();
  return {};
}

Result<config::SoundPack> App::AddPack() { return new_pack("New Pack"); }

Result<config::SoundPack> App::DuplicatePack(const std::string& id) {
  auto c = config_.Config();
  auto src = find_id(c.soundPacks, id);
  if (src == c.soundPacks.end()) return failf(ErrorKind::NotFound, "pack not found: {}", id);
  config::SoundPack copy = *src;
  copy.id = config::NewUUID();
  copy.name = src->name + " Copy";
  copy.repositoryPackId.reset();
  for (auto& m : copy.mappings) m.id = config::NewUUID();
  return copy;
}

Status App::SavePack(const config::SoundPack& pack) {
  ZT_TRY(config_.UpdateConfig([&](config::AppConfig& c) {
    if (auto it = find_id(c.soundPacks, pack.id); it != c.soundPacks.end()) *it = pack;
    else c.soundPacks.push_back(pack);
  }));
  emitConfigChanged();
  return {};
}

Status App::DeletePack(const std::string& id) {
  ZT_TRY(config_.UpdateConfig([&](config::AppConfig& c) {
    auto it = find_id(c.soundPacks, id);
    if (it == c.soundPacks.end()) return;
    c.soundPacks.erase(it);
    if (c.activePackId == id && !c.soundPacks.empty()) c.activePackId = c.soundPacks.front().id;
  }));
  emitConfigChanged();
  return {};
}

Status App::CreateDefaultPack() {
  ZT_TRY(config_.UpdateConfig([&](config::AppConfig& c) {
    auto p = new_pack("Default");
    c.activePackId = p.id;
    c.soundPacks.push_back(std::move(p));
  }));
  emitConfigChanged();
  return {};
}

namespace {
std::unexpected<Error> no_window() { return fail("no settings window to show the dialog in"); }
}  // namespace

Status App::ExportPack(const std::string& id) {
  auto c = config_.Config();
  auto pack = find_id(c.soundPacks, id);
  if (pack == c.soundPacks.end()) return failf(ErrorKind::NotFound, "pack not found: {}", id);
  auto* ctx = context();
  if (!ctx) return no_window();
  auto path = ZT_TRY(ctx->SaveFileDialog({"Export Sound Pack", pack->name + ".zip", kZipFilter}));
  if (path.empty()) return {};
  return soundpack::ExportPack(path, *soundsFS_, *pack);
}

Status App::ImportPack() {
  auto* ctx = context();
  if (!ctx) return no_window();
  auto path = ZT_TRY(ctx->OpenFileDialog({"Import Sound Pack", "", kZipFilter}));
  if (path.empty()) return {};
  auto pack = ZT_TRY(soundpack::ImportPack(path, configDir_));
  ZT_TRY(config_.UpdateConfig([&](config::AppConfig& c) { c.soundPacks.push_back(pack); }));
  emitConfigChanged();
  return {};
}

Result<std::vector<std::string>> App::PickSoundFiles() {
  auto* ctx = context();
  if (!ctx) return no_window();
  return ctx->OpenMultipleFilesDialog({"Select Sound Files", "", kAudioFilter});
}

Result<std::string> App::PickDefaultSound() {
  auto* ctx = context();
  if (!ctx) return no_window();
  return ctx->OpenFileDialog({"Select Default Sound", "", kAudioFilter});
}

Result<std::string> App::PickFolder() {
  auto* ctx = context();
  if (!ctx) return no_window();
  return ctx->ChooseFolderDialog({"Select Folder", "", {}});
}

Status App::PreviewSound(const std::string& reference, double volume) {
  if (auto* p = sound_.load()) return p->Play(reference, volume);
  return {};
}

// --- repository and deployment ---

Status App::RefreshRepository() { return repository_->Refresh(); }

std::vector<soundpack::RepositoryEntry> App::GetRepositoryEntries() { return repository_->Entries(); }

bool App::IsRepoLoading() { return repository_->IsLoading(); }

Status App::InstallRepoPack(const std::string& id) {
  auto entries = repository_->Entries();
  auto entry = find_id(entries, id);
  if (entry == entries.end()) return failf(ErrorKind::NotFound, "repository entry not found: {}", id);
  auto pack = ZT_TRY(repository_->Install(*entry));
  ZT_TRY(config_.UpdateConfig([&](config::AppConfig& c) { c.soundPacks.push_back(pack); }));
  emitConfigChanged();
  return {};
}

Status App::Deploy(const deploy::DeployTarget& target) {
  auto c = config_.Config();
  deploy::DeployTarget t = target;
  if (t.port == 0) t.port = c.port;
  if (t.authToken.empty()) t.authToken = c.authToken;
  spawn([this, t = std::move(t)]() mutable {
    auto progress = [this](const std::string& line) {
      emit(kDeployProgress, json::Ordered::array({deploy::ToJSON(deploy::DeployProgress::Step(line))}));
    };
    auto st = [&]() -> Status {
      if (t.authToken.empty()) {
        DeployToken made = ZT_TRY(EnsureDeployToken(config_));
        if (made.created) emitConfigChanged();
        t.authToken = made.token;
      }
      return deployer_->Deploy(t, progress);
    }();
    auto last = st ? deploy::DeployProgress::Succeeded() : deploy::DeployProgress::Failed(st.error());
    emit(kDeployProgress, json::Ordered::array({deploy::ToJSON(last)}));
  });
  return {};
}

Result<std::vector<std::string>> App::ListContainers(const std::string& host) { return deployer_->ListContainers(host); }

std::vector<std::string> App::ListUsers(const std::string& host, const std::string& container) {
  return deployer_->ListUsers(host, container);
}

Result<std::vector<std::string>> App::ListWSLDistros() { return deploy::ListWSLDistros(); }

std::vector<std::string> App::ListWSLUsers(const std::string& distro) { return deploy::ListWSLUsers(distro); }

Status App::OpenWSLGuide() { return deploy::OpenWSLGuide(); }

void App::addWhitelistIPs(const std::vector<std::string>& ips) {
  auto st = config_.UpdateConfig([&](config::AppConfig& c) {
    for (const auto& ip : ips)
      if (std::find(c.whitelistIPs.begin(), c.whitelistIPs.end(), ip) == c.whitelistIPs.end())
        c.whitelistIPs.push_back(ip);
  });
  if (!st) log::logf("Whitelist update: {}", st.error().message());
  emitConfigChanged();
}

}  // namespace zt::app
