// Drives the pelora-pipe binary through pipes and files, as a shell pipeline would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "support/ToolProcess.h"

namespace {

using e2e::Clock;
using e2e::Fd;
using e2e::kPatience;
using e2e::MakePipe;
using e2e::OpenFile;
using e2e::Pipe;
using e2e::Plus;
using e2e::ReadSome;
using e2e::ReadToEnd;
using e2e::TempFile;
using e2e::ToolProcess;
using e2e::WriteAll;
using std::chrono::milliseconds;
using testsupport::Watchdog;

// Sleeps now and then, at random: a side of the pipeline that is sometimes slow.
class Pauses {
 public:
  Pauses(std::uint64_t seed, int perMille, int maxMs)
      : rng_(seed), perMille_(perMille), maxMs_(maxMs) {}
  void MaybePause() {
    if (static_cast<int>(rng_() % 1000) < perMille_) {
      std::this_thread::sleep_for(milliseconds(rng_() % static_cast<unsigned>(maxMs_ + 1)));
    }
  }
  std::size_t Size(std::size_t max) {  // log-uniform in 1..max
    const double bits = std::uniform_real_distribution<double>(0, std::log2(double(max)))(rng_);
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::exp2(bits)));
  }

 private:
  std::mt19937_64 rng_;
  int perMille_;
  int maxMs_;
};

// The number before " bytes dropped" in the summary line.
std::uint64_t ReportedDrops(const std::string& stderrText) {
  const auto at = stderrText.rfind(" bytes dropped");
  const auto start = stderrText.rfind(' ', at - 1);
  if (at == std::string::npos || start == std::string::npos) {
    ADD_FAILURE() << "no summary in: " << stderrText;
    return 0;
  }
  return std::strtoull(stderrText.c_str() + start + 1, nullptr, 10);
}

TEST(PipeTool, StreamsSeededDataUnchangedThroughRandomPauses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::size_t mebibytes;
  };
  const Case cases[] = {
      {"defaults", {}, 96},
      {"small ring, odd block size", {"-m", "300k", "-s", "1000"}, 24},
      {"held back to 60 percent", {"-m", "2M", "-s", "64k", "-P", "60"}, 64},
      {"large blocks", {"-m", "8M", "-s", "1M"}, 96},
  };
  std::atomic<std::uint64_t> moved{0};
  const Watchdog watchdog("the seeded streams", 2 * kPatience, [&] { return moved.load(); });
  std::uint64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++seed;
    const std::uint64_t total = testsupport::Scaled(std::uint64_t{c.mebibytes} << 20, 1 << 20);
    Pipe input = MakePipe();
    Pipe output = MakePipe();
    ToolProcess tool(c.args, {input.read.Get(), output.write.Get()});
    input.read.Reset();
    output.write.Reset();

    std::thread feeder([&, seed] {
      Pauses pauses(seed * 7, 20, 15);
      std::vector<unsigned char> piece(256 << 10);
      for (std::uint64_t sent = 0; sent < total;) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(pauses.Size(piece.size()), total - sent));
        testsupport::FillStream(piece.data(), sent, n, seed);
        if (!WriteAll(input.write.Get(), piece.data(), n)) {
          break;
        }
        sent += n;
        pauses.MaybePause();
      }
      input.write.Reset();
    });

    Pauses pauses(seed * 13, 20, 15);
    std::vector<unsigned char> got(256 << 10);
    std::vector<unsigned char> expected(got.size());
    std::uint64_t received = 0;
    std::uint64_t firstWrong = UINT64_MAX;
    for (;;) {
      const ssize_t n = ReadSome(output.read.Get(), got.data(), pauses.Size(got.size()));
      if (n <= 0) {
        break;
      }
      const auto size = static_cast<std::size_t>(n);
      testsupport::FillStream(expected.data(), received, size, seed);
      if (firstWrong == UINT64_MAX && std::memcmp(got.data(), expected.data(), size) != 0) {
        firstWrong =
            received +
            static_cast<std::uint64_t>(
                std::mismatch(got.begin(), got.begin() + n, expected.begin()).first - got.begin());
      }
      received += size;
      moved += size;
      pauses.MaybePause();
    }
    output.read.Reset();  // a hung tool gets EPIPE instead of blocking the feeder's join
    feeder.join();
    EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
    EXPECT_EQ(received, total);
    EXPECT_EQ(firstWrong, UINT64_MAX) << "first wrong byte at offset " << firstWrong;
    EXPECT_NE(tool.Stderr().find(std::to_string(total) + " bytes ("), std::string::npos)
        << tool.Stderr();
    EXPECT_EQ(ReportedDrops(tool.Stderr()), 0U);
  }
}

TEST(PipeTool, RefusesBadCommandLinesWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
    // Where the machine's memory may be the tighter limit (a 32-bit host, an emulator that
    // reports little memory), the message that names it instead.
    const char* orElse = nullptr;
  };
  const Case cases[] = {
      {{"-m", "abc"}, "option -m: 'abc' is not a size"},
      {{"-m", "0"}, "option -m: '0' is not a size"},
      {{"-m", "12Q"}, "option -m: '12Q' is not a size"},
      {{"-m", "-5M"}, "option -m: '-5M' is not a size"},
      {{"-m", "99999999999999999999"}, "option -m: '99999999999999999999' is not a size"},
      {{"-m", "17179869184G"}, "option -m: '17179869184G' is not a size"},
      {{"-m", "4G", "--drop"},
       "option -m: '4G' is too large for --drop",
       "option -m: '4G' is more than the memory of this machine: the ring holds at most "},
      {{"-m", "1M", "-s", "1M"}, "option -m: '1M' is smaller than two blocks"},
      {{"-s", "16M"}, "option -m: the default ring size is smaller than two blocks"},
      {{"-s", "1G", "-m", "3G"}, "option -s: '1G' is too large"},
      {{"-s", ""}, "option -s: '' is not a size"},
      {{"-P", "101"}, "option -P: '101' is not a percentage"},
      {{"-P", "5%"}, "option -P: '5%' is not a percentage"},
      {{"-P", "-1"}, "option -P: '-1' is not a percentage"},
      {{"-m"}, "option -m needs a value"},
      {{"-m", "18446744073709551615"},
       sizeof(std::size_t) >= 8
           ? "option -m: '18446744073709551615' is more than the memory of this machine: the ring "
             "holds at most "
           : "option -m: '18446744073709551615' is too large",
       "option -m: '18446744073709551615' is more than the memory of this machine: the ring "
       "holds at most "},
      {{"-m", "1.5"}, "option -m: '1.5' is not a whole number of bytes"},
      {{"-s", "1.5"}, "option -s: '1.5' is not a whole number of bytes"},
      {{"-S", "1.5"}, "option -S: '1.5' is not a whole number of bytes"},
      {{"-r", "0.5"}, "option -r: '0.5' is not a whole number of bytes"},
      {{"-R", "2.25"}, "option -R: '2.25' is not a whole number of bytes"},
      {{"-p", "20"}, "option -p: needs -P"},
      {{"--drop=1"}, "option --drop does not take a value"},
      {{"--version=1"}, "option --version does not take a value"},
      {{"--help=x"}, "option --help does not take a value"},
      {{"--drop", "-xq"}, "unknown option -x"},
      {{"-m", "5G", "--drop"},
       "option -m: '5G' is too large for --drop: with blocks of 1048576 bytes the ring holds at "
       "most 3.99G (4291821568 bytes)",
       "option -m: '5G' is more than the memory of this machine: the ring holds at most "},
      {{"-m", "10%%"}, "option -m: '10%%' is not a size"},
      {{"-o", "-", "-o", "-"}, "option -o: standard output ('-') is named more than once"},
      {{"-i", "a", "-i", "b"}, "option -i: takes one input only (the input is already 'a')"},
      {{"--drop", "-o", "a", "-o", "b"}, "option --drop: takes one output only"},
      {{"-P", "20", "-p", "50"}, "option -p: 50 is above -P 20"},
      {{"--drop", "-B"}, "option -B: --drop writes whole reads, not fixed blocks"},
      {{"--direct", "-s", "1000"},
       "option --direct: the block size (-s) must be a multiple of 4096 bytes"},
      {{"--direct", "--drop"}, "option --direct: --drop writes whole reads, not whole blocks"},
      {{"--log"}, "option --log needs a value"},
      {{"--interval", "0"}, "option --interval: '0' is not a number of seconds"},
      {{"--hash="}, "option --hash: '' has an empty digest name"},
#ifdef PELORA_PIPE_HASH
      {{"--hash=nosuchdigest"}, "option --hash: unknown digest 'nosuchdigest'"},
#endif
      {{"-x"}, "unknown option -x"},
      {{"--dorp"}, "unknown option --dorp"},
      {{"-i", "a", "b"}, "unexpected argument 'b' (the input is already 'a' from -i"},
      {{"a", "-", "-"}, "standard input ('-') is named more than once"},
      {{"-l", "--drop"}, "option -l: not with --drop"},
      {{"-t", "-F", "%b"}, "option -t: not with -F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    TempFile out;
    Fd outFd = OpenFile(out.Path().c_str(), O_WRONLY);
    ToolProcess tool(c.args, {-1, outFd.Get()});
    EXPECT_EQ(tool.Wait(), 2);
    const std::string err = tool.Stderr();
    const bool named =
        err.rfind(std::string("pelora-pipe: ") + c.message, 0) == 0 ||
        (c.orElse != nullptr && err.rfind(std::string("pelora-pipe: ") + c.orElse, 0) == 0);
    EXPECT_TRUE(named) << err;
    EXPECT_NE(err.find("Try 'pelora-pipe -h' for help."), std::string::npos) << err;
    EXPECT_EQ(out.Read(), "");
  }
}

TEST(PipeTool, ASecondInputIsRefusedNotPutInPlaceOfTheFirst) {
  TempFile a;
  TempFile b;
  a.Write(std::vector<unsigned char>(4096, 'a'));
  b.Write(std::vector<unsigned char>(4096, 'b'));
  TempFile out;
  Fd outFd = OpenFile(out.Path().c_str(), O_WRONLY);
  ToolProcess tool({"-i", a.Path(), "-i", b.Path()}, {-1, outFd.Get()});
  EXPECT_EQ(tool.Wait(), 2);
  const std::string refused =
      "pelora-pipe: option -i: takes one input only (the input is already '" + a.Path() + "')\n";
  EXPECT_EQ(tool.Stderr().rfind(refused, 0), 0U) << tool.Stderr();
  EXPECT_EQ(out.Read(), "");
}

