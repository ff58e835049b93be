#include "support/Loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "support/ToolProcess.h"

namespace e2e {

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, which makes the kernel choose one; getsockname then fetches the
  // choice.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return ntohs(address.sin_port);
}

Fd ListenOnLoopback(int& port, bool nonBlocking) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(fd.Get(), 16), 0);
  EXPECT_EQ(getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  port = ntohs(address.sin_port);
  return fd;
}

bool Listening(int port, pid_t netnsOf) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  const std::string net =
      netnsOf > 0 ? "/proc/" + std::to_string(netnsOf) + "/net/" : std::string("/proc/net/");
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream lines(ReadFile(net + table));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot;
      std::string local;
      std::string remote;
      std::string state;
      fields >> slot >> local >> remote >> state;
      // The local column ends in a colon and four hex digits of port, so 8080 is matched as
      // ":1F90"; state 0A is a listening socket.
      if (state == "0A" && local.size() >= 5 && local.substr(local.size() - 5) == hex) {
        return true;
      }
    }
  }
  return false;
}

std::string MakeKey(const testsupport::ScratchDir& scratch, const std::string& name) {
  std::string path = scratch.File(name);
  ToolProcess keygen({"--keygen", path}, {});
  EXPECT_EQ(keygen.Wait(), 0) << keygen.Stderr();
  return path;
}

}  // namespace e2e
