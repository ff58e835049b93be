// The ends on descriptors and files: who closes what, what a file is worth knowing in advance,
// and how an existing file is protected until the run is sure to write it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "io/Ends.h"

namespace {

using pipetool::FdInput;
using pipetool::FdOutput;

// F_GETFD only reads the descriptor's flags, so asking leaves the file and its offset alone. It
// fails on a number that isn't open. It cannot tell whether the number still means the same file.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
  // the caller can open the file straight away and find the text there.
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PipeEnds, AStandardDescriptorOutlivesItsEndAndAnyOtherIsClosedOnce) {
  {
    // The inner block makes both destructors run before the checks on the standard descriptors.
    const FdInput in(STDIN_FILENO, "standard input");
    const FdOutput out(STDOUT_FILENO, "standard output");
  }
  EXPECT_TRUE(IsOpen(STDIN_FILENO));
  EXPECT_TRUE(IsOpen(STDOUT_FILENO));  // later messages and the summary still go somewhere

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  { const FdInput in(fds[0], "pipe"); }
  EXPECT_FALSE(IsOpen(fds[0]));
  auto out = std::make_unique<FdOutput>(fds[1], "pipe");
  EXPECT_EQ(out->Close(), 0);
  EXPECT_FALSE(IsOpen(fds[1]));
  // The number is free again: whoever gets it next must not lose it to a second close.
  int reused[2];
  // pipe() takes the lowest free numbers, so the new pipe normally lands on the two just closed,
  // and a stray close by `out` would show below.
  ASSERT_EQ(pipe(reused), 0);
  // Both ways to close twice are tried: a repeated Close(), which reports success, and then the
  // destructor.
  EXPECT_EQ(out->Close(), 0);
  out.reset();
  EXPECT_TRUE(IsOpen(reused[0]));
  EXPECT_TRUE(IsOpen(reused[1]));
  close(reused[0]);
  close(reused[1]);
}

TEST(PipeEnds, AFileKnowsWhatIsLeftOfItAPipeDoesNot) {
  const testsupport::ScratchDir dir;
  const std::string path = dir.File("input");
  WriteFile(path, std::string(1000, 'x'));
  std::string error;
  const auto input = pipetool::OpenInput(path, error);
  ASSERT_NE(input, nullptr) << error;
  EXPECT_EQ(input->KnownSize(), 1000U);
  ASSERT_EQ(lseek(input->Fd(), 300, SEEK_SET), 300);  // read in part before the run (`< file`)
  // 1000 bytes less the 300 already passed: the size is worked out at each call from the
  // descriptor's current offset.
  EXPECT_EQ(input->KnownSize(), 700U);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const FdInput piped(fds[0], "pipe");
  // The answer is no value rather than 0, which would claim an empty input.
  EXPECT_FALSE(piped.KnownSize().has_value());
  close(fds[1]);
}

TEST(PipeEnds, AnExistingFileIsKeptUntilTheRunIsSureToWriteIt) {
  const testsupport::ScratchDir dir;
  const std::string path = dir.File("output");
  WriteFile(path, "precious");
  std::string error;
  EXPECT_EQ(pipetool::OpenOutput(path, false, error), nullptr);
  EXPECT_EQ(error, "not replacing the existing file " + path + " (--overwrite replaces it)");
  EXPECT_EQ(ReadFile(path), "precious");

  // Opening with overwrite allowed does not empty the file. TruncateOutput() does that as a
  // separate step, which leaves room to compare input and output with SameFile() first.
  const auto output = pipetool::OpenOutput(path, true, error);
  ASSERT_NE(output, nullptr) << error;
  EXPECT_EQ(ReadFile(path), "precious");  // still comparable with the input
  const auto input = pipetool::OpenInput(path, error);
  ASSERT_NE(input, nullptr);
  // The path was opened twice, so the descriptor numbers differ and the comparison has to look at
  // the files behind them.
  EXPECT_TRUE(pipetool::SameFile(input->Fd(), output->Fd()));
  ASSERT_TRUE(pipetool::TruncateOutput(*output, error)) << error;
  EXPECT_EQ(ReadFile(path), "");

  const std::string other = dir.File("other");
  const auto fresh = pipetool::OpenOutput(other, false, error);
  ASSERT_NE(fresh, nullptr) << error;
  EXPECT_FALSE(pipetool::SameFile(fresh->Fd(), output->Fd()));
}

TEST(PipeEnds, MessagesNameTheEndAndTheError) {
  const testsupport::ScratchDir dir;
  std::string error;
  EXPECT_EQ(pipetool::OpenInput(dir.File("missing"), error), nullptr);
  EXPECT_EQ(error, "cannot open " + dir.File("missing") + ": No such file or directory");
  // An empty path is still a path and fails as one, quoted so that the message shows it; only
  // std::nullopt selects standard input.
  EXPECT_EQ(pipetool::OpenInput(std::string(), error), nullptr);
  EXPECT_EQ(error, "cannot open '': No such file or directory");
  const auto standard = pipetool::OpenInput(std::nullopt, error);
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(standard->Name(), "standard input");
  EXPECT_EQ(standard->Failure(EIO), "read error on standard input: Input/output error");
  const FdOutput out(STDOUT_FILENO, "standard output");
  EXPECT_EQ(out.Failure(EPIPE), "write error on standard output: Broken pipe");
}

}  // namespace