// FILE operands are read one after the other, '-' (standard input) among them, into one stream.
TEST(PipeTool, SeveralInputsAreReadInOrderAsOneStream) {
  const testsupport::ScratchDir scratch;
  const std::string a = e2e::WriteData(scratch, 1 << 20, 1);
  const std::string b = e2e::WriteData(scratch, 3000, 2);
  const std::string empty = e2e::WriteData(scratch, 0, 3);
  std::vector<unsigned char> piped(100000);
  testsupport::FillStream(piped.data(), 0, piped.size(), 4);
  Pipe input = MakePipe();
  Pipe output = MakePipe();
  ToolProcess tool({"-n", "-s", "64k", a, empty, "-", b, a},
                   {input.read.Get(), output.write.Get()});
  input.read.Reset();
  output.write.Reset();
  std::thread feeder([&] {
    (void)WriteAll(input.write.Get(), piped.data(), piped.size());
    input.write.Reset();
  });
  const std::vector<unsigned char> received = ReadToEnd(output.read.Get());
  feeder.join();
  ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();
  const std::string expected = e2e::ReadFile(a) + std::string(piped.begin(), piped.end()) +
                               e2e::ReadFile(b) + e2e::ReadFile(a);
  EXPECT_TRUE(std::string(received.begin(), received.end()) == expected);
  // A pipe among them: no total, so -n ends with the bytes rather than a percentage.
  const std::string err = tool.Stderr();
  EXPECT_NE(err.rfind(std::to_string(expected.size()) + "\n"), std::string::npos) << err;
}

TEST(PipeTool, TheTotalOfSeveralFilesIsTheirSum) {
  const testsupport::ScratchDir scratch;
  const std::string small = e2e::WriteData(scratch, 64 << 10, 1);
  const std::string large = e2e::WriteData(scratch, 2 << 20, 2);
  const std::uint64_t sum = (64 << 10) * 2 + (2 << 20);
  // Held to 2 MiB/s: the first line comes long before a MiB has gone through.
  ToolProcess tool(
      {"-n", "-F", "%L %p", "-R", "2M", "-s", "64k", "--interval", "0.05", small, small, large});
  ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();
  std::istringstream lines(tool.Stderr());
  std::string first;
  ASSERT_TRUE(std::getline(lines, first)) << tool.Stderr();
  const std::uint64_t left = std::strtoull(first.c_str(), nullptr, 10);
  EXPECT_GT(left, sum - (1 << 20)) << first;  // of the sum, not of the first file (64 KiB)
  EXPECT_LE(left, sum) << first;
  std::string last = first;
  for (std::string line; std::getline(lines, line);) {
    last = line;
  }
  EXPECT_EQ(last, "0 100") << tool.Stderr();
}

// All inputs are opened before anything is read: one that cannot be read fails the run, named,
// with nothing read from the others and nothing written.
TEST(PipeTool, AnInputThatCannotBeOpenedFailsTheRunBeforeAnythingIsRead) {
  const testsupport::ScratchDir scratch;
  const std::string a = e2e::WriteData(scratch, 5000, 1);
  const std::string before = e2e::ReadFile(a);
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string message;
  };
  const Case cases[] = {
      {"missing",
       {a, "-", scratch.File("missing")},
       "pelora-pipe: cannot open " + scratch.File("missing") + ": No such file or directory\n"},
      {"directory",
       {"-", scratch.File("."), a},
       "pelora-pipe: cannot read " + scratch.File(".") + ": Is a directory\n"},
      {"an output among the inputs",
       {"-", a, "-o", a, "--overwrite"},
       "pelora-pipe: " + a + " is the input file " + a + ": refusing to write it onto itself\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile out;
    Fd outFd = OpenFile(out.Path().c_str(), O_WRONLY);
    Pipe input = MakePipe();
    const std::vector<unsigned char> waiting(4096, 'w');
    ASSERT_TRUE(WriteAll(input.write.Get(), waiting.data(), waiting.size()));
    input.write.Reset();
    ToolProcess tool(Plus({"-s", "1k"}, c.files), {input.read.Get(), outFd.Get()});
    EXPECT_EQ(tool.Wait(), 1) << tool.Stderr();
    EXPECT_EQ(tool.Stderr(), c.message);
    EXPECT_EQ(out.Read(), "");
    EXPECT_EQ(ReadToEnd(input.read.Get()).size(), waiting.size()) << "read although refused";
    EXPECT_TRUE(e2e::ReadFile(a) == before);
  }
}

// Line mode counts line feeds (or NULs) exactly, wherever the reads cut the lines; a last line
// without one is not counted, as pv and wc -l do not count it.
TEST(PipeTool, LineModeCountsEveryLineWhereverTheReadsCutThem) {
  std::mt19937 rng(11);
  struct Stream {
    std::string bytes;
    std::uint64_t lines = 0;
  };
  const auto make = [&rng](char separator, bool tail) {
    Stream s;
    for (int k = 0; k < 20000; ++k) {
      s.bytes.append(rng() % 200, separator == '\n' ? 'x' : '\n');  // empty lines too
      s.bytes += separator;
      ++s.lines;
    }
    if (tail) {
      s.bytes += "tail";
    }
    return s;
  };
  const Stream lines = make('\n', true);
  const Stream records = make('\0', false);
  TempFile linesFile;
  linesFile.Write({lines.bytes.begin(), lines.bytes.end()});
  TempFile recordsFile;
  recordsFile.Write({records.bytes.begin(), records.bytes.end()});
  const std::string half = std::to_string(lines.lines * 2);
  struct Case {
    std::vector<std::string> args;
    const Stream& stream;
    std::string last;  // the last line on standard error
  };
  const Case cases[] = {
      {{"-l", "-n", linesFile.Path()}, lines, std::to_string(lines.lines)},
      {{"--lines", "-n", "-S", half, linesFile.Path()}, lines, "50"},
      {{"-0", "-n", "-F", "%b", recordsFile.Path()}, records, std::to_string(records.lines)},
      {{"-l", "-f", linesFile.Path()},
       lines,
       "pelora-pipe: " + std::to_string(lines.lines) + " lines (" +
           std::to_string(lines.bytes.size()) + " bytes) in "},
      {{"-l", "-f", "-0", recordsFile.Path(), linesFile.Path()},
       lines,  // "tail" and the lines of the second file hold no NUL
       "pelora-pipe: " + std::to_string(records.lines) + " lines ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    TempFile out;
    Fd outFd = OpenFile(out.Path().c_str(), O_WRONLY);
    // Blocks of 1000 bytes in a ring of 64 KiB: many reads, each cutting a line apart.
    ToolProcess tool(Plus({"-s", "1000", "-m", "64k"}, c.args), {-1, outFd.Get()});
    ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();
    const std::string err = tool.Stderr();
    const std::size_t start = err.find_last_of("\r\n", err.size() - 2);  // -f redraws with \r
    const std::string last = err.substr(start == std::string::npos ? 0 : start + 1);
    EXPECT_EQ(last.rfind(c.last, 0), 0U) << err;
    if (c.args.back() == linesFile.Path() && c.args.size() == 3) {
      EXPECT_TRUE(out.Read() == c.stream.bytes);
    }
  }
}

TEST(PipeTool, HelpAndVersionGoToStandardOutput) {
  for (const std::string option : {"-h", "--help", "--version"}) {
    SCOPED_TRACE(option);
    TempFile out;
    Fd outFd = OpenFile(out.Path().c_str(), O_WRONLY);
    ToolProcess tool({option}, {-1, outFd.Get()});
    EXPECT_EQ(tool.Wait(), 0);
    EXPECT_EQ(tool.Stderr(), "");
    const std::string expected = option == "--version"
                                     ? std::string("pelora-pipe (pelora) ") + PELORA_VERSION + "\n"
                                     : std::string("Usage: pelora-pipe [OPTION]...");
    EXPECT_EQ(out.Read().rfind(expected, 0), 0U) << out.Read();
    std::istringstream lines(out.Read());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 80U) << line;  // readable in an 80-column terminal
    }
  }
}

TEST(PipeTool, FailingInputOrOutputExitsWithTheFileAndTheError) {
  TempFile data;
  data.Write(std::vector<unsigned char>(1 << 20, 'x'));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* output;  // a path to open as standard output, or nullptr
    const char* message;
  };
  const Case cases[] = {
      {"full device",
       {"-i", data.Path()},
       "/dev/full",
       "write error on standard output: No space left on device"},
      {"output in a missing directory",
       {"-i", data.Path(), "-o", "/nonexistent/out.bin"},
       nullptr,
       "cannot open /nonexistent/out.bin: No such file or directory"},
      {"missing input",
       {"-i", "/nonexistent/in.bin"},
       nullptr,
       "cannot open /nonexistent/in.bin: No such file or directory"},
      {"input that cannot be read", {"-i", "/"}, nullptr, "read error on /: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd out;
    if (c.output != nullptr) {
      out = OpenFile(c.output, O_WRONLY);
    }
    ToolProcess tool(c.args, {-1, out.Get()});
    EXPECT_EQ(tool.Wait(), 1);
    EXPECT_NE(tool.Stderr().find(std::string("pelora-pipe: ") + c.message + "\n"),
              std::string::npos)
        << tool.Stderr();
  }
}

TEST(PipeTool, NeverEmptiesAFileItWasNotAskedToReplace) {
  TempFile input;
  input.Write({'i', 'n'});
  TempFile existing;  // mkstemp made it: it exists
  existing.Write({'o', 'l', 'd'});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // nullptr: success
    std::string inputAfter;
    std::string existingAfter;
  };
  const Case cases[] = {
      {"existing output",
       {"-i", input.Path(), "-o", existing.Path()},
       "pelora-pipe: not replacing the existing file ",
       "in",
       "old"},
      {"output is the input, overwrite asked",
       {"-i", input.Path(), "-o", input.Path(), "--overwrite"},
       " is the input file ",
       "in",
       "old"},
      {"empty output name",
       {"-i", input.Path(), "-o", ""},
       "pelora-pipe: cannot open '': No such file or directory\n",
       "in",
       "old"},
      {"empty input name",
       {"-i", "", "-o", existing.Path(), "--overwrite"},
       "pelora-pipe: cannot open '': No such file or directory\n",
       "in",
       "old"},
      {"existing output, overwrite asked",
       {"-i", input.Path(), "-o", existing.Path(), "--overwrite"},
       nullptr,
       "in",
       "in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile out;  // standard output: must stay empty
    Fd outFd = OpenFile(out.Path().c_str(), O_WRONLY);
    ToolProcess tool(c.args, {-1, outFd.Get()});
    EXPECT_EQ(tool.Wait(), c.message != nullptr ? 1 : 0) << tool.Stderr();
    if (c.message != nullptr) {
      EXPECT_NE(tool.Stderr().find(c.message), std::string::npos) << tool.Stderr();
    }
    EXPECT_EQ(input.Read(), c.inputAfter);
    EXPECT_EQ(existing.Read(), c.existingAfter);
    EXPECT_EQ(out.Read(), "");
  }
}

