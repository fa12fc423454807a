#include "soundpack/repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "common/fs.h"
#include "common/run.h"
#include "soundpack/http_server.h"
#include "soundpack/raw_zip.h"
#include "support/temp_dir.h"

namespace zt::soundpack {
namespace {

using zt::testing::Answer;
using zt::testing::HttpServer;
using zt::testing::ScopedEnv;
using zt::testing::TempDir;

TEST(ResolveURL, MakesPackAddressesAbsoluteAgainstTheIndexFolder) {
  struct Case {
    std::string index, pack, want;
  };
  const Case cases[] = {
      {"https://h.example/packs/index.json", "a.zip", "https://h.example/packs/a.zip"},
      {"https://h.example/packs/index.json", "sub/b.zip", "https://h.example/packs/sub/b.zip"},
      {"https://h.example/packs/index.json", "/c.zip", "https://h.example/c.zip"},
      {"https://h.example/packs/index.json", "http://other.example/d.zip", "http://other.example/d.zip"},
      {"https://h.example/index.json", "a.zip", "https://h.example/a.zip"},
      {"https://h.example", "a.zip", "https://h.example/a.zip"},
      {"https://h.example:8443/x/y/index.json", "../z/a.zip", "https://h.example:8443/x/z/a.zip"},
      {"https://h.example/x/index.json", "../../../a.zip", "https://h.example/a.zip"},
      {"https://h.example/x/./y/../index.json", "a.zip", "https://h.example/x/a.zip"},
      {"https://h.example/packs/index.json", "//cdn.example/p/a.zip", "https://cdn.example/p/a.zip"},
      {"https://h.example/packs/index.json", "a.zip?v=2#top", "https://h.example/packs/a.zip?v=2#top"},
      {"https://h.example/packs/index.json?ref=main", "?v=3", "https://h.example/packs/?v=3"},
      {"https://h.example/packs/index.json?ref=main", "", "https://h.example/packs/?ref=main"},
      {"https://h.example/packs/index.json", "./g;x/./h", "https://h.example/packs/g;x/h"},
      {"https://h.example/packs/index.json", "a b.zip", "https://h.example/packs/a%20b.zip"},
      // Left alone: a reference or an index address that does not parse.
      {"https://h.example/packs/index.json", "bad%zz.zip", "bad%zz.zip"},
      {"https://h.example/packs/index.json", "a:b/c.zip", "a:b/c.zip"},
      {"https://h.example/packs/index.json", "1x:y.zip", "1x:y.zip"},
      {"https://h.example:port/index.json", "a.zip", "a.zip"},
      {"https://h.example/%zz/index.json", "a.zip", "a.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_url(c.index, c.pack), c.want) << c.index << " + " << c.pack;
}

TEST(RepositoryEntryJSON, KeysInOrderAndOptionalOnesLeftOut) {
  RepositoryEntry full{"Community/rain", "Community", "Rain", "drops", "Ann", "1.0", 2048, "http://h/rain.zip", "rain"};
  EXPECT_EQ(json::write(to_json(full)),
            R"({"id":"Community/rain","repoName":"Community","name":"Rain","description":"drops","author":"Ann",)"
            R"("version":"1.0","size":2048,"url":"http://h/rain.zip","packId":"rain"})");
  RepositoryEntry bare{"R/x", "R", "X", {}, {}, {}, {}, "http://h/x.zip", "x"};
  EXPECT_EQ(json::write(to_json(bare)), R"({"id":"R/x","repoName":"R","name":"X","url":"http://h/x.zip","packId":"x"})");
  auto back = read_repository_entry(*json::parse(json::write(to_json(full))));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::write(to_json(*back)), json::write(to_json(full)));
}

std::string pack_zip(const std::string& name) {
  return zt::testing::rawZip(
      {{"sounds/a.wav", "sound bytes of " + name},
       {"sound_pack_config.json",
        R"({"name":")" + name + R"(","mappings":[{"event":"stop","sounds":["sounds/a.wav"],"enabled":true,"volume":1}]})"}});
}

const char* k_three_packs = R"({
  "name": "Community", "homepage": "ignored",
  "packs": [
    {"id": "rain", "name": "Rain", "description": "drops", "author": "Ann", "version": "1.2", "size": 1234, "url": "rain.zip", "extra": [1]},
    {"id": "wind", "name": "Wind", "url": "sub/wind.zip"},
    {"ID": "fire", "NAME": "Fire", "URL": "/fire.zip", "size": null}
  ]})";

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = config::ConfigManager::new_config_manager(tmp_.file("config/config.json"));
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(*m);
    repo_ = std::make_unique<Repository>(*manager_, tmp_.file("config"));
  }
  void set_ur_ls(std::vector<std::string> urls) {
    ASSERT_TRUE(manager_->UpdateConfig([&](config::AppConfig& c) { c.repositoryURLs = urls; }));
  }
  // Downloads left in the temporary folder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(tmpdir_.path().c_str())) {
      while (auto* e = ::readdir(d))
        if (std::string(e->d_name).starts_with("zentrill-repo-")) out.push_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }

