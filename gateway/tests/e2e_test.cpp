// The real gateway program against the demo authentication service and two demo
// backends, all on loopback. The program listens on port 0; its port is read from
// /proc, and its log lines are read as they come.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo/authsvc/authsvc.h"
#include "demo/backend/backend.h"
#include "gateway/tests/test_client.h"

// Read in the GatewayProcess constructor to hand the test's own environment on to the program.
extern char** environ;

namespace {

using gateway_test::Client;
using gateway_test::Get;
using gateway_test::Reply;
using gateway_test::UnusedPort;
using nlohmann::json;

// One limit shared by polling in Eventually and by waiting for log lines in WaitLine.
constexpr auto kPatience = std::chrono::seconds(30);

// Sockets of a process, by inode.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char target[128];
    // Each entry is a symlink, and a socket's target reads "socket:[<inode>]". One byte is held
    // back for the terminating zero written next.
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    std::string_view t(target);
    // Keeps what lies between "socket:[" (8 characters) and the closing bracket, so
    // "socket:[12345]" gives "12345", the form the inode column of /proc/net/tcp uses.
    if (t.starts_with("socket:[")) out.insert(std::string(t.substr(8, t.size() - 9)));
  }
  closedir(d);
  return out;
}

// One row of /proc/net/tcp or tcp6, with its hexadecimal fields already converted.
struct TcpRow {
  unsigned local_port = 0, remote_port = 0, state = 0;
  unsigned long rx_queue = 0;
  std::string inode;
};

std::vector<TcpRow> TcpRows() {
  std::vector<TcpRow> rows;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      // The columns are separated by whitespace. local and remote are "address:port" in hex, st is
      // the state, queues is "tx:rx", and the tenth column is the inode.
      f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      TcpRow r;
      // Addresses are plain hex in both files, so the only colon comes before the port. For
      // example, "0100007F:1F90" gives port 8080.
      r.local_port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
      r.remote_port = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
      r.state = std::stoul(st, nullptr, 16);
      // The part after the colon is the receive queue: bytes that arrived but that the owning
      // process has not read yet.
      r.rx_queue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      r.inode = inode;
      rows.push_back(r);
    }
  }
  return rows;
}

// Polls `cond` until it holds, yielding between tries; false after kPatience.
template <class F>
bool Eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    // Yields rather than sleeps, so the check runs as often as the scheduler allows.
    std::this_thread::yield();
  }
  return false;
}