// A closed standard descriptor that the run uses is an error, before anything is read; one it
// does not use is kept from being taken over by the files and pipes the tool opens.
TEST(PipeTool, ClosedStandardDescriptorsAreRefusedWhenUsedAndNotTakenOver) {
  TempFile data;
  const std::vector<unsigned char> bytes(300000, 'd');
  data.Write(bytes);
  const std::string whole(bytes.begin(), bytes.end());
  enum class Source { kFile, kPipe };  // -i data, or data waiting on standard input
  struct Case {
    const char* what;
    int closed;
    int status;
    std::vector<std::string> args;  // -o OUT is added when `toFile`
    Source source;
    bool toFile;
    const char* message;  // standard error, when it is open
  };
  const std::string inputClosed = "pelora-pipe: standard input is closed\n";
  const std::string outputClosed = "pelora-pipe: standard output is closed\n";
  const Case cases[] = {
      {"input closed, used", 0, 1, {}, Source::kFile, true, inputClosed.c_str()},
      {"input closed, unused", 0, 0, {"-q", "-i", data.Path()}, Source::kFile, true, ""},
      {"output closed, used", 1, 1, {"-q"}, Source::kPipe, false, outputClosed.c_str()},
      {"output closed, used by -o -",
       1,
       1,
       {"-q", "-o", "-"},
       Source::kPipe,
       true,
       outputClosed.c_str()},
      {"output closed, used by -h", 1, 1, {"-h"}, Source::kPipe, false, outputClosed.c_str()},
      {"output closed, unused", 1, 0, {"-q"}, Source::kPipe, true, ""},
      // The progress text must not land in the data file.
      {"error closed, unused", 2, 0, {"-f", "-i", data.Path()}, Source::kFile, true, nullptr},
      {"error closed, used by a failure",
       2,
       1,
       {"-i", data.Path() + ".missing"},
       Source::kFile,
       true,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile out;
    std::vector<std::string> args = c.args;
    if (c.toFile) {
      args.insert(args.end(), {"-o", out.Path(), "--overwrite"});
    }
    Pipe input = MakePipe();
    ASSERT_TRUE(WriteAll(input.write.Get(), bytes.data(), 4096));  // what must stay unread
    input.write.Reset();
    ToolProcess tool(args, {c.source == Source::kPipe ? input.read.Get() : -1, -1, 0, {c.closed}});
    EXPECT_EQ(tool.Wait(), c.status) << tool.Stderr();
    if (c.message != nullptr) {
      EXPECT_EQ(tool.Stderr(), c.message);
    }
    if (c.status != 0) {
      EXPECT_EQ(out.Read(), "");
      if (c.source == Source::kPipe) {
        EXPECT_EQ(ReadToEnd(input.read.Get()).size(), 4096U) << "read although refused";
      }
    } else {
      EXPECT_EQ(out.Read(), c.source == Source::kFile ? whole : std::string(4096, 'd'));
    }
  }
}

TEST(PipeTool, DropBookkeepingStaysSmallForTinyBlocksInALargeRing) {
#ifdef PELORA_TEST_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  // A list of every possible piece would take 2 GiB for this ring of 256 MiB.
  TempFile data;
  std::vector<unsigned char> bytes(5000);
  testsupport::FillStream(bytes.data(), 0, bytes.size(), 3);
  data.Write(bytes);
  TempFile out;
  ToolProcess tool(
      {"--drop", "-m", "256M", "-s", "1", "-i", data.Path(), "-o", out.Path(), "--overwrite"},
      {-1, -1, rlim_t{1} << 30});
  EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
  EXPECT_EQ(out.Read(), std::string(bytes.begin(), bytes.end()));
}

TEST(PipeTool, SeveralOutputsEachGetTheWholeStreamAtTheirOwnPace) {
  const std::uint64_t total = testsupport::Scaled(std::uint64_t{24} << 20, 1 << 20);
  TempFile a;
  TempFile b;
  Pipe input = MakePipe();
  Pipe output = MakePipe();
  ToolProcess tool(
      {"-m", "1M", "-s", "64k", "-o", a.Path(), "-o", "-", "-o", b.Path(), "--overwrite"},
      {input.read.Get(), output.write.Get()});
  input.read.Reset();
  output.write.Reset();
  std::thread feeder([&] {
    std::vector<unsigned char> piece(100000);
    for (std::uint64_t sent = 0; sent < total;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - sent));
      testsupport::FillStream(piece.data(), sent, n, 21);
      if (!WriteAll(input.write.Get(), piece.data(), n)) {
        break;
      }
      sent += n;
    }
    input.write.Reset();
  });
  // Standard output is the slow one: the files must not wait for it beyond the ring.
  Pauses pauses(4, 30, 5);
  std::vector<unsigned char> received;
  unsigned char chunk[65536];
  for (ssize_t n; (n = ReadSome(output.read.Get(), chunk, pauses.Size(sizeof chunk))) > 0;) {
    received.insert(received.end(), chunk, chunk + n);
    pauses.MaybePause();
  }
  output.read.Reset();
  feeder.join();
  ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();
  std::vector<unsigned char> expected(static_cast<std::size_t>(total));
  testsupport::FillStream(expected.data(), 0, expected.size(), 21);
  const std::string whole(expected.begin(), expected.end());
  EXPECT_TRUE(received == expected);
  EXPECT_TRUE(a.Read() == whole);
  EXPECT_TRUE(b.Read() == whole);
}

TEST(PipeTool, AFailingOutputStopsAllUnlessTheOthersAreToGoOn) {
  TempFile data;
  std::vector<unsigned char> bytes(8 << 20);
  testsupport::FillStream(bytes.data(), 0, bytes.size(), 5);
  data.Write(bytes);
  for (const bool keepGoing : {false, true}) {
    SCOPED_TRACE(keepGoing ? "--keep-going" : "default");
    // Standard output is a pipe that nobody reads at first: a stuck output.
    Pipe output = MakePipe();
    std::vector<std::string> args{"-i", data.Path(), "-s", "64k", "-o", "/dev/full", "-o", "-"};
    if (keepGoing) {
      args.emplace_back("--keep-going");
    }
    ToolProcess tool(args, {-1, output.write.Get()});
    output.write.Reset();
    std::vector<unsigned char> received;
    if (keepGoing) {
      received = ReadToEnd(output.read.Get());
      EXPECT_EQ(tool.Wait(), 1);
      EXPECT_TRUE(received == bytes);
    } else {
      EXPECT_EQ(tool.Wait(), 1);  // the stuck output does not hold the stop up
      received = ReadToEnd(output.read.Get());
      EXPECT_LT(received.size(), bytes.size());
    }
    EXPECT_NE(
        tool.Stderr().find("pelora-pipe: write error on /dev/full: No space left on device\n"),
        std::string::npos)
        << tool.Stderr();
  }
}

// With --keep-going a failed output is told when it fails, while the others go on, and once.
TEST(PipeTool, KeepGoingReportsAFailedOutputAtOnce) {
  Pipe input = MakePipe();  // held open: the run goes on until the test ends it
  Pipe output = MakePipe();
  ToolProcess tool({"-q", "-o", "/dev/full", "-o", "-", "--keep-going"},
                   {input.read.Get(), output.write.Get()});
  input.read.Reset();
  output.write.Reset();
  const std::vector<unsigned char> piece(64 << 10, 'k');
  ASSERT_TRUE(WriteAll(input.write.Get(), piece.data(), piece.size()));
  const std::string message = "pelora-pipe: write error on /dev/full: No space left on device\n";
  const auto deadline = Clock::now() + kPatience;
  while (tool.Stderr().find(message) == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(tool.Stderr(), message) << "not told while the run goes on";
  EXPECT_TRUE(tool.Running());
  ASSERT_TRUE(WriteAll(input.write.Get(), piece.data(), piece.size()));  // the other goes on
  input.write.Reset();
  EXPECT_EQ(ReadToEnd(output.read.Get()).size(), 2 * piece.size());
  EXPECT_EQ(tool.Wait(), 1);
  EXPECT_EQ(tool.Stderr(), message);  // told once
}

#ifdef PELORA_PIPE_HASH
TEST(PipeTool, WhenEveryOutputHasFailedTheDigestAloneDoesNotKeepItReading) {
  Pipe input = MakePipe();  // stays open: only the failure can end the run
  ToolProcess tool({"-o", "/dev/full", "--keep-going", "--hash"}, {input.read.Get(), -1});
  input.read.Reset();
  const std::vector<unsigned char> some(4096, 'h');
  ASSERT_TRUE(WriteAll(input.write.Get(), some.data(), some.size()));
  EXPECT_EQ(tool.Wait(), 1);
  EXPECT_NE(tool.Stderr().find("write error on /dev/full"), std::string::npos) << tool.Stderr();
}

TEST(PipeTool, HashPrintsTheDigestsOfTheStream) {
  TempFile zeros;
  zeros.Write(std::vector<unsigned char>(1 << 20, 0));
  TempFile abc;
  abc.Write({'a', 'b', 'c'});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"-i", zeros.Path(), "--hash"},
       {"pelora-pipe: SHA256 = "
        "30e14955ebf1352266dc2ff8067e68104607e750abb9d3b36582b8af909fcb58\n"}},
      {{"-i", abc.Path(), "--hash=sha256,md5", "-q"},
       {"pelora-pipe: SHA256 = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n",
        "pelora-pipe: MD5 = 900150983cd24fb0d6963f7d28e17f72\n"}},
      {{"-i", zeros.Path(), "--hash", "--drop", "-s", "4k", "-m", "4M"},
       {"pelora-pipe: SHA256 = "
        "30e14955ebf1352266dc2ff8067e68104607e750abb9d3b36582b8af909fcb58\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempFile out;
    Fd outFd = OpenFile(out.Path().c_str(), O_WRONLY);
    ToolProcess tool(c.args, {-1, outFd.Get()});
    EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
    for (const std::string& line : c.lines) {
      EXPECT_NE(tool.Stderr().find(line), std::string::npos) << tool.Stderr();
    }
    EXPECT_EQ(out.Read().size(), c.args[1] == abc.Path() ? 3U : 1U << 20);
  }
}