  TempDir tmp_;
  TempDir tmpdir_;
  ScopedEnv tmp_env_{"TMPDIR", tmpdir_.path().c_str()};
  // Tests talk to loopback only, never through a proxy of the machine.
  ScopedEnv p1_{"http_proxy", nullptr}, p2_{"https_proxy", nullptr}, p3_{"all_proxy", nullptr},
      p4_{"HTTPS_PROXY", nullptr}, p5_{"ALL_PROXY", nullptr};
  HttpServer server_;
  std::unique_ptr<config::ConfigManager> manager_;
  std::unique_ptr<Repository> repo_;
};

TEST_F(RepositoryTest, GathersEntriesAndForgetsAFailingRepositoryWhenAnotherAnswers) {
  server_.Set("/packs/index.json", {200, k_three_packs});
  set_ur_ls({server_.url("/missing/index.json"), server_.url("/packs/index.json")});
  EXPECT_TRUE(repo_->refresh());
  EXPECT_EQ(repo_->last_error(), "");
  auto es = repo_->entries();
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(json::write(to_json(es[0])),
            R"({"id":"Community/rain","repoName":"Community","name":"Rain","description":"drops","author":"Ann",)"
            R"("version":"1.2","size":1234,"url":")" + server_.url("/packs/rain.zip") + R"(","packId":"rain"})");
  EXPECT_EQ(es[1].url, server_.url("/packs/sub/wind.zip"));
  EXPECT_EQ(es[2].id, "Community/fire");
  EXPECT_EQ(es[2].url, server_.url("/fire.zip"));
  EXPECT_FALSE(es[2].size);
  EXPECT_EQ(server_.RequestLines(), (std::vector<std::string>{"GET /missing/index.json HTTP/1.1", "GET /packs/index.json HTTP/1.1"}));
}

TEST_F(RepositoryTest, LastErrorNamesTheFirstFailureWhenNothingWasFound) {
  server_.Set("/500.json", {500, "boom"});
  server_.Set("/frac.json", {200, R"({"name":"R","packs":[{"id":"a","name":"A","url":"a.zip","size":1.5}]})"});
  server_.Set("/array.json", {200, "[]"});
  server_.Set("/moved.json", {301, "", {"Location: /500.json"}});
  server_.Set("/cut.json", {200, R"({"name":"R","packs":[)", {}, 100});
  std::string host = fmt::format("127.0.0.1:{}", server_.port());
  struct Case {
    std::vector<std::string> urls;
    std::string want;  // ends with "…": only its start is fixed
    size_t requests;
  };
  const Case cases[] = {
      {{server_.url("/500.json")}, host + ": HTTP 500", 1},
      {{server_.url("/moved.json")}, host + ": HTTP 500", 2},
      {{server_.url("/frac.json")}, host + ": parse JSON: json: cannot unmarshal number 1.5 into field RepositoryPack.size of type int64", 1},
      {{server_.url("/array.json")}, host + ": parse JSON: …", 1},
      {{server_.url("/cut.json")}, host + ": read body: …", 1},
      {{fmt::format("127.0.0.1:{}/index.json", server_.port())}, fmt::format("invalid URL: 127.0.0.1:{}/index.json", server_.port()), 0},
      {{"ftp://127.0.0.1/index.json", server_.url("/500.json")}, "invalid URL: ftp://127.0.0.1/index.json", 1},
      {{"not a url at all"}, "invalid URL: not a url at all", 0},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    set_ur_ls(c.urls);
    EXPECT_TRUE(repo_->refresh());
    EXPECT_TRUE(repo_->entries().empty());
    std::string got = repo_->last_error();
    if (c.want.ends_with("…")) {
      std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(prefix) && got.size() > prefix.size()) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    seen += c.requests;
    EXPECT_EQ(server_.RequestLines().size(), seen) << c.want;
  }
}