// The gateway program, its standard error read line by line.
class GatewayProcess {
 public:
  GatewayProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int fds[2];
    // O_CLOEXEC keeps the pipe out of other children. The dup2 in the child gives standard error a
    // copy without the flag.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> argv_s{GATEWAY_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The test's own environment less the gateway's settings, then `env`.
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      const std::string_view kv(*e);
      const auto name = kv.substr(0, kv.find('='));
      // Drops the gateway's variables and any name that `env` sets, so each name reaches the child
      // at most once and with the test's value.
      if (name == "AUTH_SERVICE" || name == "GRAFANAS" || name == "LISTEN" || env.count(std::string(name))) continue;
      env_s.emplace_back(kv);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Standard output is discarded, and only standard error is read.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls here. The program dies with the test, and takes
      // nothing of the test's (the demo servers' listeners) with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(devnull, 1);
      dup2(fds[1], 2);
      // Closes everything above 2, including the pipe ends and /dev/null, whose copies now sit on
      // 1 and 2.
      close_range(3, ~0u, 0);
      execve(GATEWAY_BIN, argv.data(), envp.data());
      // Reached only if execve fails, and Wait then reports 127.
      _exit(127);
    }
    EXPECT_GT(pid_, 0);
    close(devnull);
    // The parent's write end is closed so that the reader sees end-of-file once the program, the
    // last writer, exits.
    close(fds[1]);
    // The reader thread owns the read end and closes it at end-of-file.
    reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
  }

  ~GatewayProcess() {
    // A running program is killed and reaped first. Without this, join would block until the
    // program ended by itself.
    if (!exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    reader_.join();
  }

  // Waits for the program to end: its exit status, or -1 when a signal ended it.
  int Wait() {
    if (!exited_) {
      int status = 0;
      // Waits once and caches the status, so later calls do not wait on a pid that has already
      // been reaped.
      waitpid(pid_, &status, 0);
      exited_ = true;
      // For example, exit(2) gives 2, and death by SIGKILL gives -1.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
  }

  void Signal(int sig) { kill(pid_, sig); }

  // The port it listens on, once it does.
  uint16_t Port() {
    uint16_t port = 0;
    EXPECT_TRUE(Eventually([&] {
      // Until it has exec'ed, the child still holds this process's listeners.
      const auto inodes = SocketInodes(pid_);
      const auto ours = SocketInodes(getpid());
      for (const auto& r : TcpRows()) {
        // 0x0A is the LISTEN state. A socket that this process also holds is skipped.
        if (r.state == 0x0A && inodes.count(r.inode) && !ours.count(r.inode)) port = static_cast<uint16_t>(r.local_port);
      }
      return port != 0;
    })) << "the gateway never listened";
    return port;
  }

  // Waits until the gateway has read everything a client on `client_port` sent it.
  void WaitRead(uint16_t port, uint16_t client_port) {
    EXPECT_TRUE(Eventually([&] {
      const auto inodes = SocketInodes(pid_);
      for (const auto& r : TcpRows()) {
        // Finds the gateway's side of the client's connection by both ports. An empty receive
        // queue means every sent byte was read. Until the row appears, polling goes on.
        if (r.local_port == port && r.remote_port == client_port && inodes.count(r.inode)) return r.rx_queue == 0;
      }
      return false;
    }));
  }

  // The first line matching `re` (waits for it), or "".
  std::string WaitLine(const std::string& re) {
    const std::regex r(re);
    std::unique_lock lock(mu_);
    std::string found;
    // Rescans all lines on each wake-up, so a line logged before the call also matches.
    const bool ok = cv_.wait_for(lock, kPatience, [&] {
      for (const auto& l : lines_) {
        if (std::regex_search(l, r)) {
          found = l;
          return true;
        }
      }
      // Stops waiting at end-of-file even without a match, so a program that has exited does not
      // cost the full kPatience.
      return eof_;
    });
    // Prints the whole log on failure, so a missed pattern can be read off directly.
    EXPECT_TRUE(ok && !found.empty()) << "no line matching " << re << "\n" << AllLocked();
    return found;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    return AllLocked();
  }

 private:
  // The caller must hold mu_.
  std::string AllLocked() {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }
  void Read(int fd) {
    std::string partial;
    char buf[4096];
    while (true) {
      const ssize_t n = read(fd, buf, sizeof buf);
      // read returns 0 once every copy of the write end is closed, that is, when the program has
      // exited.
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      std::lock_guard lock(mu_);
      // Splits off each complete line. A trailing piece without a newline stays in partial for the
      // next read.
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mu_);
    // A last line without a newline is still kept.
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = 0;
  bool exited_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// Returns the value after " key=": either a double-quoted string with backslash escapes, quotes
// included, or everything up to the next space. For example, key "err" in ` err="a b" x=1` gives
// "\"a b\"", and key "x" gives "1".
std::string FieldOf(const std::string& line, const std::string& key) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex(" " + key + "=(\"(?:[^\"\\\\]|\\\\.)*\"|[^ ]*)"))) return m[1];
  return "";
}

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a port, and target() then goes to the program as -auth.
    auto a = demo::AuthService::Start("127.0.0.1:0");
    ASSERT_TRUE(a) << a.error();
    auth_ = std::move(*a);
    for (const char* name : {"b1", "b2"}) {
      demo::BackendOptions o;
      o.name = name;
      auto b = demo::Backend::Start(o);
      ASSERT_TRUE(b) << b.error();
      backends_.push_back(std::move(*b));
    }
  }

  // Both backends as one space-separated list, the form passed as -grafanas.
  std::string Pool() {
    return "127.0.0.1:" + std::to_string(backends_[0]->port()) + " 127.0.0.1:" + std::to_string(backends_[1]->port());
  }
  // With an empty env map the gateway's variables are still stripped from the inherited
  // environment, so only the flags apply.
  std::unique_ptr<GatewayProcess> Run(const std::string& auth, const std::string& pool) {
    return std::make_unique<GatewayProcess>(
        std::vector<std::string>{"-auth", auth, "-grafanas", pool, "-listen", "127.0.0.1:0"},
        std::map<std::string, std::string>{});
  }

  std::unique_ptr<demo::AuthService> auth_;
  std::vector<std::unique_ptr<demo::Backend>> backends_;
};