// One digest named twice, by any of its names, is printed once.
TEST(PipeTool, HashPrintsADigestNamedTwiceOnce) {
  TempFile abc;
  abc.Write({'a', 'b', 'c'});
  for (const char* names : {"--hash=MD5,md5", "--hash=sha256,SHA2-256,sha256"}) {
    SCOPED_TRACE(names);
    ToolProcess tool({"-q", "-i", abc.Path(), names});
    EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
    const std::string err = tool.Stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// With files for outputs, the digest lines are the ones "sha256sum --tag" writes: "sha256sum -c"
// checks the files with them, and finds a file that changed since.
TEST(PipeTool, HashLinesOfFilesAreCheckedBySha256sum) {
  TempFile data;
  std::vector<unsigned char> bytes(3 << 20);
  testsupport::FillStream(bytes.data(), 0, bytes.size(), 9);
  data.Write(bytes);
  TempFile first;
  TempFile second;
  ToolProcess tool(
      {"-q", "-i", data.Path(), "--hash", "-o", first.Path(), "-o", second.Path(), "--overwrite"});
  ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();
  const std::string lines = tool.Stderr();
  EXPECT_EQ(lines.rfind("SHA256 (" + first.Path() + ") = ", 0), 0U) << lines;
  EXPECT_NE(lines.find("\nSHA256 (" + second.Path() + ") = "), std::string::npos) << lines;
  TempFile sums;
  sums.Write(std::vector<unsigned char>(lines.begin(), lines.end()));
  const auto check = [&] {
    e2e::Process sha256sum({"sha256sum", "--strict", "-c", sums.Path()}, {});
    return sha256sum.Wait();
  };
  const int status = check();
  if (status == 127) {
    GTEST_SKIP() << "no sha256sum here";
  }
  EXPECT_EQ(status, 0);
  bytes[12345] ^= 1;
  second.Write(bytes);
  EXPECT_EQ(check(), 1);
}

// A file name with a backslash or a line break is escaped as "sha256sum --tag" escapes it, so
// that the line stays one line and "sha256sum -c" finds the file.
TEST(PipeTool, HashLinesEscapeOddFileNamesAsSha256sumDoes) {
  TempFile data;
  data.Write(std::vector<unsigned char>(4096, 'x'));
  const std::string odd = data.Path() + ".a\\b\nc\rd";
  ToolProcess tool({"-q", "-i", data.Path(), "--hash", "-o", odd});
  const int status = tool.Wait();
  const std::string lines = tool.Stderr();
  TempFile sums;
  sums.Write(std::vector<unsigned char>(lines.begin(), lines.end()));
  e2e::Process sha256sum({"sha256sum", "--strict", "-c", sums.Path()}, {});
  const int checked = sha256sum.Wait();
  unlink(odd.c_str());
  ASSERT_EQ(status, 0) << lines;
  EXPECT_EQ(lines.rfind("\\SHA256 (" + data.Path() + ".a\\\\b\\nc\\rd) = ", 0), 0U) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  if (checked == 127) {
    GTEST_SKIP() << "no sha256sum here";
  }
  EXPECT_EQ(checked, 0) << lines;
}
#endif

TEST(PipeTool, FixedBlocksMakeEveryWriteOneBlockButTheLast) {
#ifndef O_DIRECT
  GTEST_SKIP() << "needs a pipe in packet mode";
#else
  // In packet mode each write(2) of up to a page is one packet, and each read(2) returns one.
  for (const bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "-B" : "without -B");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_DIRECT | O_CLOEXEC), 0) << std::strerror(errno);
    Pipe output{Fd(fds[0]), Fd(fds[1])};
    Pipe input = MakePipe();
    std::vector<std::string> args{"-s", "4096", "-m", "64k"};
    if (fixed) {
      args.emplace_back("-B");
    }
    ToolProcess tool(args, {input.read.Get(), output.write.Get()});
    input.read.Reset();
    output.write.Reset();
    const std::size_t total = 200 * 1000 + 123;
    std::thread feeder([&] {
      const std::vector<unsigned char> piece(1000, 'b');
      for (std::size_t sent = 0; sent < total;) {  // in pieces smaller than a block
        const std::size_t n = std::min<std::size_t>(piece.size(), total - sent);
        if (!WriteAll(input.write.Get(), piece.data(), n)) {
          break;
        }
        sent += n;
        // Long enough that even an emulated writer drains a piece before the next comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      input.write.Reset();
    });
    std::vector<std::size_t> packets;
    unsigned char packet[65536];
    for (ssize_t n; (n = ReadSome(output.read.Get(), packet, sizeof packet)) > 0;) {
      packets.push_back(static_cast<std::size_t>(n));
    }
    feeder.join();
    EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
    std::size_t sum = 0;
    std::size_t odd = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      sum += packets[i];
      if (packets[i] != 4096 && i + 1 < packets.size()) {
        ++odd;
      }
    }
    EXPECT_EQ(sum, total);
    if (fixed) {
      EXPECT_EQ(odd, 0U);
      EXPECT_EQ(packets.back(), total % 4096);
    } else {
      EXPECT_GT(odd, 0U);  // the check above can tell
    }
  }
#endif
}

TEST(PipeTool, RateLimitsHoldTheStreamBack) {
  TempFile data;
  data.Write(std::vector<unsigned char>(1 << 20, 'r'));
  for (const char* option : {"-r", "-R", "-L"}) {
    SCOPED_TRACE(option);
    const auto start = Clock::now();
    ToolProcess tool({"-i", data.Path(), option, "2M", "-s", "64k"}, {});
    EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
    // Half a second at 2 MiB/s; only a lower bound, CI machines are slow, not fast.
    EXPECT_GE(Clock::now() - start, milliseconds(400));
  }
}

TEST(PipeTool, NumericModeAndNamePrefix) {
  TempFile data;
  data.Write(std::vector<unsigned char>(1 << 20, 'n'));
  {
    ToolProcess tool({"-i", data.Path(), "-n", "-S", "2M", "-R", "4M", "--interval", "0.05"}, {});
    EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
    std::istringstream lines(tool.Stderr());
    std::string line;
    int numbers = 0;
    int last = -1;
    while (std::getline(lines, line)) {  // numbers only: no summary
      ASSERT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << line;
      const int percent = std::stoi(line);
      EXPECT_GE(percent, last);
      EXPECT_LE(percent, 50);  // half of the size given with -S
      last = percent;
      ++numbers;
    }
    EXPECT_GE(numbers, 3) << tool.Stderr();
    EXPECT_EQ(last, 50) << tool.Stderr();  // the last line has the final figures
  }
  // Slowed down so that a progress line is drawn before the end, however fast the machine.
  ToolProcess tool({"-i", data.Path(), "-f", "-N", "source", "-R", "4M", "--interval", "0.05"}, {});
  EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
  EXPECT_EQ(tool.Stderr().rfind("source: ", 0), 0U) << tool.Stderr();
  EXPECT_NE(tool.Stderr().find("pelora-pipe: source: 1048576 bytes"), std::string::npos)
      << tool.Stderr();
}

// Runs the tool with standard error on a pseudo-terminal of `columns`, resized to `resizeTo`
// columns (if not 0) a while into the run; returns what the terminal showed.
std::string RunOnTerminal(const std::vector<std::string>& args, unsigned short columns,
                          unsigned short resizeTo) {
  e2e::Terminal terminal = e2e::OpenTerminal(columns);
  e2e::ProcessSetup setup;
  setup.terminal = terminal.slave.Get();
  ToolProcess tool(args, setup);
  terminal.slave.Reset();  // so that the terminal ends when the tool closes it
  std::string shown;
  const auto start = Clock::now();
  bool resized = resizeTo == 0;
  for (;;) {
    if (!resized && Clock::now() - start > milliseconds(300)) {
      EXPECT_TRUE(terminal.Resize(resizeTo));
      resized = true;
    }
    if (Clock::now() - start > kPatience) {
      ADD_FAILURE() << "pelora-pipe did not finish on the terminal";
      tool.Signal(SIGKILL);
      break;
    }
    pollfd p{terminal.master.Get(), POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      continue;
    }
    char chunk[4096];
    const ssize_t got = read(terminal.master.Get(), chunk, sizeof chunk);
    if (got <= 0) {  // EIO once the tool has closed its side
      break;
    }
    shown.append(chunk, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(tool.Wait(), 0) << shown;
  return shown;
}

// The lines the terminal showed, one per carriage return or line feed, escapes removed.
std::vector<std::string> ShownLines(std::string text) {
  for (std::size_t at; (at = text.find("\033[K")) != std::string::npos;) {
    text.erase(at, 3);
  }
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) {
        lines.push_back(line);
      }
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) {
    lines.push_back(line);
  }
  return lines;
}

TEST(PipeTool, ProgressFitsTheTerminalAndFollowsItsWidth) {
  TempFile data;
  data.Write(std::vector<unsigned char>(3 << 19, 't'));  // 1.5 MiB, a known total
  struct Case {
    unsigned short columns;
    unsigned short resizeTo;
  };
  for (const Case& c : {Case{80, 0}, Case{40, 0}, Case{80, 40}}) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns, then " + std::to_string(c.resizeTo));
    const std::string shown = RunOnTerminal(
        {"-i", data.Path(), "-R", "2M", "-s", "64k", "--interval", "0.05"}, c.columns, c.resizeTo);
    const std::vector<std::string> lines = ShownLines(shown);
    ASSERT_GE(lines.size(), 3U) << shown;
    const std::string& summary = lines.back();
    EXPECT_EQ(summary.rfind("pelora-pipe: 1572864 bytes ", 0), 0U) << shown;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_LE(lines[i].size(), c.columns) << lines[i];
      EXPECT_NE(lines[i].find("/s]"), std::string::npos) << lines[i];
    }
    if (c.resizeTo != 0) {  // the last progress line came after the resize
      EXPECT_LE(lines[lines.size() - 2].size(), c.resizeTo) << shown;
    }
    if (c.columns == 80 && c.resizeTo == 0) {  // room for the percentage and the ETA
      EXPECT_NE(lines[lines.size() - 2].find("ETA "), std::string::npos) << shown;
    }
  }
}

TEST(PipeTool, ClosedPipeDownstreamStopsAReaderWaitingForInput) {
  // The input stays open and idle, so the reader sits in read(2) when the write fails.
  Pipe input = MakePipe();
  Pipe output = MakePipe();
  ToolProcess tool({}, {input.read.Get(), output.write.Get()});
  input.read.Reset();
  output.write.Reset();
  output.read.Reset();
  const std::vector<unsigned char> some(4096, 'y');
  ASSERT_TRUE(WriteAll(input.write.Get(), some.data(), some.size()));
  EXPECT_EQ(tool.Wait(), 1);
  EXPECT_NE(tool.Stderr().find("pelora-pipe: write error on standard output: Broken pipe\n"),
            std::string::npos)
      << tool.Stderr();
}