TEST_F(RepositoryTest, TransportFailureNamesTheRequest) {
  int closed;
  {
    HttpServer gone;
    closed = gone.port();
  }
  std::string url = fmt::format("http://127.0.0.1:{}/index.json", closed);
  set_ur_ls({url});
  (void)repo_->refresh();  // the outcome is read back through the repository's state below
  std::string want = fmt::format("127.0.0.1:{}: GET \"{}\": ", closed, url);
  EXPECT_TRUE(repo_->last_error().starts_with(want)) << repo_->last_error();
}

TEST_F(RepositoryTest, AddressWithoutHostIsRefusedBeforeAnyRequest) {
  // Through the proxy every request would reach the test server, whatever host it named.
  ScopedEnv proxy("http_proxy", server_.url("").c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy2("NO_PROXY", nullptr);
  struct Case {
    std::string url, refresh, install;
  };
  const std::string no_host = ": GET \"http:///index.json\": no host in request URL";
  const Case cases[] = {
      {"http:///index.json", "http:///index.json" + no_host, "download" + no_host},
      {"HTTPS:///index.json", "HTTPS:///index.json: GET \"HTTPS:///index.json\": no host in request URL",
       "download: GET \"HTTPS:///index.json\": no host in request URL"},
      // Not even read as addresses.
      {"http://:8080/index.json", "invalid URL: http://:8080/index.json", "invalid download URL: http://:8080/index.json"},
      {"http://user@/index.json", "invalid URL: http://user@/index.json", "invalid download URL: http://user@/index.json"},
      {"http://", "invalid URL: http://", "invalid download URL: http://"},
  };
  for (const auto& c : cases) {
    set_ur_ls({c.url});
    (void)repo_->refresh();  // the outcome is read back through the repository's state below
    EXPECT_EQ(repo_->last_error(), c.refresh);
    RepositoryEntry e{"R/x", "R", "X", {}, {}, {}, {}, c.url, "x"};
    auto got = repo_->install(e);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message(), c.install);
  }
  EXPECT_TRUE(server_.RequestLines().empty());
}

TEST_F(RepositoryTest, ErrorNamesHostAndPortAsWritten) {
  int closed;
  {
    HttpServer gone;
    closed = gone.port();
  }
  for (std::string host_port : {fmt::format("127.1:{}", closed), fmt::format("0x7f.0.0.1:{}", closed),
                               fmt::format("127.0.0.1:0{}", closed)}) {
    std::string url = "http://someone@" + host_port + "/index.json";
    set_ur_ls({url});
    (void)repo_->refresh();  // the outcome is read back through the repository's state below
    EXPECT_TRUE(repo_->last_error().starts_with(host_port + ": GET \"" + url + "\": ")) << repo_->last_error();
  }
}

TEST_F(RepositoryTest, APasswordInTheAddressNeverReachesAnError) {
  int closed;
  {
    HttpServer gone;
    closed = gone.port();
  }
  struct Case {
    std::string url, shown;
  };
  const std::string hp = fmt::format("127.0.0.1:{}", closed);
  for (const Case& c : std::vector<Case>{
           {"http://someone:hunter2@" + hp + "/index.json", "http://someone:xxxxx@" + hp + "/index.json"},
           {"http://:hunter2@" + hp + "/index.json", "http://:xxxxx@" + hp + "/index.json"},
           {"ftp://someone:hunter2@" + hp + "/index.json", "invalid URL: ftp://someone:xxxxx@" + hp + "/index.json"},
           // Addresses the client cannot read at all: a port that is no number, no host.
           {"http://someone:hunter2@127.0.0.1:port/index.json", "invalid URL: http://someone:xxxxx@127.0.0.1:port/index.json"},
           {"http://someone:hunter2@/index.json", "invalid URL: http://someone:xxxxx@/index.json"},
       }) {
    set_ur_ls({c.url});
    (void)repo_->refresh();  // the outcome is read back through the repository's state below
    EXPECT_EQ(repo_->last_error().find("hunter2"), std::string::npos) << repo_->last_error();
    EXPECT_NE(repo_->last_error().find(c.shown), std::string::npos) << repo_->last_error();
  }
}

