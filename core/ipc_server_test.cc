#include "ipc_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "ipc_test_client.h"
#include "os_net.h"
#include "temp_dir_testing.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh data directory, removed afterwards.
class TempDir {
 public:
  const std::string& str() const { return d_.path(); }
  fs::path operator/(const char* name) const { return fs::path(d_.path()) / name; }

 private:
  test_support::TempDir d_;
};

// Sets or clears the control server's variables for one test and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v) ::setenv(n, v->c_str(), 1);
      else ::unsetenv(n);
    }
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"VESK_IPC_HOST", "VESK_IPC_PORT", "VESK_UNSAFE_ALLOW_REMOTE_IPC"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A stand-in for the protocol: answers every connection with "hi\n" without reading it.
void answer_hi(os::Socket s, const std::string&) { (void)os::write_all(s, "hi\n", 5s); }

// Joins the accept thread once "vesk.port" is gone, failing the test if that takes too long.
bool stops_within(IpcServer& t, std::chrono::seconds limit) {
  auto joined = std::async(std::launch::async, [&t] { t.join(); });
  return joined.wait_for(limit) == std::future_status::ready;
}

// Stops a server started by a test: delete "vesk.port" and join.
struct Server {
  std::string dir;
  IpcServer thread;
  ~Server() {
    if (thread.joinable()) {
      std::error_code ec;
      fs::remove(port_file_path(dir), ec);
      thread.join();
    }
  }
};

std::uint16_t free_port() {
  auto l = os::bind_tcp_listener("127.0.0.1", 0, 1);
  return testing::parse_port_file(*os::local_address_text(*l) + "\n")->port;
}

