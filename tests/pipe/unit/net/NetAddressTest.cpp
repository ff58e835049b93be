// Addresses as the command line writes them (net/Address.h).
#include <gtest/gtest.h>

#include <string>

#include "net/Address.h"

namespace {

using pipetool::NetAddress;

// Runs ParseAddress over a table of accepted and refused texts, then checks the way back to text.
// A listening address may be a port alone, which leaves the host empty; otherwise a host is
// required. An IPv6 host needs its brackets, which are stripped from the result, and the port must
// be a plain number from 1 to 65535.
TEST(NetAddressTest, AddressesParseAsTheCommandLineWritesThem) {
  struct Case {
    const char* text;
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
      // A refusal has to quote the text as it was given, even when that is empty.
      EXPECT_NE(error.find(std::string("'") + c.text + "'"), std::string::npos) << error;
    }
  }
  // Text() puts back the brackets that parsing removed.
  EXPECT_EQ((NetAddress{"::1", "9"}).Text(), "[::1]:9");
}

}  // namespace