TEST_F(RepositoryTest, EmptyListClearsEntriesAndError) {
  server_.Set("/index.json", {200, k_three_packs});
  set_ur_ls({server_.url("/index.json")});
  (void)repo_->refresh();  // the outcome is read back through the repository's state below
  ASSERT_EQ(repo_->entries().size(), 3u);
  set_ur_ls({});
  (void)repo_->refresh();  // the outcome is read back through the repository's state below
  EXPECT_TRUE(repo_->entries().empty());
  EXPECT_EQ(repo_->last_error(), "");
}

TEST_F(RepositoryTest, FollowsRedirectsButNotForever) {
  server_.Set("/old/index.json", {302, "", {"Location: /packs/index.json"}});
  server_.Set("/packs/index.json", {200, k_three_packs});
  server_.Set("/loop", {302, "", {"Location: /loop"}});
  set_ur_ls({server_.url("/old/index.json")});
  (void)repo_->refresh();  // the outcome is read back through the repository's state below
  auto es = repo_->entries();
  ASSERT_EQ(es.size(), 3u);
  // Pack addresses are relative to the configured address, not to where it was redirected.
  EXPECT_EQ(es[0].url, server_.url("/old/rain.zip"));

  size_t before = server_.RequestLines().size();
  set_ur_ls({server_.url("/loop")});
  (void)repo_->refresh();  // the outcome is read back through the repository's state below
  EXPECT_TRUE(repo_->last_error().starts_with(fmt::format("127.0.0.1:{}: GET ", server_.port()))) << repo_->last_error();
  EXPECT_EQ(server_.RequestLines().size() - before, 11u);  // the request and ten redirects
  EXPECT_NE(repo_->last_error().find("redirects"), std::string::npos) << repo_->last_error();
}