TEST(IpcServer, DefaultStartBindsLoopbackWritesPortAndOwnerOnlyToken) {
  EnvGuard env;
  TempDir dir;
  const std::string data_dir = dir.str() + "/nested/data";  // created by the start
  auto t = start_ipc_listener(data_dir, answer_hi);
  ASSERT_TRUE(t) << t.error().message();
  Server server{data_dir, std::move(*t)};

  const std::string port_text = testing::read_file(port_file_path(data_dir));
  auto addr = testing::parse_port_file(port_text);
  ASSERT_TRUE(addr) << port_text;
  EXPECT_EQ(addr->host, "127.0.0.1");
  EXPECT_NE(addr->port, 0);
  EXPECT_EQ(port_text, "127.0.0.1:" + std::to_string(addr->port) + "\n");
  EXPECT_EQ(testing::send_raw(*addr, "").reply, "hi\n");

  const std::string token = testing::read_file(fs::path(data_dir) / "vesk.token");
  ASSERT_EQ(token.size(), 65u);
  EXPECT_EQ(token.back(), '\n');
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 64u);
  struct stat st{};
  ASSERT_EQ(::stat((fs::path(data_dir) / "vesk.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(fs::exists(fs::path(data_dir) / "vesk.token.tmp"));
  EXPECT_EQ(port_file_path("/d"), "/d/vesk.port");
}

TEST(IpcServer, HexEncoding) {
  const std::byte bytes[] = {std::byte{0x00}, std::byte{0x0f}, std::byte{0xab}, std::byte{0xff}};
  EXPECT_EQ(encode_hex(bytes), "000fabff");
  EXPECT_EQ(encode_hex({}), "");
}

TEST(IpcServer, TokenIsReusedUnchangedAndNarrowedToOwner) {
  TempDir dir;
  auto first = load_or_create_token(dir.str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  const std::string content = testing::read_file(dir / "vesk.token");
  auto second = load_or_create_token(dir.str());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(testing::read_file(dir / "vesk.token"), content);

  // A token file readable by others is made owner-only, its content kept.
  ASSERT_EQ(::chmod((dir / "vesk.token").c_str(), 0644), 0);
  ASSERT_TRUE(load_or_create_token(dir.str()));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "vesk.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(testing::read_file(dir / "vesk.token"), content);
}

TEST(IpcServer, ExistingTokenTextIsTrimmedAndNeverChecked) {
  struct Case {
    std::string content;
    Result<std::string> want;
  };
  const Case cases[] = {
      {"  \n\tsecret token\r\n\n", std::string("secret token")},
      {" \n\t ", std::string("")},
      {"\xC2\xA0x\xE3\x80\x80", std::string("x")},  // no-break and ideographic spaces
      {"ab\xFF", fail(EngineError::log_io("stream did not contain valid UTF-8"))},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::ofstream(dir / "vesk.token", std::ios::binary) << c.content;
    auto got = load_or_create_token(dir.str());
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.content;
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message());
    }
    // Never rewritten.
    EXPECT_EQ(testing::read_file(dir / "vesk.token"), c.content);
  }
}

TEST(IpcServer, CrashLeftoverTemporaryTokenIsReplaced) {
  TempDir dir;
  std::ofstream(dir / "vesk.token.tmp") << "half";
  ASSERT_EQ(::chmod((dir / "vesk.token.tmp").c_str(), 0666), 0);
  auto token = load_or_create_token(dir.str());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(testing::read_file(dir / "vesk.token"), *token + "\n");
  EXPECT_FALSE(fs::exists(dir / "vesk.token.tmp"));
}

TEST(IpcServer, ATokenThatIsADirectoryIsRefusedAndKeepsItsMode) {
  TempDir dir;
  ASSERT_TRUE(fs::create_directory(dir / "vesk.token"));
  ASSERT_EQ(::chmod((dir / "vesk.token").c_str(), 0755), 0);
  auto token = load_or_create_token(dir.str());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "log I/O error: cannot read " + (dir / "vesk.token").string() + ": Is a directory");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "vesk.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(IpcServer, AFailedPortFileWriteLeavesNoPortFile) {
  EnvGuard env;
  TempDir dir;
  ASSERT_TRUE(load_or_create_token(dir.str()));
  std::ofstream(dir / "vesk.port") << "127.0.0.1:1\n";  // left by a process that died
  // A full disk, as far as this process can tell: writes stop after a few bytes (EFBIG, with
  // SIGXFSZ ignored), so the address can be written only in part.
  const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const rlimit tight{5, previous.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto t = start_ipc_listener(dir.str(), answer_hi);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
  ::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, ErrorKind::LogIo);
  // The stale file is as it was, never cut short, and no temporary file is left.
  EXPECT_EQ(testing::read_file(dir / "vesk.port"), "127.0.0.1:1\n");
  EXPECT_FALSE(fs::exists(dir / "vesk.port.tmp"));

  // A later start replaces it whole.
  auto again = start_ipc_listener(dir.str(), answer_hi);
  ASSERT_TRUE(again) << again.error().message();
  Server server{dir.str(), std::move(*again)};
  EXPECT_EQ(testing::send_raw(*testing::read_port_file(dir.str()), "").reply, "hi\n");
  EXPECT_FALSE(fs::exists(dir / "vesk.port.tmp"));
}

