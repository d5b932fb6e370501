// Telling a service manager that tracing has begun, through the socket
// that systemd names in NOTIFY_SOCKET.
#include "procwatch/readiness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <optional>

#include "proc_fixture.h"

namespace {

// NOTIFY_SOCKET set to `value`, or unset, for as long as this lives.
class NotifyEnv {
 public:
  explicit NotifyEnv(const std::optional<std::string>& value) {
    if (const char* was = std::getenv("NOTIFY_SOCKET")) was_ = was;
    if (value) {
      setenv("NOTIFY_SOCKET", value->c_str(), 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
  }
  ~NotifyEnv() {
    if (was_) {
      setenv("NOTIFY_SOCKET", was_->c_str(), 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
  }

 private:
  std::optional<std::string> was_;
};

// A datagram socket where sd_notify finds one, as under systemd.
class NotifySocket {
 public:
  NotifySocket() : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { close(fd_); }
  std::string path() const { return (dir_.path() / "notify").string(); }
  // What was sent, or "" where nothing was.
  std::string received() {
    char text[256];
    ssize_t got = recv(fd_, text, sizeof text, MSG_DONTWAIT);
    return got > 0 ? std::string(text, got) : "";
  }

 private:
  fixture::TempDir dir_;
  int fd_;
};

TEST(Readiness, TellsTheServiceManagerOnce) {
  NotifySocket systemd;
  NotifyEnv env(systemd.path());
  testing::internal::CaptureStderr();
  notify_ready();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(systemd.received(), "READY=1");
  EXPECT_EQ(systemd.received(), "") << "told more than once";
}

// Neither stops the run: outside systemd there is no one to tell, and a
// failure is only written.
TEST(Readiness, NoOneToTellOrNoWayToTell) {
  struct Case {
    const char* what;
    std::optional<std::string> socket;
    std::string err;
  } cases[] = {
      {"outside systemd", std::nullopt, ""},
      {"a socket that is gone", "/nonexistent/procwatch/notify",
       "Failed to notify systemd: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotifyEnv env(c.socket);
    testing::internal::CaptureStderr();
    notify_ready();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
}

}  // namespace