// Whether a child limited to `limit` bytes of address space is refused a mapping of `bytes`.
// Not under qemu-user, which ignores its guest's address-space limit (it would bind the emulator).
bool LimitRefusesMapping(rlim_t limit, std::size_t bytes) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit asLimit{limit, limit};
    setrlimit(RLIMIT_AS, &asLimit);
    const void* map =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    _exit(map == MAP_FAILED ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(PipeTool, ReportsARingThatMemoryCannotHold) {
#ifdef PELORA_TEST_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  constexpr rlim_t kLimit = rlim_t{1} << 30;
  if (!LimitRefusesMapping(kLimit, std::size_t{3} << 30)) {
    GTEST_SKIP() << "RLIMIT_AS is not enforced here (qemu-user ignores it), so no allocation "
                    "can be made to fail";
  }
  ToolProcess tool({"-m", "3G"}, {-1, -1, kLimit});
  EXPECT_EQ(tool.Wait(), 1);
  EXPECT_NE(tool.Stderr().find("pelora-pipe: cannot allocate a ring of 3221225472 bytes: Cannot "
                               "allocate memory\n"),
            std::string::npos)
      << tool.Stderr();
}

// A record of the drop test: its number, its length, then bytes that follow from the number.
constexpr std::size_t kRecordHeader = 12;

void MakeRecord(std::uint32_t number, std::uint32_t length, unsigned char* out) {
  testsupport::FillStream(out, 0, length, number);
  std::memcpy(out, &number, sizeof number);
  std::memcpy(out + 4, &length, sizeof length);
}

TEST(PipeTool, DropModeLosesWholePiecesAndCountsEveryByte) {
#ifndef O_DIRECT
  GTEST_SKIP() << "needs a pipe in packet mode";
#else
  // In packet mode every read(2) of the tool returns exactly one write of the feeder, so each
  // record is one piece of the ring, and a piece cut in two shows as a broken record.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_DIRECT | O_CLOEXEC), 0) << std::strerror(errno);
  Pipe input{Fd(fds[0]), Fd(fds[1])};
  Pipe output = MakePipe();
  ToolProcess tool({"--drop", "-m", "256k", "-s", "8k"}, {input.read.Get(), output.write.Get()});
  input.read.Reset();
  output.write.Reset();

  // About 40 MiB at full size and never below 8 MiB, far more than the slow sink below takes in.
  const auto records = static_cast<std::uint32_t>(
      testsupport::Scaled(std::uint64_t{20000} * 2048, std::uint64_t{8} << 20) / 2048);
  std::mt19937 rng(5);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a fixed seed repeats a failure
  std::vector<std::uint32_t> lengths(records);
  std::uint64_t fed = 0;
  for (std::uint32_t& length : lengths) {
    length = static_cast<std::uint32_t>(kRecordHeader + rng() % (PIPE_BUF - kRecordHeader + 1));
    fed += length;
  }
  std::atomic<std::uint64_t> moved{0};
  const Watchdog watchdog("the drop test", 2 * kPatience, [&] { return moved.load(); });
  std::thread feeder([&] {
    unsigned char record[PIPE_BUF];
    for (std::uint32_t i = 0; i < records; ++i) {
      MakeRecord(i, lengths[i], record);
      if (!WriteAll(input.write.Get(), record, lengths[i])) {
        break;
      }
    }
    input.write.Reset();
  });

  // A slow sink: small reads with a pause after each.
  std::vector<unsigned char> received;
  unsigned char chunk[8192];
  for (ssize_t n; (n = ReadSome(output.read.Get(), chunk, sizeof chunk)) > 0;) {
    received.insert(received.end(), chunk, chunk + n);
    moved += static_cast<std::uint64_t>(n);
    std::this_thread::sleep_for(milliseconds(1));
  }
  output.read.Reset();
  feeder.join();
  ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();

  std::int64_t previous = -1;
  unsigned char expected[PIPE_BUF];
  for (std::size_t at = 0; at < received.size();) {
    ASSERT_LE(at + kRecordHeader, received.size()) << "a broken record at the end";
    std::uint32_t number = 0;
    std::memcpy(&number, received.data() + at, sizeof number);
    ASSERT_LT(number, records) << "not the start of a record at " << at;
    ASSERT_GT(std::int64_t{number}, previous) << "out of order at " << at;
    const std::uint32_t length = lengths[number];
    ASSERT_LE(at + length, received.size()) << "record " << number << " cut short";
    MakeRecord(number, length, expected);
    ASSERT_EQ(std::memcmp(received.data() + at, expected, length), 0) << "record " << number;
    previous = number;
    at += length;
  }
  const std::uint64_t dropped = ReportedDrops(tool.Stderr());
  EXPECT_EQ(fed, received.size() + dropped) << tool.Stderr();
  EXPECT_GT(dropped, 0U);
  // How much gets through depends on how the threads were scheduled against the feeder; only
  // that the stream was not dropped whole is certain.
  EXPECT_GT(received.size(), 0U);
#endif
}

TEST(PipeTool, QuietDropModeStillReportsWhatItDropped) {
  Pipe input = MakePipe();
  Pipe output = MakePipe();
  ToolProcess tool({"--drop", "-q", "-m", "64k", "-s", "4k"},
                   {input.read.Get(), output.write.Get()});
  input.read.Reset();
  output.write.Reset();
  // Nobody reads until all is fed: far more than the ring and the output pipe hold is dropped.
  const std::vector<unsigned char> bytes(4 << 20, 'q');
  ASSERT_TRUE(WriteAll(input.write.Get(), bytes.data(), bytes.size()));
  input.write.Reset();
  const std::vector<unsigned char> received = ReadToEnd(output.read.Get());
  ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();
  EXPECT_EQ(tool.Stderr(),
            "pelora-pipe: " + std::to_string(bytes.size() - received.size()) + " bytes dropped\n");
  EXPECT_LT(received.size(), bytes.size());
}

// Feeds `bytes` into the tool and waits until it has read them all from the pipe.
bool FeedAndWaitUntilRead(int fd, const std::vector<unsigned char>& bytes) {
  if (!WriteAll(fd, bytes.data(), bytes.size())) {
    return false;
  }
  const auto deadline = Clock::now() + kPatience;
  for (int pending = 1; Clock::now() < deadline;) {
    if (ioctl(fd, FIONREAD, &pending) != 0 || pending == 0) {
      return pending == 0;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  ADD_FAILURE() << "pelora-pipe did not read its input";
  return false;
}

TEST(PipeTool, SigtermOrSighupStopsReadingAndFlushesWhatIsBuffered) {
  for (const int signo : {SIGTERM, SIGHUP}) {
    const std::string name = signo == SIGTERM ? "SIGTERM" : "SIGHUP";
    SCOPED_TRACE(name);
    Pipe input = MakePipe();
    Pipe output = MakePipe();
    ToolProcess tool({"-s", "64k"}, {input.read.Get(), output.write.Get()});
    input.read.Reset();
    output.write.Reset();
    // More than the output pipe holds, so part of it waits in the ring; the input stays open.
    std::vector<unsigned char> bytes(8 << 20);
    testsupport::FillStream(bytes.data(), 0, bytes.size(), 99);
    ASSERT_TRUE(FeedAndWaitUntilRead(input.write.Get(), bytes));
    ASSERT_TRUE(tool.Signal(signo));
    const std::vector<unsigned char> received = ReadToEnd(output.read.Get());
    EXPECT_EQ(tool.Wait(), 128 + signo);
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes);
    const std::string err = tool.Stderr();
    EXPECT_EQ(err.rfind("pelora-pipe: 8388608 bytes (8.00 MiB) in "), 0U) << err;
    EXPECT_NE(err.find(", stopped by " + name + "\n"), std::string::npos) << err;
  }
}

TEST(PipeTool, SecondSigintStopsAtOnceThoughTheSinkIsStuck) {
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking output" : "blocking output");
    Pipe input = MakePipe();
    Pipe output = MakePipe();
    if (nonBlocking) {  // as when another process shares the descriptor with O_NONBLOCK set
      ASSERT_EQ(fcntl(output.write.Get(), F_SETFL, O_NONBLOCK), 0);
    }
    ToolProcess tool({}, {input.read.Get(), output.write.Get()});
    input.read.Reset();
    output.write.Reset();
    std::vector<unsigned char> bytes(8 << 20, 'z');
    ASSERT_TRUE(FeedAndWaitUntilRead(input.write.Get(), bytes));
    ASSERT_TRUE(tool.Signal(SIGINT));
    std::this_thread::sleep_for(milliseconds(100));  // the writer stays blocked: nobody reads
    ASSERT_TRUE(tool.Signal(SIGINT));
    EXPECT_EQ(tool.Wait(), 128 + SIGINT);
    const std::string err = tool.Stderr();
    EXPECT_NE(err.find(", stopped by SIGINT\n"), std::string::npos) << err;
    EXPECT_NE(err.find("pelora-pipe: stopped by a second SIGINT: "), std::string::npos) << err;
    EXPECT_NE(err.find(" bytes read were not written\n"), std::string::npos) << err;
  }
}

TEST(PipeTool, StandardErrorCarriesProgressOnlyWhenAsked) {
  struct Case {
    std::vector<std::string> args;
    bool progress;
    bool summary;
  };
  const Case cases[] = {
      {{}, false, true},  // standard error is a file here, not a terminal
      {{"-f"}, true, true},
      {{"-q"}, false, false},
      {{"-q", "-f"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no options" : c.args.front());
    Pipe input = MakePipe();
    ToolProcess tool(c.args, {input.read.Get(), -1});
    input.read.Reset();
    // Long enough for a few progress lines.
    const std::vector<unsigned char> piece(64 << 10, 'p');
    for (int i = 0; i < 16; ++i) {
      ASSERT_TRUE(WriteAll(input.write.Get(), piece.data(), piece.size()));
      std::this_thread::sleep_for(milliseconds(20));
    }
    input.write.Reset();
    EXPECT_EQ(tool.Wait(), 0);
    const std::string err = tool.Stderr();
    EXPECT_EQ(err.find("/s] ") != std::string::npos, c.progress) << err;
    EXPECT_EQ(err.find('\r') != std::string::npos, c.progress) << err;
    const std::string summary = "pelora-pipe: 1048576 bytes (1.00 MiB) in ";
    EXPECT_EQ(err.find(summary) != std::string::npos, c.summary) << err;
    if (c.summary) {
      EXPECT_EQ(err.back(), '\n');
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(err.find(", peak fill "), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// The number before "%" in the summary's ", peak fill N%"; -1 when there is none.
int ReportedPeakFill(const std::string& stderrText) {
  const auto at = stderrText.rfind(", peak fill ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no peak fill in: " << stderrText;
    return -1;
  }
  return static_cast<int>(
      std::strtol(stderrText.c_str() + at + std::strlen(", peak fill "), nullptr, 10));
}

TEST(PipeTool, ThePeakFillIsTheHighestFillOfTheRingAskedFor) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::size_t bytes;
    int least;  // the peak is at least this, and never past 100
  };
  const Case cases[] = {
      // A byte at a time through a ring of two: the reader refills each byte a writer gives
      // back at once, which once counted the byte twice (150%). One byte in it is 50%.
      {"two bytes", {"-s", "1", "-m", "2"}, 100000, 50},
      // A writer held to a rate far below the input's: the ring fills up, exactly.
      {"held back", {"-m", "64k", "-s", "4k", "-R", "2M"}, 512 << 10, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile data;
    data.Write(std::vector<unsigned char>(c.bytes, 'f'));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-i", data.Path()});
    ToolProcess tool(args, {});
    ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();
    const int peak = ReportedPeakFill(tool.Stderr());
    EXPECT_GE(peak, c.least) << tool.Stderr();
    EXPECT_LE(peak, 100) << tool.Stderr();
  }
}

// Streams `total` bytes through the tool started with `args` and checks every one. The stream
// is just the numbers of its 8-byte words: cheap to make and check at these sizes. The reading
// side starts once the feeder has sent `holdFirst` bytes, so that the ring fills up that far.
void CarryWords(const std::vector<std::string>& args, std::uint64_t total,
                std::uint64_t holdFirst) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  Pipe input = MakePipe();
  Pipe output = MakePipe();
  ToolProcess tool(args, {input.read.Get(), output.write.Get()});
  input.read.Reset();
  output.write.Reset();

  const auto fillWords = [](std::uint64_t offset, std::vector<std::uint64_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      words[i] = offset / 8 + i;
    }
  };
  std::atomic<std::uint64_t> fed{0};
  std::atomic<bool> feederDone{false};
  std::thread feeder([&] {
    std::vector<std::uint64_t> words(kMiB / 8);
    for (std::uint64_t sent = 0; sent < total; sent += kMiB) {
      fillWords(sent, words);
      if (!WriteAll(input.write.Get(), reinterpret_cast<const unsigned char*>(words.data()),
                    kMiB)) {
        break;
      }
      fed.store(sent + kMiB);
    }
    input.write.Reset();
    feederDone.store(true);
  });
  const auto holdUntil = Clock::now() + 4 * kPatience;
  while (fed.load() < holdFirst && !feederDone.load() && Clock::now() < holdUntil) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_GE(fed.load(), holdFirst) << "the ring took less than it should hold";

  std::vector<std::uint64_t> expected(kMiB / 8);
  std::vector<unsigned char> got(kMiB);
  std::uint64_t received = 0;
  std::uint64_t firstWrong = UINT64_MAX;
  for (bool ended = false; !ended;) {
    std::size_t filled = 0;
    while (filled < got.size()) {
      const ssize_t n = ReadSome(output.read.Get(), got.data() + filled, got.size() - filled);
      if (n <= 0) {
        ended = true;
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
    fillWords(received, expected);
    if (firstWrong == UINT64_MAX && std::memcmp(got.data(), expected.data(), filled) != 0) {
      const auto* want = reinterpret_cast<const unsigned char*>(expected.data());
      firstWrong =
          received + static_cast<std::uint64_t>(
                         std::mismatch(got.data(), got.data() + filled, want).first - got.data());
    }
    received += filled;
  }
  output.read.Reset();
  feeder.join();
  EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
  EXPECT_EQ(received, total);
  EXPECT_EQ(firstWrong, UINT64_MAX) << "first wrong byte at offset " << firstWrong;
}

// --log FILE: what a cron job said at 3 am, readable at 9. Every line the tool writes to
// standard error as a message or a summary, and nothing else, is appended to the log after an
// ISO-8601 local time stamp; -q keeps the summary off standard error but not out of the log.
TEST(PipeToolLog, AppendsEveryMessageAndTheSummaryWithATimeStamp) {
  const testsupport::ScratchDir scratch;
  const std::string log = scratch.File("night.log");
  const std::string data = e2e::WriteData(scratch, 100000, 31);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* logged;  // a line the log must have (without its stamp)
    bool quiet;          // standard error has none of the summary
  };
  const Case cases[] = {
      {"a run",
       {"-N", "nightly", "-o", scratch.File("a")},
       0,
       "pelora-pipe: nightly: 100000 bytes (",
       false},
      {"a quiet run", {"-q", "-o", scratch.File("b")}, 0, "pelora-pipe: 100000 bytes (", true},
      {"a failing output",
       {"-o", "/dev/full"},
       1,
       "pelora-pipe: write error on /dev/full: No space left on device",
       false},
  };
  std::vector<std::string> expected;  // every run's lines, in order
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-i", data, "--log", log});
    ToolProcess tool(args);
    EXPECT_EQ(tool.Wait(), c.status) << tool.Stderr();
    std::istringstream lines(tool.Stderr());
    for (std::string line; std::getline(lines, line);) {
      expected.push_back(line);
    }
    if (c.quiet) {
      EXPECT_EQ(tool.Stderr(), "");
      expected.emplace_back(c.logged);  // the summary, checked by its start below
    }
  }
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  const std::regex stamp(
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2} ");
  std::istringstream lines(e2e::ReadFile(log));
  std::vector<std::string> logged;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, stamp)) << line;
    logged.push_back(line.substr(static_cast<std::size_t>(match.length(0))));
  }
  ASSERT_EQ(logged.size(), expected.size()) << e2e::ReadFile(log);
  for (std::size_t k = 0; k < logged.size(); ++k) {
    EXPECT_EQ(logged[k].rfind(expected[k], 0), 0U) << logged[k] << " / " << expected[k];
  }
  for (const Case& c : cases) {
    EXPECT_NE(e2e::ReadFile(log).find(std::string(" ") + c.logged), std::string::npos)
        << c.name << ": " << e2e::ReadFile(log);
  }
}

// A log that cannot be opened stops the run before any end is opened: status 1, as a refused
// -o FILE.
TEST(PipeToolLog, ALogThatCannotBeOpenedStopsTheRunBeforeItStarts) {
  const testsupport::ScratchDir scratch;
  const std::string log = scratch.File("missing/night.log");
  const std::string out = scratch.File("out");
  ToolProcess tool({"-o", out, "--log", log});
  EXPECT_EQ(tool.Wait(), 1);
  EXPECT_EQ(tool.Stderr(),
            "pelora-pipe: cannot open the log " + log + ": No such file or directory\n");
  struct stat st {};
  EXPECT_NE(stat(out.c_str(), &st), 0) << "the output was opened";
}

// --direct: -o files written with O_DIRECT, in whole blocks from the page-aligned ring, the
// tail of the stream after O_DIRECT is cleared. --sync: the files on stable storage first.

// A scratch directory beside the test program, on the build tree's file system (/tmp may be a
// tmpfs); removed with its files.
class BuildScratch {
 public:
  BuildScratch() {
    char exe[4096] = "";
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "./x";
    dir = dir.substr(0, dir.rfind('/') + 1) + "direct-XXXXXX";
    std::vector<char> name(dir.begin(), dir.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) {
      path_ = name.data();
    }
  }
  BuildScratch(const BuildScratch&) = delete;
  BuildScratch& operator=(const BuildScratch&) = delete;
  ~BuildScratch() {
    for (const std::string& file : made_) {
      unlink(file.c_str());
    }
    rmdir(path_.c_str());
  }
  bool Ok() const { return !path_.empty(); }
  std::string File(const std::string& name) {
    made_.push_back(path_ + "/" + name);
    return made_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> made_;
};

// Empty when a file at `path` can be opened with O_DIRECT and written a block; else why not.
std::string WhyNoDirect(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::string("O_DIRECT refused here: ") + std::strerror(errno);
  }
  void* block = nullptr;
  std::string why;
  if (posix_memalign(&block, 4096, 4096) != 0) {
    why = "no aligned memory";
  } else {
    std::memset(block, 0, 4096);
    if (write(fd, block, 4096) != 4096) {
      why = std::string("an O_DIRECT write failed here: ") + std::strerror(errno);
    }
  }
  std::free(block);
  close(fd);
  unlink(path.c_str());
  return why;
}

TEST(PipeToolDirect, WritesFilesIdenticalToTheInputWhateverTheirSize) {
  BuildScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  if (const std::string why = WhyNoDirect(scratch.File("probe")); !why.empty()) {
    GTEST_SKIP() << why;
  }
  struct Case {
    const char* name;
    std::size_t bytes;
    std::vector<std::string> args;
    bool throughPipe;  // the input from a pipe, in reads of any size, instead of -i
  };
  const Case cases[] = {
      {"empty", 0, {}, false},
      {"one byte", 1, {}, false},
      {"a page less one", 4095, {}, false},
      {"whole blocks", 3 * 65536, {}, false},
      {"blocks and a tail", 3 * 65536 + 100, {}, false},
      {"many times the ring, from a pipe", 5 * 1000000 + 7, {}, true},
      {"with --sync, and -B", 1000000 + 4097, {"--sync", "-B"}, false},
  };
  const testsupport::ScratchDir inputs;  // the input may be anywhere
  std::uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = e2e::WriteData(inputs, c.bytes, ++seed);
    const std::string out = scratch.File("out-" + std::to_string(seed));
    std::vector<std::string> args = {"-q", "--direct", "-m", "1M", "-s", "64k", "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Pipe input = MakePipe();
    if (!c.throughPipe) {
      args.insert(args.end(), {"-i", data});
    }
    ToolProcess tool(args, {c.throughPipe ? input.read.Get() : -1, -1});
    input.read.Reset();
    if (c.throughPipe) {
      const std::string bytes = e2e::ReadFile(data);
      ASSERT_TRUE(WriteAll(input.write.Get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()));
    }
    input.write.Reset();
    EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
    EXPECT_EQ(tool.Stderr(), "");
    EXPECT_EQ(e2e::FileSize(out), c.bytes);
    EXPECT_TRUE(e2e::ReadFile(out) == e2e::ReadFile(data));
  }
}

// Where strace(1) may trace the tool: every write to the file is one whole block with O_DIRECT
// set, the ring's wraps included, and O_DIRECT is cleared once, for the tail alone.
TEST(PipeToolDirect, EveryWriteButTheTailIsAWholeBlockPastThePageCache) {
  BuildScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  if (const std::string why = WhyNoDirect(scratch.File("probe")); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string strace = e2e::FindProgram("strace");
  if (strace.empty()) {
    GTEST_SKIP() << "needs strace(1)";
  }
  const testsupport::ScratchDir inputs;
  constexpr std::size_t kBytes = 40 * 65536 + 1234;  // past a ring of 1 MiB several times
  const std::string data = e2e::WriteData(inputs, kBytes, 61);
  const std::string out = scratch.File("out");
  const std::string trace = scratch.File("trace");
  e2e::Process run(
      e2e::Plus(
          {strace, "-f", "-qq", "-e", "trace=openat,fcntl,fcntl64,write", "-o", trace},
          e2e::ToolCommand({"-q", "--direct", "-m", "1M", "-s", "64k", "-i", data, "-o", out})),
      {});
  const int status = run.Wait();  // the tool's, as strace passes it on
  if (status != 0 && run.Stderr().find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "strace may not trace here: " << run.Stderr();
  }
  ASSERT_EQ(status, 0) << run.Stderr();
  ASSERT_TRUE(e2e::ReadFile(out) == e2e::ReadFile(data));
  std::istringstream lines(e2e::ReadFile(trace));
  const std::regex opened("openat\\(AT_FDCWD, \"" + out + "\", .*\\) = ([0-9]+)");
  std::string fd;
  // "W<length>" for a write (a line of its own, or one that another thread's call cut short),
  // "clear" for O_DIRECT cleared.
  std::vector<std::string> events;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (fd.empty() && std::regex_search(line, match, opened)) {
      fd = match[1];
      continue;
    }
    if (fd.empty()) {
      continue;
    }
    if (std::regex_search(line, match,
                          std::regex("write\\(" + fd + ", .*, ([0-9]+)(\\)| <unfinished)"))) {
      events.push_back("W" + std::string(match[1]));
    } else if ((line.find("fcntl(" + fd + ", F_SETFL, ") != std::string::npos ||
                line.find("fcntl64(" + fd + ", F_SETFL, ") != std::string::npos) &&  // i386
               line.find("O_DIRECT") == std::string::npos) {
      events.emplace_back("clear");
    }
  }
  std::vector<std::string> expected(40, "W65536");
  expected.insert(expected.end(), {"clear", "W1234"});
  EXPECT_EQ(events, expected);
}

// True when the file system of `dir` refuses O_DIRECT (EINVAL), as tmpfs did before Linux 6.6.
bool RefusesDirect(const std::string& dir) {
  const std::string path = dir + "/pelora-direct-probe-" + std::to_string(getpid());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
  const bool refused = fd < 0 && errno == EINVAL;
  if (fd >= 0) {
    close(fd);
  }
  unlink(path.c_str());
  return refused;
}

TEST(PipeToolDirect, AFileSystemThatRefusesItIsNamedBeforeAByteIsRead) {
  const std::vector<std::string> args = {"-q", "--direct", "-o"};
  std::unique_ptr<e2e::Process> tool;
  std::string out;
  const testsupport::ScratchDir mountPoint;
  if (RefusesDirect("/dev/shm")) {
    out = "/dev/shm/pelora-direct-" + std::to_string(getpid());
    tool = std::make_unique<ToolProcess>(e2e::Plus(args, {out}));
  } else {
    // This tmpfs takes O_DIRECT; ramfs does not: one of the test's own, in a mount namespace
    // of its own.
    const std::string unshare = e2e::FindProgram("unshare");
    if (unshare.empty()) {
      GTEST_SKIP() << "/dev/shm takes O_DIRECT here, and there is no unshare(1) for a ramfs";
    }
    const std::string dir = mountPoint.File("");
    const std::vector<std::string> inRamfs = {
        unshare, "-rm", "sh", "-c", R"(mount -t ramfs none "$0" && exec "$@")", dir};
    e2e::Process probe(e2e::Plus(inRamfs, {"true"}), {});
    if (probe.Wait() != 0) {
      GTEST_SKIP() << "/dev/shm takes O_DIRECT here, and no ramfs could be mounted: "
                   << probe.Stderr();
    }
    out = dir + "out";
    tool = std::make_unique<e2e::Process>(
        e2e::Plus(inRamfs, e2e::ToolCommand(e2e::Plus(args, {out}))), e2e::ProcessSetup{});
  }
  EXPECT_EQ(tool->Wait(), 1) << tool->Stderr();
  EXPECT_EQ(tool->Stderr(),
            "pelora-pipe: " + out + ": the file system does not support --direct (O_DIRECT)\n");
  struct stat st {};
  EXPECT_NE(stat(out.c_str(), &st), 0) << "the refused file was left behind";
}

// --sync on a file: the run succeeds and the file is whole. Whether fsync is called is seen
// where strace(1) may trace the tool; a failing fsync is not provoked here.
TEST(PipeToolSync, FilesAreSyncedBeforeTheRunSucceeds) {
  const testsupport::ScratchDir scratch;
  const std::string data = e2e::WriteData(scratch, 3 * 1000000 + 11, 51);
  const std::string out = scratch.File("out");
  const std::string trace = scratch.File("trace");
  const std::string strace = e2e::FindProgram("strace");
  const std::vector<std::string> tool = e2e::ToolCommand({"-q", "--sync", "-i", data, "-o", out});
  bool traced = false;
  if (!strace.empty()) {
    e2e::Process run(
        e2e::Plus({strace, "-f", "-qq", "-e", "trace=fsync,fdatasync", "-o", trace}, tool), {});
    const int status = run.Wait();  // the tool's, as strace passes it on
    traced = status == 0 || run.Stderr().find("ptrace") == std::string::npos;
    EXPECT_TRUE(!traced || status == 0) << run.Stderr();
  }
  if (!traced) {  // no strace, or it may not trace here: the run on its own
    std::remove(out.c_str());
    e2e::Process run(tool, {});
    EXPECT_EQ(run.Wait(), 0) << run.Stderr();
  }
  EXPECT_TRUE(e2e::ReadFile(out) == e2e::ReadFile(data));
  if (traced) {
    EXPECT_NE(e2e::ReadFile(trace).find("fsync("), std::string::npos) << e2e::ReadFile(trace);
  }
}

// --timeout on local ends (the watchdog of mbuffer -W): an end whose read or write moves no byte
// for the limit ends the run with status 1, named, with what got through.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(PipeToolWatchdog, AnOutputThatTakesNothingEndsTheRunWithinTheTimeout) {
  const testsupport::ScratchDir scratch;
  const std::string fifo = scratch.File("stuck");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Its reader is there, as a tape drive that stopped answering is, and never reads.
  Fd reader = OpenFile(fifo, O_RDONLY | O_NONBLOCK);
  const std::string data = e2e::WriteData(scratch, 4 << 20, 21);
  const auto start = Clock::now();
  ToolProcess tool({"-q", "-m", "1M", "-s", "64k", "--timeout", "1", "-i", data, "-o", fifo});
  EXPECT_EQ(tool.Wait(), 1) << tool.Stderr();
  EXPECT_GE(SecondsSince(start), 0.9);
  const std::string err = tool.Stderr();
  // What it says went through is what sits in the FIFO.
  int held = 0;
  ASSERT_EQ(ioctl(reader.Get(), FIONREAD, &held), 0);
  EXPECT_GT(held, 0);
  EXPECT_NE(err.find("pelora-pipe: " + fifo + " took no byte for 1 s (--timeout) with "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" bytes waiting for it: stopped after " + std::to_string(held) +
                     " bytes written to it\n"),
            std::string::npos)
      << err;
}