TEST(IpcServer, HostRules) {
  const std::string refusal_tail = "; set VESK_UNSAFE_ALLOW_REMOTE_IPC=1 only if you understand the risk";
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> opt_in;
    enum { Binds, Refused, Unresolvable } outcome;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, Case::Binds},
      {"127.0.0.1", std::nullopt, Case::Binds},
      {"localhost", std::nullopt, Case::Binds},
      {"::1", std::nullopt, Case::Binds},
      {"0.0.0.0", std::nullopt, Case::Refused},
      {"127.0.0.2", std::nullopt, Case::Refused},
      {"LOCALHOST", std::nullopt, Case::Refused},
      {"[::1]", std::nullopt, Case::Refused},
      {" 127.0.0.1", std::nullopt, Case::Refused},
      {"", std::nullopt, Case::Refused},
      {"0.0.0.0", "true", Case::Refused},
      {"0.0.0.0", "yes", Case::Refused},
      {"0.0.0.0", "01", Case::Refused},
      {"0.0.0.0", " 1", Case::Refused},
      {"0.0.0.0", "1 ", Case::Refused},
      {"0.0.0.0", "1", Case::Binds},
      {"", "1", Case::Unresolvable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(unset)") + " / " + c.opt_in.value_or("(unset)"));
    EnvGuard env;
    if (c.host) env.set("VESK_IPC_HOST", *c.host);
    if (c.opt_in) env.set("VESK_UNSAFE_ALLOW_REMOTE_IPC", *c.opt_in);
    TempDir dir;
    auto t = start_ipc_listener(dir.str(), answer_hi);
    switch (c.outcome) {
      case Case::Binds: {
        ASSERT_TRUE(t) << t.error().message();
        Server server{dir.str(), std::move(*t)};
        auto addr = testing::read_port_file(dir.str());
        ASSERT_TRUE(addr);
        if (c.host == "::1") {
          EXPECT_EQ(testing::read_file(port_file_path(dir.str())).rfind("[::1]:", 0), 0u);
        }
        if (c.host == "0.0.0.0") addr->host = "127.0.0.1";  // reachable through every IPv4 interface
        EXPECT_EQ(testing::send_raw(*addr, "").reply, "hi\n");
        break;
      }
      case Case::Refused:
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().kind, ErrorKind::IpcUnavailable);
        EXPECT_EQ(t.error().message(), "IPC unavailable: refusing to bind IPC to non-loopback host " + *c.host + refusal_tail);
        EXPECT_FALSE(fs::exists(port_file_path(dir.str())));
        break;
      case Case::Unresolvable:
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().kind, ErrorKind::LogIo);
        break;
    }
  }
}

TEST(IpcServer, PortTextRules) {
  struct Case {
    const char* text;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"0", 0},       {"65535", 65535}, {"00080", 80},
      {"65536", 0},   {"-1", 0},       {"+", 0},       {"", 0},          {"8080 ", 0},
      {" 8080", 0},   {"80a", 0},      {"++80", 0},    {"-", 0},         {"999999", 0},
      // Leading zeros do not count against the range: the value is what matters.
      {"000080", 80}, {"+0000065535", 65535}, {"0000065536", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipc_port(c.text), c.port) << '"' << c.text << '"';
}

TEST(IpcServer, PortVariableBindsThatPortOrLetsTheSystemChoose) {
  EnvGuard env;
  const std::uint16_t port = free_port();
  env.set("VESK_IPC_PORT", "+" + std::to_string(port));
  TempDir dir;
  auto t = start_ipc_listener(dir.str(), answer_hi);
  ASSERT_TRUE(t) << t.error().message();
  Server server{dir.str(), std::move(*t)};
  EXPECT_EQ(testing::read_file(port_file_path(dir.str())), "127.0.0.1:" + std::to_string(port) + "\n");

  // The same port again is taken: LogIo, and nothing written.
  TempDir other;
  auto taken = start_ipc_listener(other.str(), answer_hi);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ErrorKind::LogIo);
  EXPECT_FALSE(fs::exists(port_file_path(other.str())));

  env.set("VESK_IPC_PORT", std::to_string(port) + "x");
  TempDir third;
  auto chosen = start_ipc_listener(third.str(), answer_hi);
  ASSERT_TRUE(chosen);
  Server s3{third.str(), std::move(*chosen)};
  EXPECT_NE(testing::read_port_file(third.str())->port, port);
}

TEST(IpcServer, DeletingThePortFileEndsTheAcceptThread) {
  EnvGuard env;
  TempDir dir;
  auto t = start_ipc_listener(dir.str(), answer_hi);
  ASSERT_TRUE(t);
  auto addr = testing::read_port_file(dir.str());
  ASSERT_TRUE(fs::remove(port_file_path(dir.str())));
  ASSERT_TRUE(stops_within(*t, 10s));
  // The listener is closed with the loop.
  EXPECT_FALSE(testing::connect_to(*addr, 5s).valid());
}

