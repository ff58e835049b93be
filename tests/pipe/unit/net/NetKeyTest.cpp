// Key files (net/transport/Key.h).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "NetTestSupport.h"
#include "TestSupport.h"
#include "net/transport/Key.h"

namespace {

using nettest::Slurp;

using pipetool::Key;
using testsupport::ScratchDir;

// Writes a key file into a scratch directory and checks it from both sides: a new file is private,
// 65 bytes long and kept when a second write meets it, while reading accepts or refuses a file by
// its mode and its content. The steps share one path and one error string, and the text read at
// the start is what later checks compare with, so their order matters.
TEST(NetKeyTest, KeyFilesArePrivateAndNeverReplaced) {
  const ScratchDir dir;
  const std::string path = dir.File("key");
  std::string error;
  ASSERT_TRUE(pipetool::WriteNewKeyFile(path, error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  const std::string text = Slurp(path);
  EXPECT_EQ(text.size(), 65U);
  EXPECT_FALSE(pipetool::WriteNewKeyFile(path, error));
  EXPECT_NE(error.find("never replaced"), std::string::npos) << error;
  EXPECT_EQ(Slurp(path), text);

  Key key;
  EXPECT_TRUE(pipetool::ReadKeyFile(path, key, error)) << error;
  ASSERT_TRUE(pipetool::WriteNewKeyFile(dir.File("other"), error)) << error;
  EXPECT_NE(Slurp(dir.File("other")), text);

  struct Case {
    // 0400 passes because group and others have no bits; 0640, 0604 and 0620 each give one of them
    // a single right.
    mode_t mode;
    bool ok;
  } const modes[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0620, false}};
  for (const Case& c : modes) {
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    error.clear();
    EXPECT_EQ(pipetool::ReadKeyFile(path, key, error), c.ok) << std::oct << c.mode;
    if (!c.ok) {
      EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
      EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    }
    EXPECT_EQ(error.find(text.substr(0, 8)), std::string::npos) << "the key is in a message";
  }
  // The last content has 66 digits and a newline: 67 bytes, against the 65 of a written file.
  for (const char* content : {"", "00", "zz\n",
                              "0123456789abcdef0123456789abcdef0123456789abcdef"
                              "0123456789abcdef00\n"}) {
    const std::string bad = dir.File("bad");
    unlink(bad.c_str());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the file is read.
    std::ofstream(bad) << content;
    ASSERT_EQ(chmod(bad.c_str(), 0600), 0);
    EXPECT_FALSE(pipetool::ReadKeyFile(bad, key, error)) << content;
    EXPECT_NE(error.find("does not hold a pelora-pipe key"), std::string::npos) << error;
  }
  EXPECT_FALSE(pipetool::ReadKeyFile(dir.File("missing"), key, error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

}  // namespace