TEST(PipeToolWatchdog, AnInputThatDeliversNothingIntoAnEmptyRingEndsTheRun) {
  const testsupport::ScratchDir scratch;
  const std::string out = scratch.File("out");
  Pipe input = MakePipe();
  const auto start = Clock::now();
  ToolProcess tool({"-q", "--timeout", "1", "-o", out}, {input.read.Get(), -1});
  input.read.Reset();
  const unsigned char some[] = {'a', 'b', 'c'};
  ASSERT_TRUE(WriteAll(input.write.Get(), some, sizeof some));
  // The write end stays open: the input neither ends nor delivers.
  EXPECT_EQ(tool.Wait(), 1) << tool.Stderr();
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_NE(tool.Stderr().find("pelora-pipe: standard input delivered no byte for 1 s "
                               "(--timeout) with room in the ring: stopped after 3 bytes read\n"),
            std::string::npos)
      << tool.Stderr();
  EXPECT_EQ(e2e::ReadFile(out), "abc");  // what came in was written
}

// What the watchdog must leave alone: a quiet input without --timeout, ends that move slower
// than the limit in pieces but keep moving, and writers held back by the rate limit.
TEST(PipeToolWatchdog, EndsThatPauseButMoveOrAreNotWatchedAreLeftAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int pieces;   // the input, in pieces of 16 KiB ...
    int pauseMs;  // ... this far apart
  };
  const Case cases[] = {
      {"quiet input, no --timeout", {}, 2, 1600},
      {"input slower than the limit, but moving", {"--timeout", "1"}, 6, 350},
      {"output paced by -R over more than the limit",
       {"--timeout", "1", "-R", "32k", "-s", "4k"},
       4,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Watchdog watchdog(c.name, kPatience);
    const testsupport::ScratchDir scratch;
    const std::string out = scratch.File("out");
    Pipe input = MakePipe();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-q", "-o", out});
    ToolProcess tool(args, {input.read.Get(), -1});
    input.read.Reset();
    std::vector<unsigned char> piece(16 << 10);
    std::string sent;
    for (int k = 0; k < c.pieces; ++k) {
      if (k != 0) {
        std::this_thread::sleep_for(milliseconds(c.pauseMs));
      }
      std::fill(piece.begin(), piece.end(), static_cast<unsigned char>('a' + k));
      ASSERT_TRUE(WriteAll(input.write.Get(), piece.data(), piece.size()));
      sent.append(piece.begin(), piece.end());
    }
    input.write.Reset();
    EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
    EXPECT_EQ(tool.Stderr(), "");
    EXPECT_TRUE(e2e::ReadFile(out) == sent);
  }
}