TEST(IpcServer, AFloodOfConnectionsDoesNotDelayTheStop) {
  EnvGuard env;
  TempDir dir;
  auto t = start_ipc_listener(dir.str(), answer_hi);
  ASSERT_TRUE(t);
  auto addr = *testing::read_port_file(dir.str());
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        os::Socket s = testing::connect_to(addr, 5s);
        if (!s.valid()) continue;
        if (testing::receive_all(s) == "hi\n") ++answered;
      }
    });
  }
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (answered < 200 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(fs::remove(port_file_path(dir.str())));
  const bool stopped = stops_within(*t, 10s);
  stop = true;
  for (auto& c : clients) c.join();
  ASSERT_TRUE(stopped);
}

// Takes every free descriptor number below `limit` with copies of `source`. An accept in
// another thread holds a number for the length of its call without a file behind it, so one
// filling pass can end with numbers that come free a moment later: a pass follows until none is.
std::vector<int> use_up_descriptors(int source, int limit) {
  std::vector<int> fillers;
  for (;;) {
    for (int fd; (fd = ::dup(source)) >= 0;) fillers.push_back(fd);
    bool full = true;
    for (int fd = 0; fd < limit && full; ++fd) full = ::fcntl(fd, F_GETFD) >= 0;
    if (full) return fillers;
    std::this_thread::yield();
  }
}

TEST(IpcServer, RunningOutOfDescriptorsPausesTheServerInsteadOfEndingIt) {
  EnvGuard env;
  TempDir dir;
  auto t = start_ipc_listener(dir.str(), answer_hi);
  ASSERT_TRUE(t);
  Server server{dir.str(), std::move(*t)};
  const auto addr = *testing::read_port_file(dir.str());

  // The client's socket is made first, then every descriptor is used up: the server's accept
  // fails with EMFILE for as long as the fillers are held, and no other connection arriving
  // meanwhile can take a descriptor the client still needs.
  testing::UnconnectedClient client = testing::unconnected_client(addr, 30s);
  ASSERT_TRUE(client.socket.valid());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers = use_up_descriptors(client.socket.fd(), static_cast<int>(low.rlim_cur));
  ASSERT_FALSE(fillers.empty());
  const bool connected = client.connect();
  const int connect_error = errno;
  // Several polls of the accept loop meet EMFILE meanwhile.
  std::this_thread::sleep_for(300ms);
  // The limit goes back up before any filler is closed, so that the server, once it accepts,
  // also has the descriptor it takes to keep a handle on the connection.
  ::setrlimit(RLIMIT_NOFILE, &old);
  for (int fd : fillers) ::close(fd);
  ASSERT_TRUE(connected) << std::strerror(connect_error);
  EXPECT_EQ(testing::receive_all(client.socket), "hi\n");
}

// A stand-in that holds each connection until released, to fill every slot.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int holding = 0;
};

