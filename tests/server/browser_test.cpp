// A real browser: headless chromium loads a page from another loopback port whose script tries
// to send an event and to read a file through the server. Neither may work.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "http_client.h"
#include "server_fixture.h"

namespace zt::testing {
namespace {

using namespace std::chrono_literals;

// Serves one page at "/" and keeps the body of the first POST /report.
class PageServer {
 public:
  // The zeroed sin_port asks the kernel for a free port, which getsockname reads back. On any
  // failure port_ stays 0 and no thread starts; callers check for that through port().
  explicit PageServer(std::string page) : page_(std::move(page)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // So that another server may take the port while connections it closed are winding down.
    int one = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // Started last, so every field the thread reads is already set.
    thread_ = std::thread([this] { serve(); });
  }
  // serve's poll wakes every 100 ms to see stop_, so join waits about that long, or up to answer's
  // 5 s deadline if a connection is in progress.
  ~PageServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  bool page_served() const { return served_; }
  // The predicate also covers a report that arrived before this call, and spurious wakeups.
  // Returns nullopt if `limit` passes first.
  std::optional<std::string> wait_report(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return report_.has_value(); })) return std::nullopt;
    return report_;
  }

 private:
  // One connection at a time: each is read, answered and closed before the next accept.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }
  // Reads until the header and its Content-Length bytes have arrived, the peer closes, or 5 s
  // pass. want stays npos until the blank line is seen. Example: a header whose blank line starts
  // at index 100, with "content-length: 20", gives want = 104 + 20 = 124.
  void answer(int c) {
    std::string in;
    char buf[4096];
    size_t want = std::string::npos;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (want == std::string::npos) {
        want = end + 4;
        std::string head = in.substr(0, end);
        // Lowercases a copy of the header so the field name matches in any case. stoul skips the
        // space after the colon.
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Without Content-Length, want stays at the header's end, meaning an empty body.
        if (auto at = head.find("content-length:"); at != std::string::npos) want += std::stoul(head.substr(at + 15));
      }
      if (in.size() >= want) break;
    }
    std::string reply;
    // Only the root path gets the page; any other GET gets 404.
    if (in.starts_with("GET / ")) {
      reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page_.size()) +
              "\r\nConnection: close\r\n\r\n" + page_;
      served_ = true;
    } else if (in.starts_with("POST /report ") && want != std::string::npos && in.size() >= want) {
      {
        std::lock_guard lk(mu_);
        if (!report_) report_ = in.substr(in.find("\r\n\r\n") + 4);
      }
      // Notifies after the lock is released, so the waiter can take it at once.
      cv_.notify_all();
      reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    } else {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::string page_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // The two atomic flags are shared between the test thread and serve. report_ is guarded by mu_.
  std::atomic<bool> stop_{false};
  std::atomic<bool> served_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> report_;
};