TEST_F(EndToEnd, GatesAndForwards) {
  auto gw = Run(auth_->target(), Pool());
  const uint16_t port = gw->Port();
  Client c(port);

  // Refusals are bare.
  for (const auto& [req, status] : std::vector<std::pair<std::string, unsigned>>{
           {Get("/grafana/"), 403},
           {Get("/grafana/", "Cookie: tarvisol_session=nobody\r\n"), 403},
           {Get("/elsewhere", "Cookie: tarvisol_session=demo-7\r\n"), 404},
       }) {
    const Reply r = c.Do(req);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"Content-Length", "0"}}));
  }
  // Each refusal above leaves its own info line. The first request carried no cookie at all.
  gw->WaitLine("level=info msg=\"unable to access session cookie\" .* to=/grafana/ err=\"http: named cookie not present\"");
  const std::string denied = gw->WaitLine("level=info msg=\"access denied\" ");
  // err holds the authentication service's answer, and only its code is checked.
  EXPECT_THAT(FieldOf(denied, "err"), testing::HasSubstr("Forbidden.BadCookie"));
  gw->WaitLine("level=info msg=\"not found\" .* to=/elsewhere err=\"url does not start with /grafana\"");

  // Accepted: the request as the backend sees it.
  const Reply r = c.Do(
      "GET /grafana/api/dash?x=1&y=%2F HTTP/1.1\r\nHost: grafana.example\r\n"
      "Cookie: tarvisol%5fsession=demo%2D42\r\n"
      "Authorization: Bearer a\r\nAuthorization: Basic b\r\n"
      "X-Tarvisol-Grafana-User: tarvuser1\r\nConnection: X-Tarvisol-Grafana-User\r\n\r\n");
  ASSERT_EQ(r.status, 200u);
  const json got = r.Json();
  EXPECT_EQ(got["target"], "/grafana/api/dash?x=1&y=%2F");
  const auto h = r.EchoedHeaders();
  EXPECT_EQ(h.count("Authorization"), 0u);
  ASSERT_EQ(h.count("X-Tarvisol-Grafana-User"), 1u);
  // The client's copy of the header is replaced rather than kept, even though Connection names it.
  EXPECT_EQ(h.find("X-Tarvisol-Grafana-User")->second, "tarvuser42");
  EXPECT_EQ(h.find("Host")->second, "grafana.example");
  EXPECT_EQ(h.find("X-Forwarded-For")->second, "127.0.0.1");

  // Every entry of the request carries its version 4 id.
  const std::string accepted = gw->WaitLine("level=info msg=accepted .* to=/grafana/api/dash uid=42");
  const std::string id = FieldOf(accepted, "id");
  // Version 4 form: the third group starts with 4, and the fourth starts with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  gw->WaitLine("level=info msg=\"grafana rewrite\" id=" + id + " from=/grafana/api/dash to=");
  gw->WaitLine("level=info msg=\"servicing via\" id=" + id + " ");
  gw->WaitLine("level=info msg=finished id=" + id + " to=/grafana/api/dash uid=42");

  // Requests in flight together each need a connection: the dial function's picks
  // reach both members. (The demo service answers "slow-" cookies late.)
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    // Sent without reading the answer, so all 16 requests are open at once.
    clients.back()->Send(Get("/grafana/", "Cookie: tarvisol_session=slow-200-5\r\n"));
  }
  for (auto& cl : clients) EXPECT_EQ(cl->Read().status, 200u);
  EXPECT_GT(backends_[0]->requests(), 0u);
  EXPECT_GT(backends_[1]->requests(), 0u);
}

