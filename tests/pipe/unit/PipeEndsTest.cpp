// The ends on descriptors and files: who closes what, what a file is worth knowing in advance,
// and how an existing file is protected until the run is sure to write it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// In a child of its own for each descriptor: the test program's own are left alone.
TEST(PipeEnds, AClosedStandardDescriptorIsToldAndGuarded) {
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fd);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fd);
      pipetool::ClosedStandard closed;
      const bool guarded = pipetool::GuardStandardDescriptors(closed);
      int status = guarded ? 0 : 1;
      for (int other = 0; other <= 2; ++other) {
        status |= closed.fd[other] != (other == fd) ? 2 : 0;
      }
      // The next descriptor opened is not the closed one.
      const int opened = open("/dev/null", O_RDONLY);
      status |= opened <= 2 ? 4 : 0;
      _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not guarded, 2: wrong descriptor told, 4: reused";
  }
  pipetool::ClosedStandard none;
  ASSERT_TRUE(pipetool::GuardStandardDescriptors(none));
  EXPECT_FALSE(none.Any());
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

TEST(PipeEnds, SeveralInputsAreReadInOrderAsOneStream) {
  const testsupport::ScratchDir dir;
  WriteFile(dir.File("a"), "first\n");
  WriteFile(dir.File("empty"), "");
  WriteFile(dir.File("b"), "second");
  std::string error;
  const auto input = pipetool::OpenInputs({dir.File("a"), dir.File("empty"), dir.File("b")}, error);
  ASSERT_NE(input, nullptr) << error;
  EXPECT_EQ(input->KnownSize(), 12U);  // the sum of the three
  EXPECT_EQ(input->Name(), dir.File("a"));
  std::string stream;
  unsigned char chunk[4];
  for (ssize_t got; (got = input->Read(chunk, sizeof chunk)) > 0;) {
    stream.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(got));
  }
  EXPECT_EQ(stream, "first\nsecond");
  EXPECT_EQ(input->Name(), dir.File("b"));  // a read error would name the last
  EXPECT_EQ(input->Read(chunk, sizeof chunk), 0);
  const int a = input->Parts().front()->Fd();
  EXPECT_EQ(a, -1);  // closed once read, not held until the end
  EXPECT_EQ(input->Close(), 0);

  // A pipe among them: no total.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::unique_ptr<FdInput>> parts;
  parts.push_back(std::make_unique<FdInput>(fds[0], "pipe"));
  parts.push_back(std::make_unique<FdInput>(open(dir.File("b").c_str(), O_RDONLY), "b"));
  const pipetool::SequenceInput mixed(std::move(parts));
  EXPECT_FALSE(mixed.KnownSize().has_value());
  close(fds[1]);
}

TEST(PipeEnds, SeveralInputsAreAllOpenedBeforeAnyIsRead) {
  const testsupport::ScratchDir dir;
  WriteFile(dir.File("a"), "a");
  std::string error;
  EXPECT_EQ(pipetool::OpenInputs({dir.File("a"), dir.File("missing"), dir.File("a")}, error),
            nullptr);
  EXPECT_EQ(error, "cannot open " + dir.File("missing") + ": No such file or directory");
  EXPECT_EQ(pipetool::OpenInputs({dir.File("a"), dir.File(".")}, error), nullptr);
  EXPECT_EQ(error, "cannot read " + dir.File(".") + ": Is a directory");
  const auto input = pipetool::OpenInputs({std::nullopt, dir.File("a")}, error);
  ASSERT_NE(input, nullptr) << error;
  EXPECT_EQ(input->Name(), "standard input");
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

// A new volume: the same path again, a file made anew (the full one was moved aside), a device
// opened as it is; standard output has no volumes.
TEST(PipeEnds, AReopenedOutputStartsANewVolumeAtTheSamePath) {
  const testsupport::ScratchDir dir;
  const std::string path = dir.File("volume");
  std::string error;
  const auto output = pipetool::OpenOutput(path, false, error);
  ASSERT_NE(output, nullptr) << error;
  ASSERT_TRUE(output->Reopenable());
  EXPECT_EQ(output->FileName(), path);
  ASSERT_EQ(output->Write(reinterpret_cast<const unsigned char*>("one"), 3), 3);
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_TRUE(output->Reopen()) << errno;
  ASSERT_EQ(output->Write(reinterpret_cast<const unsigned char*>("two"), 3), 3);
  // Left in place by the command: emptied as a new volume.
  ASSERT_TRUE(output->Reopen()) << errno;
  ASSERT_EQ(output->Write(reinterpret_cast<const unsigned char*>("3"), 1), 1);
  EXPECT_EQ(output->Close(), 0);
  EXPECT_EQ(ReadFile(path + ".1"), "one");
  EXPECT_EQ(ReadFile(path), "3");
  EXPECT_EQ(output->FileName(), "");  // the file holds the last volume, not the stream

  const auto device = pipetool::OpenOutput(std::string("/dev/null"), false, error);
  ASSERT_NE(device, nullptr) << error;
  EXPECT_TRUE(device->Reopen()) << errno;
  EXPECT_TRUE(IsOpen(device->Fd()));

  const auto standard = pipetool::OpenOutput(std::nullopt, false, error);
  EXPECT_FALSE(standard->Reopenable());
  errno = 0;
  EXPECT_FALSE(standard->Reopen());
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_TRUE(IsOpen(STDOUT_FILENO));

  const auto gone = pipetool::OpenOutput(dir.File("sub"), false, error);
  ASSERT_NE(gone, nullptr) << error;
  ASSERT_EQ(unlink(dir.File("sub").c_str()), 0);
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0700), 0);  // in the file's place: cannot be opened
  EXPECT_FALSE(gone->Reopen());
  EXPECT_EQ(errno, EISDIR);
  rmdir(dir.File("sub").c_str());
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