TEST_F(RepositoryTest, UsesTheProxyFromTheEnvironment) {
  // The host is never looked up: the request goes to the proxy on loopback.
  server_.Set("http://packs.zentrill.test/index.json", {200, k_three_packs});
  ScopedEnv proxy("http_proxy", server_.url("").c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy2("NO_PROXY", nullptr);
  set_ur_ls({"http://packs.zentrill.test/index.json"});
  (void)repo_->refresh();  // the outcome is read back through the repository's state below
  EXPECT_EQ(repo_->last_error(), "");
  ASSERT_EQ(repo_->entries().size(), 3u);
  EXPECT_EQ(repo_->entries()[0].url, "http://packs.zentrill.test/rain.zip");
  EXPECT_EQ(server_.RequestLines(), std::vector<std::string>{"GET http://packs.zentrill.test/index.json HTTP/1.1"});
}

TEST_F(RepositoryTest, InstallsAnEntryAsANewPackEachTime) {
  server_.Set("/index.json", {200, k_three_packs});
  server_.Set("/rain.zip", {200, pack_zip("Rain")});
  set_ur_ls({server_.url("/index.json")});
  (void)repo_->refresh();  // the outcome is read back through the repository's state below
  auto es = repo_->entries();
  ASSERT_FALSE(es.empty());
  const RepositoryEntry& rain = es[0];
  ASSERT_EQ(rain.id, "Community/rain");
  ASSERT_EQ(rain.packId, "rain");
  EXPECT_FALSE(repo_->is_installed("rain"));

  auto a = repo_->install(rain);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->repositoryPackId, "rain");
  EXPECT_EQ(a->name, "Rain");
  std::string dir = tmp_.file("config/sound-packs/Rain");
  EXPECT_EQ(a->mappings[1].sounds, std::vector<std::string>{dir + "/sounds/a.wav"});
  EXPECT_EQ(*fs::read_file(dir + "/sounds/a.wav"), "sound bytes of Rain");
  // Installing hands the pack back; the configuration changes only when the caller adds it.
  EXPECT_FALSE(repo_->is_installed("rain"));
  ASSERT_TRUE(manager_->UpdateConfig([&](config::AppConfig& c) { c.soundPacks.push_back(*a); }));
  EXPECT_TRUE(repo_->is_installed("rain"));
  EXPECT_FALSE(repo_->is_installed("wind"));

  auto b = repo_->install(rain);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(b->repositoryPackId, "rain");
  EXPECT_EQ(b->mappings[1].sounds, std::vector<std::string>{tmp_.file("config/sound-packs/Rain 2") + "/sounds/a.wav"});
  EXPECT_EQ(repo_->entries().size(), 3u);  // installing leaves the list alone
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RepositoryTest, FailedInstallsSayWhyAndLeaveNoDownload) {
  server_.Set("/403.zip", {403, "forbidden"});
  server_.Set("/junk.zip", {200, "this is not an archive"});
  server_.Set("/empty.zip", {200, ""});
  server_.Set("/noconfig.zip", {200, zt::testing::rawZip({{"sounds/a.wav", "a"}})});
  server_.Set("/moved.zip", {302, "", {"Location: /403.zip"}});
  server_.Set("/cut.zip", {200, pack_zip("Cut"), {}, 100});
  server_.Set("/tofile.zip", {302, "", {"Location: file:///etc/hostname"}});
  struct Case {
    std::string url;
    std::string want;  // ends with "…": only its start is fixed
  };
  const Case cases[] = {
      {server_.url("/403.zip"), "download failed: HTTP 403"},
      {server_.url("/moved.zip"), "download failed: HTTP 403"},
      {server_.url("/junk.zip"), "import: open zip: …"},
      {server_.url("/empty.zip"), "import: open zip: …"},
      {server_.url("/cut.zip"), "save download: …"},
      {server_.url("/noconfig.zip"), "import: missing sound_pack_config.json in zip"},
      {"ftp://127.0.0.1/a.zip", "invalid download URL: ftp://127.0.0.1/a.zip"},
      {"rain.zip", "invalid download URL: rain.zip"},
      {"http://127.0.0.1:1/a.zip", "download: GET \"http://127.0.0.1:1/a.zip\": …"},
      // Redirects lead only to http and https.
      {server_.url("/tofile.zip"), "download: GET \"" + server_.url("/tofile.zip") + "\": …"},
  };
  for (const auto& c : cases) {
    RepositoryEntry e{"R/x", "R", "X", {}, {}, {}, {}, c.url, "x"};
    auto got = repo_->install(e);
    ASSERT_FALSE(got) << c.url;
    std::string msg = got.error().message();
    if (c.want.ends_with("…")) {
      std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(msg.starts_with(prefix) && msg.size() > prefix.size()) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    EXPECT_TRUE(leftovers().empty()) << c.url;
  }
  EXPECT_FALSE(fs::exists(tmp_.file("config/sound-packs/X")));
}

TEST_F(RepositoryTest, UnwritableTemporaryFolderIsReported) {
  server_.Set("/rain.zip", {200, pack_zip("Rain")});
  ScopedEnv tmp("TMPDIR", tmp_.file("no/such/dir").c_str());
  RepositoryEntry e{"R/rain", "R", "Rain", {}, {}, {}, {}, server_.url("/rain.zip"), "rain"};
  auto got = repo_->install(e);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("create temp file: ")) << got.error().message();
}