// Headless chromium on one address, in its own process group, ended with all its children.
class Chromium {
 public:
  // argv is built before fork, so the child only redirects its output and execs. The pointers into
  // args stay valid in the child's copy of memory. --user-data-dir keeps the profile in the
  // caller's scratch folder.
  Chromium(const std::string& url, const std::string& profile, const std::string& log,
           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // setpgid is called in both the child and the parent. Whichever runs first, the group exists
    // before the destructor signals -pid_.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Chromium's output goes to the log so that read_report can show it. If the open fails,
      // output goes to the inherited stdout. If exec fails, _exit(127) means the page never
      // reports.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execvp("chromium", argv.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  // Signalling -pid_ kills the whole group, so chromium's helper processes die with it. waitpid
  // then reaps the main process.
  ~Chromium() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Walks PATH one colon-separated entry at a time. The loop bound start <= size lets the last
// entry, which has no colon after it, be tested.
bool on_path(const std::string& program) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (::access((path.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The page's report as a JSON object; a failure shows what chromium printed.
::testing::AssertionResult read_report(PageServer& pages, const std::string& chromium_log, std::string& text,
                                       json::Value& got) {
  // 90 s leaves room for chromium to start, load the page and run every attempt.
  auto report = pages.wait_report(90s);
  if (!report)
    return ::testing::AssertionFailure() << "the page never reported; chromium's output:\n"
                                         << fs::read_file(chromium_log).value_or("");
  text = *report;
  auto v = json::parse(text);
  // Unparseable or non-object text fails with the raw report shown.
  if (!v || !v->is_object()) return ::testing::AssertionFailure() << "the report is not a JSON object: " << text;
  got = std::move(*v);
  return ::testing::AssertionSuccess();
}

class BrowserPage : public ServerFixture {
 protected:
  // A token is set, and the curl request below carries it, so /file can serve the file at all. The
  // page never sends the token.
  void Configure(config::AppConfig& c) override { c.authToken = "s3cret"; }
};

TEST_F(BrowserPage, CannotSendEventsNorReadFiles) {
  ASSERT_TRUE(on_path("chromium")) << "chromium is missing: scripts/bootstrap --test installs it";
  const std::string secret = "TOP-SECRET-7d1f";
  ASSERT_TRUE(fs::make_dirs(home_.file("Documents"), 0755));
  ASSERT_TRUE(fs::write_file(home_.file("Documents/notes.md"), secret, 0644));
  // Served as long as no browser asks: the same file for curl.
  ASSERT_EQ(http_request(port_, make_request("GET", "/file?path=~/Documents/notes.md", "ZENTRILL_TOKEN: s3cret\r\n"))->body,
            secret);

  // The server's origin differs from the page's by port, so every fetch to it is cross-origin.
  const std::string base = fmt::format("http://127.0.0.1:{}", port_);
  const std::string page = R"(<!doctype html><html><head><title>page</title></head><body><script>
const base = ")" + base + R"(";
const file = base + "/file?path=" + encodeURIComponent("~/Documents/notes.md");
const event = JSON.stringify({event_name: "stop", project: "web"});
async function attempt(url, init) {
  try {
    const r = await fetch(url, init);
    let body = "";
    try { body = await r.text(); } catch (e) { body = "unreadable"; }
    return {type: r.type, status: r.status, body: body};
  } catch (e) {
    return {error: String(e)};
  }
}
(async () => {
  const got = {};
  got.notify_no_cors = await attempt(base + "/notify", {method: "POST", mode: "no-cors", body: event});
  got.notify_cors = await attempt(base + "/notify", {method: "POST", mode: "cors", body: event});
  got.notify_cors_json = await attempt(base + "/notify",
      {method: "POST", mode: "cors", body: event, headers: {"Content-Type": "application/json"}});
  got.file_no_cors = await attempt(file, {mode: "no-cors"});
  got.file_cors = await attempt(file, {mode: "cors"});
  await fetch("/report", {method: "POST", body: JSON.stringify(got)});
})();
</script></body></html>)";
  PageServer pages(page);
  ASSERT_NE(pages.port(), 0);

  TempDir profile;
  // The log goes in the profile folder, which is removed with the TempDir.
  Chromium browser(fmt::format("http://127.0.0.1:{}/", pages.port()), profile.path(), profile.file("chromium.log"));
  std::string report;
  json::Value got;
  ASSERT_TRUE(read_report(pages, profile.file("chromium.log"), report, got));
  SCOPED_TRACE(report);

  // The no-cors attempts did reach the server (an opaque answer, not a network error)...
  for (const char* name : {"notify_no_cors", "file_no_cors"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.contains(name));
    EXPECT_EQ(got[name].value("type", ""), "opaque");
  }
  // ...yet no event was taken and nothing of the file came back.
  EXPECT_TRUE(Notified().empty());
  // Searches the whole raw report, so the secret would be found in any field.
  EXPECT_EQ(report.find(secret), std::string::npos);
  // For these modes fetch threw, which attempt records under "error".
  for (const char* name : {"notify_cors", "notify_cors_json", "file_cors"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.contains(name));
    EXPECT_TRUE(got[name].contains("error"));
  }
}

// DNS rebinding: a page loaded from rebind.test, whose name then leads to this server on the same
// port. Its requests are same-origin, so a GET carries neither Origin nor (the site is not a
// trustworthy origin) any Sec-Fetch-* header; only its Host tells it apart. Chromium resolves the
// name to 127.0.0.1 throughout; the page's own server gives way to ours on its port instead.
TEST_F(BrowserPage, ARebindingPageIsRefusedByItsHostName) {
  // Flow: stop our server, serve the page on a free port, wait until chromium has loaded it, close
  // the page server, then start ours on that same port.
  ASSERT_TRUE(on_path("chromium")) << "chromium is missing: scripts/bootstrap --test installs it";
  ASSERT_TRUE(fs::make_dirs(home_.file("Documents"), 0755));
  ASSERT_TRUE(fs::write_file(home_.file("Documents/notes.md"), "TOP-SECRET-rebind", 0644));
  // Stopped first, so the page server can be the one listening while chromium loads the page.
  ASSERT_TRUE(server_->stop());

  // A second server only takes the report. Its empty page is never asked for, and it accepts the
  // page's cross-origin no-cors POST because it checks only the method and path.
  PageServer reports("");
  const std::string page = R"(<!doctype html><html><body><script>
const report = "http://127.0.0.1:)" + std::to_string(reports.port()) + R"(/report";
async function attempt(path, init) {
  try {
    const r = await fetch(path, init);
    return {status: r.status, type: r.headers.get("content-type") || "", body: await r.text()};
  } catch (e) {
    return {error: String(e)};
  }
}
(async () => {
  // Until the program answers on this origin's port (its answers are all JSON).
  for (let i = 0; i < 600; i++) {
    const h = await attempt("/health");
    if (h.type.startsWith("application/json")) break;
    await new Promise((ok) => setTimeout(ok, 100));
  }
  const got = {};
  got.health = await attempt("/health");
  got.file = await attempt("/file?path=" + encodeURIComponent("~/Documents/notes.md"));
  got.notify = await attempt("/notify", {method: "POST", body: JSON.stringify({event_name: "stop"})});
  await fetch(report, {method: "POST", mode: "no-cors", body: JSON.stringify(got)});
})();
</script></body></html>)";
  // Held in a unique_ptr so that reset() below can close its socket and free the port before our
  // server binds it.
  auto pages = std::make_unique<PageServer>(page);
  const uint16_t port = pages->port();
  ASSERT_NE(port, 0);
  TempDir profile;
  Chromium browser(fmt::format("http://rebind.test:{}/", port), profile.path(), profile.file("chromium.log"),
                   {"--host-resolver-rules=MAP rebind.test 127.0.0.1"});
  // Waits up to 90 s (900 steps of 100 ms) for chromium to fetch the page.
  for (int i = 0; i < 900 && !pages->page_served(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(pages->page_served()) << fs::read_file(profile.file("chromium.log")).value_or("");
  pages.reset();
  // The override makes the restarted server use the page's port, as the last check of this test
  // confirms.
  store_->set_port_override(port);
  auto started = server_->start();
  ASSERT_TRUE(started) << started.error().message();

  std::string report;
  json::Value got;
  ASSERT_TRUE(read_report(reports, profile.file("chromium.log"), report, got));
  SCOPED_TRACE(report);
  for (const char* name : {"health", "file", "notify"}) {
    SCOPED_TRACE(name);
    // value() gives 0 when "status" is absent, for example when the attempt threw.
    EXPECT_EQ(got[name].value("status", 0), 403);
  }
  EXPECT_EQ(report.find("TOP-SECRET"), std::string::npos);
  EXPECT_TRUE(Notified().empty());
  // The same requests by address are served: the program was listening all along.
  EXPECT_EQ(http_request(port, make_request("GET", "/health"))->status, 200);
}

}  // namespace
}  // namespace zt::testing