// A run stopped by SIGSTOP (a shell's ^Z) while its reader waits on the input gets the limit
// anew when it goes on: the time it stood still is not the input's fault.
TEST(PipeToolWatchdog, ARunStoppedLongerThanTheTimeoutIsNotTakenForAStall) {
  const testsupport::ScratchDir scratch;
  const std::string out = scratch.File("out");
  Pipe input = MakePipe();
  ToolProcess tool({"-q", "--timeout", "1", "-o", out}, {input.read.Get(), -1});
  input.read.Reset();
  const unsigned char first[] = {'a', 'b'};
  ASSERT_TRUE(WriteAll(input.write.Get(), first, sizeof first));
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_TRUE(tool.Signal(SIGSTOP));
  std::this_thread::sleep_for(milliseconds(2500));
  ASSERT_TRUE(tool.Signal(SIGCONT));
  std::this_thread::sleep_for(milliseconds(100));
  const unsigned char rest[] = {'c'};
  ASSERT_TRUE(WriteAll(input.write.Get(), rest, sizeof rest));
  input.write.Reset();
  EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
  EXPECT_EQ(e2e::ReadFile(out), "abc");
}

// The largest of the library's rings with the default blocks of 1 MiB, 4093 MiB, carries a
// stream longer than itself: every byte of it is written, and the write position passes 2^31
// and wraps just short of 2^32.
TEST(PipeToolLargestRing, CarriesMoreThanItsSizeIntact) {
#ifdef PELORA_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory would take this run past 4.3 GiB";
#endif
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::string why = testsupport::WhyNotLarge(4093 * kMiB + 64 * kMiB);
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  CarryWords({"-m", "4093M", "-q"}, 4093 * kMiB + 256 * kMiB, 0);
}

// Past what one of the library's rings holds: a buffer of 4.5 GiB, filled before anything is
// read from it, carries 5 GiB.
TEST(PipeToolLargestRing, ABufferPastFourGiBHoldsAndCarriesMoreThanFourGiB) {
#ifdef PELORA_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory would take this run far past the ring";
#endif
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::string why = testsupport::WhyNotLarge(4608 * kMiB + 64 * kMiB);
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  CarryWords({"-m", "4608M", "-q"}, 5120 * kMiB, 4608 * kMiB);
}

// Volumes (--change-volume): the tool runs with a file size limit (RLIMIT_FSIZE), and every
// output file takes kVolumeBytes and then reports EFBIG, as a full tape or disk would ENOSPC.
// The limit is not a multiple of the block size: the write that fills a volume is cut short.
constexpr std::size_t kVolumeBytes = 40000;
constexpr std::size_t kVolumeInput = 150000;  // three full volumes and 30000 bytes
// The command moves the full volume aside as PATH.1, PATH.2, ...; it says what it was told on
// its standard output (which goes to the tool's standard error), and reads its standard input
// to the end (a stream there would be lost).
constexpr const char* kMoveAside =
    R"(cat >/dev/null; echo "volume $PELORA_VOLUME of $PELORA_OUTPUT after $PELORA_VOLUME_BYTES"; )"
    R"x(mv "$PELORA_OUTPUT" "$PELORA_OUTPUT.$((PELORA_VOLUME - 1))")x";

// What each volume of `path` holds: PATH.1, PATH.2, ... as moved aside, and PATH, the last.
std::vector<std::string> VolumesOf(const std::string& path) {
  std::vector<std::string> volumes;
  for (int k = 1; access((path + "." + std::to_string(k)).c_str(), F_OK) == 0; ++k) {
    volumes.push_back(e2e::ReadFile(path + "." + std::to_string(k)));
  }
  volumes.push_back(e2e::ReadFile(path));
  return volumes;
}

// The volumes joined in order; each one's size in `sizes`.
std::string Joined(const std::vector<std::string>& volumes, std::vector<std::size_t>& sizes) {
  std::string joined;
  sizes.clear();
  for (const std::string& volume : volumes) {
    joined += volume;
    sizes.push_back(volume.size());
  }
  return joined;
}