TEST_F(RepositoryTest, RejectsCertificatesTheSystemDoesNotTrust) {
  // A TLS server on loopback with a certificate of its own making.
  std::string key = tmp_.file("key.pem"), cert = tmp_.file("cert.pem");
  auto made = run_cmd({.program = "openssl",
                       .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                                "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}});
  ASSERT_TRUE(made) << made.error().message();
  std::string script =
      "import http.server, ssl, sys\n"
      "s = http.server.HTTPServer(('127.0.0.1', 0), http.server.SimpleHTTPRequestHandler)\n"
      "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])\n"
      "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
      "print(s.server_address[1], flush=True)\n"
      "s.handle_request()\n";
  // The server answers one request and exits; its port comes on its first output line.
  std::string port_file = tmp_.file("port");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(port_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::chdir(tmp_.path().c_str());
    ::execlp("python3", "python3", "-c", script.c_str(), cert.c_str(), key.c_str(), nullptr);
    ::_exit(127);
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  std::string port;
  for (int i = 0; i < 200 && port.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port = fs::read_file(port_file).value_or("");
  }
  ASSERT_NE(port.find('\n'), std::string::npos);
  port.pop_back();
  set_ur_ls({"https://127.0.0.1:" + port + "/index.json"});
  (void)repo_->refresh();  // the outcome is read back through the repository's state below
  EXPECT_TRUE(repo_->last_error().starts_with("127.0.0.1:" + port + ": GET ")) << repo_->last_error();
  EXPECT_NE(repo_->last_error().find("certificate"), std::string::npos) << repo_->last_error();
}

TEST_F(RepositoryTest, GivesUpATLSHandshakeThatDoesNotProceed) {
  // The kernel completes the TCP connection; nothing ever answers the TLS greeting.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = fmt::format("https://127.0.0.1:{}/index.json", ntohs(a.sin_port));
  set_ur_ls({url});
  (void)repo_->refresh();  // the outcome is read back through the repository's state below
  ::close(fd);
  EXPECT_EQ(repo_->last_error(), fmt::format("127.0.0.1:{}: GET \"{}\": TLS handshake timeout", ntohs(a.sin_port), url));
}

TEST_F(RepositoryTest, RefreshReplacesTheListOnlyAtItsEnd) {
  server_.Set("/index.json", {200, k_three_packs});
  set_ur_ls({server_.url("/index.json")});
  (void)repo_->refresh();  // the outcome is read back through the repository's state below
  ASSERT_EQ(repo_->entries().size(), 3u);
  server_.Set("/index.json", {404, ""});
  server_.Hold("/index.json");
  auto running = std::async(std::launch::async, [&] { return repo_->refresh(); });
  ASSERT_TRUE(server_.WaitRequests(2));
  EXPECT_EQ(repo_->entries().size(), 3u);
  server_.Release();
  (void)running.get();  // only waits for the refresh; its outcome is not the point here
  EXPECT_TRUE(repo_->entries().empty());
  EXPECT_EQ(repo_->last_error(), fmt::format("127.0.0.1:{}: HTTP 404", server_.port()));
}

class RepositoryConcurrent : public RepositoryTest {};

// A refresh asked for while another runs (the browser's address list closed during a slow load)
// waits for it, and answers for the addresses as they are when it was asked for: it loads again
// only when they changed meanwhile.
TEST_F(RepositoryConcurrent, RefreshDuringAnotherWaitsAndAnswersForTheCurrentAddresses) {
  const std::string other = R"({"name":"Other","packs":[{"id":"fire","name":"Fire","url":"fire.zip"}]})";
  struct Case {
    const char* name;
    bool add;         // an address added while the first load runs
    size_t entries;   // entries after both
    size_t requests;  // index requests made
  };
  const Case cases[] = {{"addresses unchanged", false, 3, 1}, {"an address added", true, 4, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.Set("/index.json", {200, k_three_packs});
    server.Set("/other.json", {200, other});
    server.Hold("/index.json");
    set_ur_ls({server.url("/index.json")});
    EXPECT_FALSE(repo_->is_loading());
    auto first = std::async(std::launch::async, [&] { return repo_->refresh(); });
    ASSERT_TRUE(server.WaitRequests(1));
    EXPECT_TRUE(repo_->is_loading());
    if (c.add) set_ur_ls({server.url("/index.json"), server.url("/other.json")});
    auto second = std::async(std::launch::async, [&] { return repo_->refresh(); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
        << "answered before the load it depends on ended";
    // Readers are served while the loads run.
    std::thread reader([&] {
      for (int i = 0; i < 100; ++i) (void)repo_->entries(), (void)repo_->last_error();
    });
    server.Release();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    reader.join();
    EXPECT_FALSE(repo_->is_loading());
    EXPECT_EQ(repo_->entries().size(), c.entries);
    EXPECT_EQ(server.RequestLines().size(), c.requests);
  }
}

}  // namespace
}  // namespace zt::soundpack