TEST_F(EndToEnd, DeadMemberAndUnreachableService) {
  const std::string dead = "127.0.0.1:" + std::to_string(UnusedPort());
  {
    auto gw = Run(auth_->target(), dead);
    Client c(gw->Port());
    const Reply r = c.Do(Get("/grafana/", "Cookie: tarvisol_session=demo-1\r\n"));
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "");
    const std::string line = gw->WaitLine("level=warning msg=\"error dialing\" ");
    // The host value is quoted in the log line, so the expected value includes the quotes.
    EXPECT_EQ(FieldOf(line, "host"), "\"" + dead + "\"");
    gw->WaitLine("level=warning msg=\"not servicing\" .* err=\"service down\"");
    // The proxy's own date-stamped error line arrives as the msg of a log entry.
    gw->WaitLine("msg=\"\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: proxy error: services down\"");
  }
  {
    // Start-up succeeds; every request is refused.
    auto gw = Run("127.0.0.1:" + std::to_string(UnusedPort()), Pool());
    gw->WaitLine("msg=\"Server started.\"");
    Client c(gw->Port());
    EXPECT_EQ(c.Do(Get("/grafana/", "Cookie: tarvisol_session=demo-1\r\n")).status, 403u);
    gw->WaitLine("level=info msg=\"access denied\" .*Forbidden.BadCookie");
  }
}

TEST_F(EndToEnd, CommandLineAndSettings) {
  {
    GatewayProcess gw({}, {});
    // With no flags and no variables, auth falls back to its default and listen to ":8099", and
    // the empty pool ends start-up with status 1.
    EXPECT_EQ(gw.Wait(), 1);
    gw.WaitLine(
        "level=fatal msg=\"failed to start, need AUTH_SERVICE and GRAFANAS and LISTEN defined.  AuthService: "
        "localhost:8091, Grafanas: , Listen: :8099\"");
  }
  {
    GatewayProcess gw({"-h"}, {});
    // -h exits with status 2 and prints the usage text, which shows the -listen default.
    EXPECT_EQ(gw.Wait(), 2);
    gw.WaitLine("Listen address \\(default \":8099\"\\)");
  }
  {
    GatewayProcess gw({"-nope"}, {});
    EXPECT_EQ(gw.Wait(), 2);
    gw.WaitLine("flag provided but not defined: -nope");
  }
  {
    // Settings from the environment.
    GatewayProcess gw({}, {{"AUTH_SERVICE", auth_->target()}, {"GRAFANAS", Pool()}, {"LISTEN", "127.0.0.1:0"}});
    Client c(gw.Port());
    EXPECT_EQ(c.Do(Get("/grafana/", "Cookie: tarvisol_session=demo-3\r\n")).status, 200u);
    // SIGINT ends the program cleanly, with status 0.
    gw.Signal(SIGINT);
    EXPECT_EQ(gw.Wait(), 0);
  }
}

// An interrupt while an authentication is in flight: the request still completes,
// then the program ends with status 0.
TEST_F(EndToEnd, InterruptDrainsRequestsInFlight) {
  auto gw = Run(auth_->target(), Pool());
  const uint16_t port = gw->Port();
  Client c(port);
  // The finished line checked below carries uid=8 for this cookie.
  c.Send(Get("/grafana/drain", "Cookie: tarvisol_session=slow-1500-8\r\n"));
  // Signalling before the gateway has read the request could lose it. Waiting for an empty receive
  // queue makes the interrupt land while the request is in flight.
  gw->WaitRead(port, c.local_port());
  gw->Signal(SIGINT);
  gw->WaitLine("level=info msg=\"Shutting down server.\"");
  const Reply r = c.Read();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.Json()["path"], "/grafana/drain");
  EXPECT_EQ(gw->Wait(), 0);
  const auto lines = gw->Lines();
  // Gives the index of the first matching line, or -1. A missing finished line therefore also
  // fails the ordering check below.
  const auto at = [&](const std::string& re) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (std::regex_search(lines[i], std::regex(re))) return static_cast<int>(i);
    }
    return -1;
  };
  // The request finishes after shutdown began, so it was drained rather than cut off.
  EXPECT_LT(at("Shutting down server"), at("msg=finished .* uid=8")) << gw->All();
  EXPECT_GE(at("msg=\"http: Server closed\""), 0) << gw->All();
}

}  // namespace