TEST(PipeToolVolumes, FullVolumesGoOnInTheNextAndJoinToTheInput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;   // besides -s 16k, -m 1M and --change-volume
    std::vector<std::string> files;  // the -o files among args
    bool standardOutput = false;     // -o - among args: the whole stream, one volume
    bool standardInput = false;      // the stream comes on standard input, not -i
    const char* before = "";         // runs in the command before it moves the volume
  };
  const testsupport::ScratchDir scratch;
  const std::string a = scratch.File("a");
  const std::string b = scratch.File("b");
  const Case cases[] = {
      {"one output", {"-o", a}, {a}},
      {"two outputs, both change", {"-o", a, "-o", b}, {a, b}},
      {"one of two changes", {"-o", a, "-o", "-"}, {a}, true},
      // The remainder of the block cut short starts the next volume: none is written twice.
      {"fixed blocks", {"-B", "-o", a}, {a}},
      {"stream on standard input", {"-o", a}, {a}, false, true},
      // The change takes longer than --timeout allows a write: it is no stall.
      {"slow change under the watchdog",
       {"--timeout", "0.3", "-o", a},
       {a},
       false,
       false,
       R"([ "$PELORA_VOLUME" != 2 ] || sleep 1; )"},
  };
  const std::string data = e2e::WriteData(scratch, kVolumeInput, 26);
  const std::string input = e2e::ReadFile(data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = scratch.File("log");
    std::vector<std::string> args = {"-s",
                                     "16k",
                                     "-m",
                                     "1M",
                                     "--log",
                                     log,
                                     "--change-volume",
                                     std::string(c.before) + kMoveAside};
    if (!c.standardInput) {
      args.insert(args.end(), {"-i", data});
    }
    Fd in = c.standardInput ? OpenFile(data, O_RDONLY) : Fd();
    Pipe out = MakePipe();
    e2e::ProcessSetup setup{in.Get(), out.write.Get()};
    setup.fileSize = kVolumeBytes;
    ToolProcess tool(Plus(args, c.args), setup);
    in.Reset();
    out.write.Reset();
    const std::vector<unsigned char> streamed = ReadToEnd(out.read.Get());
    EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
    const std::string err = tool.Stderr();
    if (c.standardOutput) {
      EXPECT_TRUE(std::string(streamed.begin(), streamed.end()) == input) << streamed.size();
    } else {
      EXPECT_TRUE(streamed.empty());
    }
    for (const std::string& file : c.files) {
      SCOPED_TRACE(file);
      std::vector<std::size_t> sizes;
      EXPECT_TRUE(Joined(VolumesOf(file), sizes) == input);
      EXPECT_EQ(sizes, (std::vector<std::size_t>{kVolumeBytes, kVolumeBytes, kVolumeBytes,
                                                 kVolumeInput - 3 * kVolumeBytes}));
      for (int next = 2; next <= 4; ++next) {
        EXPECT_NE(err.find("volume " + std::to_string(next) + " of " + file + " after " +
                           std::to_string(kVolumeBytes) + "\n"),
                  std::string::npos)
            << err;
      }
      const std::string summary = "pelora-pipe: " + file +
                                  ": 4 volumes: volume 1 40000 bytes, volume 2 40000 bytes, "
                                  "volume 3 40000 bytes, volume 4 30000 bytes\n";
      EXPECT_NE(err.find(summary), std::string::npos) << err;
      const std::string logged = e2e::ReadFile(log);
      EXPECT_NE(logged.find(summary), std::string::npos) << logged;
      EXPECT_NE(
          logged.find("pelora-pipe: " + file + ": volume 3 took 40000 bytes, volume 4 goes on\n"),
          std::string::npos)
          << logged;
      for (int k = 1; k <= 3; ++k) {
        unlink((file + "." + std::to_string(k)).c_str());
      }
      unlink(file.c_str());
    }
    unlink(log.c_str());
  }
}

TEST(PipeToolVolumes, ARefusedChangeEndsTheRunNamingWhatEachVolumeTook) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // after "pelora-pipe: PATH: "
    std::size_t volumes;  // full volumes on disk, each kVolumeBytes
  };
  const testsupport::ScratchDir scratch;
  const std::string a = scratch.File("a");
  const std::string data = e2e::WriteData(scratch, kVolumeInput, 27);
  const std::string input = e2e::ReadFile(data);
  const Case cases[] = {
      {"the command fails",
       {"--change-volume", "exit 3"},
       "volume 1 is full and --change-volume failed (exit status 3); written: volume 1 40000 "
       "bytes",
       1},
      {"the command fails at the second change",
       {"--change-volume", std::string(R"([ "$PELORA_VOLUME" -lt 3 ] || exit 4; )") + kMoveAside},
       "volume 2 is full and --change-volume failed (exit status 4); written: volume 1 40000 "
       "bytes, volume 2 40000 bytes",
       2},
      {"--volumes reached",
       {"--change-volume", kMoveAside, "--volumes", "3"},
       "volume 3 of 3 (--volumes) is full; written: volume 1 40000 bytes, volume 2 40000 bytes, "
       "volume 3 40000 bytes",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::ProcessSetup setup;
    setup.fileSize = kVolumeBytes;
    ToolProcess tool(Plus({"-q", "-s", "16k", "-m", "1M", "-i", data, "-o", a}, c.args), setup);
    EXPECT_EQ(tool.Wait(), 1) << tool.Stderr();
    EXPECT_NE(tool.Stderr().find("pelora-pipe: " + a + ": " + c.message + "\n"), std::string::npos)
        << tool.Stderr();
    std::vector<std::size_t> sizes;
    const std::string joined = Joined(VolumesOf(a), sizes);
    EXPECT_EQ(sizes, std::vector<std::size_t>(c.volumes, kVolumeBytes));
    EXPECT_TRUE(joined == input.substr(0, joined.size()));
    for (std::size_t k = 1; k <= c.volumes; ++k) {
      unlink((a + "." + std::to_string(k)).c_str());
    }
    unlink(a.c_str());
  }
  // A device that stays full (ENOSPC at every write): the volume after a change that takes no
  // byte ends the run, rather than an endless row of empty volumes.
  {
    ToolProcess tool({"-q", "-i", data, "-o", "/dev/full", "--change-volume", "true"});
    EXPECT_EQ(tool.Wait(), 1) << tool.Stderr();
    EXPECT_EQ(tool.Stderr(),
              "pelora-pipe: /dev/full: volume 2 took no byte: it is full too; written: volume 1 "
              "0 bytes, volume 2 0 bytes\n");
  }
  // Neither a command nor a terminal: the full output fails as any failed write does.
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    close(tty);
    GTEST_SKIP() << "these tests run on a terminal, which the tool would ask for a volume";
  }
  e2e::ProcessSetup setup;
  setup.fileSize = kVolumeBytes;
  ToolProcess tool({"-q", "-s", "16k", "-i", data, "-o", a}, setup);
  EXPECT_EQ(tool.Wait(), 1) << tool.Stderr();
  EXPECT_EQ(tool.Stderr(), "pelora-pipe: write error on " + a + ": File too large\n");
  EXPECT_EQ(e2e::FileSize(a), kVolumeBytes);
}

// A second stop signal while the command runs: the command is ended and the run with it, at
// once; the volume it was to bring is not waited for.
TEST(PipeToolVolumes, ASecondStopEndsTheChangeUnderWay) {
  const testsupport::ScratchDir scratch;
  const std::string a = scratch.File("a");
  const std::string data = e2e::WriteData(scratch, kVolumeInput, 29);
  e2e::ProcessSetup setup;
  setup.fileSize = kVolumeBytes;
  ToolProcess tool({"-q", "-s", "16k", "-i", data, "-o", a, "--change-volume",
                    "echo waiting for volume $PELORA_VOLUME; exec sleep 60"},
                   setup);
  ASSERT_TRUE(AwaitWhileRunning(tool, [&tool] {
    return tool.Stderr().find("waiting for volume 2\n") != std::string::npos;
  })) << tool.Stderr();
  const auto start = Clock::now();
  ASSERT_TRUE(tool.Signal(SIGINT));
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(tool.Signal(SIGINT));
  EXPECT_EQ(tool.Wait(milliseconds(10000)), 1) << tool.Stderr();
  EXPECT_LT(SecondsSince(start), 10.0);
  EXPECT_NE(tool.Stderr().find("pelora-pipe: " + a +
                               ": volume 1 is full and the run stopped during --change-volume; "
                               "written: volume 1 40000 bytes\n"),
            std::string::npos)
      << tool.Stderr();
}

// The prompt, on the terminal the tool runs on: the test plays the user, who moves each full
// volume aside and presses Enter, or types q.
TEST(PipeToolVolumes, WithoutACommandTheTerminalAsksForTheNextVolume) {
  const testsupport::ScratchDir scratch;
  const std::string a = scratch.File("a");
  const std::string data = e2e::WriteData(scratch, kVolumeInput, 28);
  const std::string input = e2e::ReadFile(data);
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "q" : "Enter");
    e2e::Terminal terminal = e2e::OpenTerminal(200);
    e2e::ProcessSetup setup;
    setup.terminal = terminal.slave.Get();
    setup.fileSize = kVolumeBytes;
    ToolProcess tool({"-q", "-s", "16k", "-m", "1M", "-i", data, "-o", a}, setup);
    terminal.slave.Reset();
    std::string shown;
    int answered = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < kPatience) {
      const std::string prompt = "volume " + std::to_string(answered + 1) + " of " + a +
                                 " is full after 40000 bytes: insert the next and press Enter, "
                                 "or type q to stop";
      if (shown.find(prompt) != std::string::npos) {
        if (!stop) {
          ASSERT_EQ(rename(a.c_str(), (a + "." + std::to_string(answered + 1)).c_str()), 0);
        }
        const char* answer = stop ? "q\n" : "\n";
        ASSERT_TRUE(WriteAll(terminal.master.Get(), reinterpret_cast<const unsigned char*>(answer),
                             std::strlen(answer)));
        shown.clear();
        ++answered;
      }
      pollfd p{terminal.master.Get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t got = read(terminal.master.Get(), chunk, sizeof chunk);
      if (got <= 0) {  // EIO once the tool has closed its side
        break;
      }
      shown.append(chunk, static_cast<std::size_t>(got));
    }
    std::vector<std::size_t> sizes;
    const std::string joined = Joined(VolumesOf(a), sizes);
    if (stop) {
      EXPECT_EQ(tool.Wait(), 1) << shown;
      EXPECT_EQ(answered, 1);
      EXPECT_NE(shown.find("pelora-pipe: " + a +
                           ": volume 1 is full and the user stopped at the prompt (q); written: "
                           "volume 1 40000 bytes"),
                std::string::npos)
          << shown;
      EXPECT_TRUE(joined == input.substr(0, kVolumeBytes));
    } else {
      EXPECT_EQ(tool.Wait(), 0) << shown;
      EXPECT_EQ(answered, 3);
      EXPECT_TRUE(joined == input);
      for (int k = 1; k <= 3; ++k) {
        unlink((a + "." + std::to_string(k)).c_str());
      }
    }
    unlink(a.c_str());
  }
}

}  // namespace