TEST(IpcServer, ConnectionsBeyondTheCapAreClosedUnanswered) {
  EnvGuard env;
  TempDir dir;
  auto gate = std::make_shared<Gate>();
  auto hold = [gate](os::Socket s, const std::string&) {
    std::unique_lock lock(gate->mu);
    ++gate->holding;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    lock.unlock();
    (void)os::write_all(s, "hi\n", 5s);
  };
  auto t = start_ipc_listener(dir.str(), hold);
  ASSERT_TRUE(t);
  Server server{dir.str(), std::move(*t)};
  auto addr = *testing::read_port_file(dir.str());

  std::vector<os::Socket> held;
  for (int i = 0; i < IPC_MAX_CONNECTIONS; ++i) held.push_back(testing::connect_to(addr, 5s));
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 30s, [&] { return gate->holding == IPC_MAX_CONNECTIONS; }));
  }
  // One more: closed at once, without a reply and without waiting for the held ones.
  auto extra = testing::send_raw(addr, "", true, 20s);
  EXPECT_TRUE(extra.connected);
  EXPECT_EQ(extra.reply, "");
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  for (auto& s : held) EXPECT_EQ(testing::receive_all(s), "hi\n");
  // Slots come back once their connections end.
  std::string reply;
  for (int i = 0; i < 1000 && reply.empty(); ++i) {
    reply = testing::send_raw(addr, "").reply;
    if (reply.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(reply, "hi\n");
}

// ---- stopping

TEST(IpcServer, StopReturnsWhenThePortFileCannotBeDeleted) {
  EnvGuard env;
  TempDir dir;
  auto t = start_ipc_listener(dir.str(), answer_hi);
  ASSERT_TRUE(t);
  const auto addr = *testing::read_port_file(dir.str());
  // A directory in its place: the delete fails, and the poll still sees an entry by that name.
  ASSERT_TRUE(fs::remove(dir / "vesk.port"));
  ASSERT_TRUE(fs::create_directory(dir / "vesk.port"));
  std::ofstream(dir / "vesk.port" / "keep") << "x";

  ::testing::internal::CaptureStderr();
  auto stopped = std::async(std::launch::async, [&t] { t->stop(); });
  const bool returned = stopped.wait_for(10s) == std::future_status::ready;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(returned);
  EXPECT_EQ(err, "[vesk] WARNING: cannot remove " + port_file_path(dir.str()) + ": Is a directory\n");
  EXPECT_FALSE(t->joinable());
  EXPECT_FALSE(testing::connect_to(addr, 5s).valid());
  // A second stop has nothing left to do.
  t->stop();
}

// A data directory that turns read-only while the server runs (a remount after a disk error).
// Needs a mount namespace of its own, so the server runs in a child process; where mounting is
// not allowed, the test skips itself.
TEST(IpcServer, StopReturnsWhenTheDataDirectoryTurnsReadOnly) {
  EnvGuard env;
  TempDir dir;
  enum : int { Stopped = 0, CannotMount = 77, Failed = 1 };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A private namespace: the mounts below are seen by this child alone and go with it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.str().c_str(), dir.str().c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(CannotMount);
    }
    auto t = start_ipc_listener(dir.str(), answer_hi);
    if (!t) ::_exit(Failed);
    if (::mount(nullptr, dir.str().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::_exit(CannotMount);
    }
    ::testing::internal::CaptureStderr();
    t->stop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const bool told = err == "[vesk] WARNING: cannot remove " + port_file_path(dir.str()) + ": Read-only file system\n";
    ::_exit(told && fs::exists(dir / "vesk.port") ? Stopped : Failed);
  }
  // A stop that hangs fails the test instead of stalling the run.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 3000 && (done = ::waitpid(child, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the stop did not return";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == CannotMount) GTEST_SKIP() << "cannot mount here";
  EXPECT_EQ(WEXITSTATUS(status), Stopped);
}

// A stand-in for the exchange: holds `held` (as the real handler holds the engine) and waits for
// a request line that a silent client never sends, far longer than any test waits.
IpcConnectionHandler waiting_handler(std::shared_ptr<int> held) {
  return [held](os::Socket s, const std::string&) {
    char buf[64];
    while (true) {
      auto n = os::read_some(s, buf, sizeof buf, std::chrono::steady_clock::now() + 120s);
      if (!n || *n == 0) return;
      if (std::string_view(buf, *n).find('\n') != std::string_view::npos) break;
    }
    (void)os::write_all(s, "hi\n", 5s);
  };
}

TEST(IpcServer, StopEndsOpenConnectionsAndWaitsUntilNoThreadHoldsTheHandler) {
  EnvGuard env;
  TempDir dir;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto t = start_ipc_listener(dir.str(), waiting_handler(std::move(held)));
  ASSERT_TRUE(t);
  const auto addr = *testing::read_port_file(dir.str());

  std::vector<os::Socket> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(testing::connect_to(addr, 30s));  // send nothing
  // Connections are accepted in arrival order: once a later one is answered, the idle ones have
  // their threads.
  EXPECT_EQ(testing::send_raw(addr, "x\n").reply, "hi\n");

  auto stopped = std::async(std::launch::async, [&t] { t->stop(); });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  // Only the start's own handler copy is left, inside the stopped server's acceptor, which is
  // gone with the accept thread: nothing holds it any more.
  EXPECT_TRUE(watch.expired());
  for (const auto& s : idle) EXPECT_EQ(testing::receive_all(s), "");
  EXPECT_FALSE(fs::exists(dir / "vesk.port"));
}

}  // namespace
}  // namespace vesk
