// Addresses as the command line writes them (net/transport/Address.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/transport/Address.h"

namespace {

using pipetool::NetAddress;

// Feeds ParseAddress texts as a user may type them and checks the host, the port and the quoted
// refusal, then turns an address back into text. The second test lets Connect run out of time on a
// loopback port without a listener and compares the end of its message with the limit to be named.
// That port comes from ClosedPort, which binds a socket and closes it again.
TEST(NetAddressTest, AddressesParseAsTheCommandLineWritesThem) {
  struct Case {
    const char* text;
    // Decides what a bare port means: "9090" gives an empty host when listening and is refused
    // when connecting.
    bool listening;
    bool ok;
    const char* host;
    const char* port;
  } const cases[] = {
      {"backup:9090", false, true, "backup", "9090"},
      {"127.0.0.1:1", false, true, "127.0.0.1", "1"},
      {"[::1]:65535", false, true, "::1", "65535"},
      {"[fe80::1%eth0]:9090", false, true, "fe80::1%eth0", "9090"},
      {"9090", true, true, "", "9090"},
      {"127.0.0.1:9090", true, true, "127.0.0.1", "9090"},
      {"[::1]:9090", true, true, "::1", "9090"},
      {"9090", false, false, "", ""},
      {"::1:9090", false, false, "", ""},
      {"host:0", false, false, "", ""},
      {"host:65536", false, false, "", ""},
      {"host:", false, false, "", ""},
      {":9090", true, false, "", ""},
      {"host:90a", false, false, "", ""},
      {"host:-1", false, false, "", ""},
      {"[::1]9090", false, false, "", ""},
      {"[::1:9090", false, false, "", ""},
      {"[]:9090", false, false, "", ""},
      {"", true, false, "", ""},
  };
  for (const Case& c : cases) {
    NetAddress address;
    std::string error;
    EXPECT_EQ(pipetool::ParseAddress(c.text, c.listening, address, error), c.ok)
        << "'" << c.text << "' " << error;
    if (c.ok) {
      EXPECT_EQ(address.host, c.host) << c.text;
      EXPECT_EQ(address.port, c.port) << c.text;
    } else {
      // The refusal has to quote the text as typed, so an empty text must show up as ''.
      EXPECT_NE(error.find(std::string("'") + c.text + "'"), std::string::npos) << error;
    }
  }
  EXPECT_EQ((NetAddress{"::1", "9"}).Text(), "[::1]:9");
}

// A loopback port that nothing listens on (bound once by the system's choice, then closed).
std::string ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero from the initialisation above, which asks the system to pick a free
  // one; getsockname then writes the pick back.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return std::to_string(ntohs(address.sin_port));
}

// A caller retrying for what is left of a longer limit has that limit named, as it was given.
TEST(NetAddressTest, GivingUpNamesTheLimitAsGiven) {
  const NetAddress address{"127.0.0.1", ClosedPort()};
  struct Case {
    double retry;
    // Zero means there is no longer limit, so the retry time itself is named: 0.3 with 0 says 0.3
    // s, 0.29993 with 5 says 5 s.
    double named;
    const char* says;
  } const cases[] = {
      {0.3, 0, " (gave up after 0.3 s)"},
      {0.29993, 5, " (gave up after 5 s)"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_LT(pipetool::Connect(address, AF_UNSPEC, c.retry, nullptr, error, c.named), 0);
    const std::string says = c.says;
    // Without this guard a shorter error would make the subtraction below wrap around, and substr
    // would throw.
    ASSERT_GE(error.size(), says.size()) << error;
    EXPECT_EQ(error.substr(error.size() - says.size()), says) << error;
  }
}

}  // namespace
