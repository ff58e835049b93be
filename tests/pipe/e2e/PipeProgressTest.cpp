// What pelora-pipe shows on a terminal: the binary run on a pseudo-terminal of 80, 40 and 132
// columns, resized during the run, alone and two in one pipeline with -c.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifndef PELORA_PIPE_PATH
#error "PELORA_PIPE_PATH must name the pelora-pipe binary"
#endif
// The emulator's command line, each word a string literal followed by a comma, for a cross
// build; empty otherwise.
#ifndef PELORA_PIPE_LAUNCHER
#define PELORA_PIPE_LAUNCHER
#endif

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Bound on every wait for the tool: a hang fails the test instead of stalling CI.
constexpr auto kPatience = std::chrono::seconds(30);

std::vector<std::string> ToolCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv{PELORA_PIPE_LAUNCHER PELORA_PIPE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The words of `argv` quoted for sh -c.
std::string ShellWords(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& word : argv) {
    line += " '";
    for (const char c : word) {
      line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    line += "'";
  }
  return line;
}

// A scratch directory that disappears with the object, with a file of `bytes` in it.
class Scratch {
 public:
  explicit Scratch(std::size_t bytes) {
    char name[] = "/tmp/pelora-progress-test-XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
    dir_ = name;
    std::ofstream(Data(), std::ios::binary) << std::string(bytes, 'x');
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Dir() const { return dir_; }
  std::string Data() const { return dir_ + "/data"; }

 private:
  std::string dir_;
};

struct Outcome {
  std::string shown;  // everything written to the terminal
  int status = -1;    // the exit status; 1000 + N when killed by signal N
};

struct Terminal {
  unsigned short columns = 80;
  unsigned short resizeTo = 0;  // 0: no resize
  int signalAfterMs = 0;        // send SIGINT this long into the run; 0: never
};

// Runs `command` (argv, or under sh -c when `shell` is set) with standard error on a
// pseudo-terminal, standard input and output away from it; TMPDIR is `tmp`.
Outcome RunOnTerminal(std::vector<std::string> argv, const Terminal& t, const std::string& tmp,
                      bool shell = false) {
  if (shell) {
    argv = {"/bin/sh", "-c", argv.front()};
  }
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (std::string& a : argv) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = t.columns;
  int master = -1;
  Outcome run;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0) {
      _exit(126);
    }
    setenv("TMPDIR", tmp.c_str(), 1);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0) << std::strerror(errno);
  if (pid < 0) {
    return run;
  }
  const auto start = Clock::now();
  bool resized = t.resizeTo == 0;
  bool signalled = t.signalAfterMs == 0;
  for (;;) {
    const auto now = Clock::now();
    if (!resized && now - start > milliseconds(400)) {
      size.ws_col = t.resizeTo;  // the kernel sends the tool SIGWINCH
      EXPECT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
      resized = true;
    }
    if (!signalled && now - start > milliseconds(t.signalAfterMs)) {
      kill(pid, SIGINT);
      signalled = true;
    }
    if (now - start > kPatience) {
      ADD_FAILURE() << "pelora-pipe did not finish on the terminal";
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      continue;
    }
    char chunk[4096];
    const ssize_t got = read(master, chunk, sizeof chunk);
    if (got <= 0) {  // EIO once every process has closed its side
      break;
    }
    run.shown.append(chunk, static_cast<std::size_t>(got));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return run;
}

// Each line as it was drawn, one per carriage return or line feed, "\033[K" removed.
std::vector<std::string> DrawnLines(std::string text) {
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

// The screen as a terminal of `columns` would leave it: carriage return, line feed, cursor up
// and down (CSI n A, CSI n B) and erase to the end of the line (CSI K); a character written
// past the last column counts in `overflows`.
struct Screen {
  std::vector<std::string> rows{""};
  int overflows = 0;
};

Screen Replay(const std::string& text, std::size_t columns) {
  Screen screen;
  std::size_t row = 0;
  std::size_t col = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      if (++row == screen.rows.size()) {
        screen.rows.emplace_back();
      }
      col = 0;  // the terminal's ONLCR: \n arrives as \r\n anyway
    } else if (c == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) != 0)) {
        ++end;
      }
      const std::string digits = text.substr(i + 2, end - i - 2);
      const std::size_t n = digits.empty() ? 1 : std::stoul(digits);
      const char op = end < text.size() ? text[end] : '\0';
      if (op == 'A') {
        row = row >= n ? row - n : 0;
      } else if (op == 'B') {
        row = std::min(row + n, screen.rows.size() - 1);
      } else if (op == 'K') {
        if (screen.rows[row].size() > col) {
          screen.rows[row].resize(col);
        }
      } else {
        ADD_FAILURE() << "unexpected escape: " << text.substr(i + 1, end - i);
      }
      i = end;
    } else {
      std::string& line = screen.rows[row];
      if (col >= columns) {
        ++screen.overflows;
      }
      if (line.size() <= col) {
        line.resize(col + 1, ' ');
      }
      line[col++] = c;
    }
  }
  return screen;
}

bool Has(const std::string& line, const char* part) { return line.find(part) != std::string::npos; }

// -i FILE, for 1.5 MiB of a known size at 2 MiB/s: about three quarters of a second of
// progress lines; then `more`.
std::vector<std::string> Steady(const std::string& file, const std::vector<std::string>& more) {
  std::vector<std::string> args = {"-i", file, "-R", "2M", "-s", "64k", "--interval", "0.05"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(PipeProgress, TheLineFitsEachWidthAndShowsWhatPvShows) {
  Scratch scratch(3 << 19);
  struct Case {
    Terminal terminal;
    bool bar;      // at the width it ends with
    bool elapsed;  // the same
  };
  const Case cases[] = {
      {{80, 0, 0}, true, true},     {{40, 0, 0}, false, false}, {{132, 0, 0}, true, true},
      {{132, 40, 0}, false, false}, {{40, 80, 0}, true, true},
  };
  for (const Case& c : cases) {
    const Terminal& t = c.terminal;
    SCOPED_TRACE(std::to_string(t.columns) + " columns, then " + std::to_string(t.resizeTo));
    const Outcome run = RunOnTerminal(ToolCommand(Steady(scratch.Data(), {})), t, scratch.Dir());
    EXPECT_EQ(run.status, 0) << run.shown;
    const std::vector<std::string> lines = DrawnLines(run.shown);
    ASSERT_GE(lines.size(), 3U) << run.shown;
    const std::size_t last = t.resizeTo != 0 ? t.resizeTo : t.columns;
    const std::string& summary = lines.back();
    EXPECT_EQ(summary.rfind("pelora-pipe: 1572864 bytes ", 0), 0U) << summary;
    EXPECT_LT(summary.size(), last) << summary;
    EXPECT_TRUE(Has(summary, " in ")) << summary;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string& line = lines[i];
      EXPECT_LT(line.size(), std::max(t.columns, t.resizeTo)) << line;
      EXPECT_FALSE(Has(line, "written")) << line;
      EXPECT_TRUE(Has(line, "/s]")) << line;  // the rate stays down to 40 columns
      EXPECT_TRUE(Has(line, "% ETA ")) << line;
    }
    const std::string& final = lines[lines.size() - 2];  // drawn after any resize
    EXPECT_LT(final.size(), last) << final;
    EXPECT_EQ(Has(final, "[="), c.bar) << final;
    EXPECT_EQ(final.find(" 0:00:0") < final.find("/s]"), c.elapsed) << final;  // not the ETA
    EXPECT_EQ(Has(final, " ring "), t.columns == 132 && t.resizeTo == 0) << final;
  }
}

// "1.50 MiB", "768 KiB", "512 B".
bool IsSize(const std::string& text) {
  const std::size_t space = text.find(' ');
  if (space == 0 || space == std::string::npos || text.find_first_not_of("0123456789.") != space) {
    return false;
  }
  const std::string unit = text.substr(space + 1);
  for (const char* known : {"B", "KiB", "MiB", "GiB", "TiB", "PiB"}) {
    if (unit == known) {
      return true;
    }
  }
  return false;
}

// The bytes written, then the drops in parentheses, first on the line: "1.50 MiB (768 KiB
// dropped)", then a space or the end.
bool StartsWithDropsAfterBytes(const std::string& line) {
  const std::size_t open = line.find(" (");
  const std::size_t close = line.find(" dropped)");
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return false;
  }
  const std::size_t after = close + std::string(" dropped)").size();
  return IsSize(line.substr(0, open)) && IsSize(line.substr(open + 2, close - open - 2)) &&
         (after == line.size() || line[after] == ' ');
}

TEST(PipeProgress, WithDropTheDropsAreToldApartFromTheBytesWritten) {
  Scratch scratch(3 << 20);  // read at 4 MiB/s, written at 2 MiB/s: about half is dropped
  const std::vector<std::string> args = {"--drop", "-m", "256k", "-s", "16k", "-r", "4M"};
  const unsigned short widths[] = {40, 80, 132};
  for (const unsigned short columns : widths) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    const Outcome run =
        RunOnTerminal(ToolCommand(Steady(scratch.Data(), args)), {columns, 0, 0}, scratch.Dir());
    EXPECT_EQ(run.status, 0) << run.shown;
    const std::vector<std::string> lines = DrawnLines(run.shown);
    ASSERT_GE(lines.size(), 3U) << run.shown;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string& line = lines[i];
      EXPECT_LT(line.size(), columns) << line;
      EXPECT_TRUE(StartsWithDropsAfterBytes(line)) << line;
      EXPECT_TRUE(Has(line, "%")) << line;  // the percentage stays too
    }
    const std::string& summary = lines.back();
    EXPECT_TRUE(Has(summary, " bytes dropped")) << summary;
    EXPECT_FALSE(Has(summary, ", 0 bytes dropped")) << summary;
  }
}

TEST(PipeProgress, AFormatStringFillsTheWidthWithItsBar) {
  Scratch scratch(3 << 19);
  for (const Terminal& t : {Terminal{80, 0, 0}, Terminal{40, 132, 0}}) {
    SCOPED_TRACE(std::to_string(t.columns) + " columns, then " + std::to_string(t.resizeTo));
    const Outcome run = RunOnTerminal(
        ToolCommand(Steady(scratch.Data(), {"-N", "src", "-F", "%N %b %p|"})), t, scratch.Dir());
    EXPECT_EQ(run.status, 0) << run.shown;
    const std::vector<std::string> lines = DrawnLines(run.shown);
    ASSERT_GE(lines.size(), 3U) << run.shown;
    const std::string& final = lines[lines.size() - 2];
    EXPECT_EQ(final.rfind("      src: ", 0), 0U) << final;
    EXPECT_EQ(final.size(), (t.resizeTo != 0 ? t.resizeTo : t.columns) - 1U) << final;
    EXPECT_EQ(final.back(), '|') << final;
    EXPECT_EQ(lines.back().rfind("pelora-pipe: src: 1572864 bytes ", 0), 0U) << lines.back();
  }
}

TEST(PipeProgress, NumericModeWritesNumbersOnly) {
  Scratch scratch(3 << 19);
  struct Case {
    std::vector<std::string> args;
    bool ticks;  // a line each tick, or only the last
    const char* last;
  };
  const Case cases[] = {
      {{"-n"}, true, "100"},
      {{"-n", "-q"}, false, "100"},
      {{"-n", "-F", "%b %p"}, true, "1572864 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ShellWords(c.args));
    const Outcome run =
        RunOnTerminal(ToolCommand(Steady(scratch.Data(), c.args)), {80, 0, 0}, scratch.Dir());
    EXPECT_EQ(run.status, 0) << run.shown;
    EXPECT_EQ(run.shown.find_first_not_of("0123456789 \r\n"), std::string::npos) << run.shown;
    EXPECT_EQ(run.shown.find("\r\r"), std::string::npos) << "no carriage return of its own";
    const std::vector<std::string> lines = DrawnLines(run.shown);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last) << run.shown;
    EXPECT_EQ(lines.size() > 3, c.ticks) << run.shown;
  }
}

// pv's display switches: the line has the fields given and nothing else, in the line's order.
TEST(PipeProgress, PvsDisplaySwitchesShowOnlyTheirFields) {
  Scratch scratch(3 << 19);
  struct Case {
    std::vector<std::string> args;
    const char* line;  // every progress line matches it
  };
  const Case cases[] = {
      {{"-t", "-b"}, R"(^[0-9.]+ (B|KiB|MiB) 0:00:0[0-9]$)"},
      {{"--timer"}, R"(^0:00:0[0-9]$)"},
      {{"-N", "src", "--rate", "-e"}, R"(^      src: \[[0-9.]+ (B|KiB|MiB)/s\] ETA [0-9:-]+$)"},
      {{"--progress", "-T"}, R"(^ring [0-9]+% \[[= >]+\] [0-9]+%$)"},
      {{"-a", "--fineta"}, R"(^avg [0-9.]+ (B|KiB|MiB)/s at [0-9:-]+$)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ShellWords(c.args));
    const Outcome run =
        RunOnTerminal(ToolCommand(Steady(scratch.Data(), c.args)), {80, 0, 0}, scratch.Dir());
    EXPECT_EQ(run.status, 0) << run.shown;
    const std::vector<std::string> lines = DrawnLines(run.shown);
    ASSERT_GE(lines.size(), 3U) << run.shown;
    const std::regex pattern(c.line);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_search(lines[i], pattern)) << lines[i];
    }
    EXPECT_EQ(lines.back().rfind("pelora-pipe: ", 0), 0U) << lines.back();  // the summary stays
  }
}

// Line mode on a terminal: the counts and the rates are of lines, and so is the total of -S.
TEST(PipeProgress, LineModeCountsLinesOnTheLine) {
  Scratch scratch(0);
  std::string text;
  for (int k = 0; k < 60000; ++k) {
    text += "line " + std::to_string(k) + " of the test\n";  // about 1.3 MiB
  }
  std::ofstream(scratch.Data(), std::ios::binary) << text;
  for (const bool sized : {false, true}) {
    SCOPED_TRACE(sized ? "-S 120000" : "no total");
    std::vector<std::string> more = {"-l"};
    if (sized) {
      more.insert(more.end(), {"-S", "120000"});
    }
    const Outcome run =
        RunOnTerminal(ToolCommand(Steady(scratch.Data(), more)), {80, 0, 0}, scratch.Dir());
    EXPECT_EQ(run.status, 0) << run.shown;
    const std::vector<std::string> lines = DrawnLines(run.shown);
    ASSERT_GE(lines.size(), 3U) << run.shown;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string& line = lines[i];
      EXPECT_TRUE(std::regex_search(line, std::regex(R"(^[0-9.]+k? lines? 0:00:0[0-9] \[)")))
          << line;
      EXPECT_TRUE(Has(line, " lines/s]")) << line;
      EXPECT_FALSE(Has(line, "B")) << line;
      EXPECT_EQ(Has(line, "% ETA "), sized) << line;  // the file's bytes are no total of lines
    }
    EXPECT_EQ(lines.back().rfind(
                  "pelora-pipe: 60000 lines (" + std::to_string(text.size()) + " bytes) in ", 0),
              0U)
        << lines.back();
  }
}

TEST(PipeProgress, AfterAStopTheLineShowsWhatIsLeftToFlush) {
  Scratch scratch(6 << 20);  // read at once into the ring, written at 4 MiB/s
  const Outcome run = RunOnTerminal(
      ToolCommand({"-i", scratch.Data(), "-S", "1G", "-R", "4M", "--interval", "0.05"}),
      {80, 0, 400}, scratch.Dir());
  EXPECT_EQ(run.status, 128 + SIGINT) << run.shown;
  const std::vector<std::string> lines = DrawnLines(run.shown);
  const auto stopped = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return Has(l, " to flush"); });
  ASSERT_NE(stopped, lines.end()) << run.shown;
  EXPECT_TRUE(Has(lines.front(), "0% ETA ")) << "before the stop, the share of -S 1G";
  for (auto line = stopped; line + 1 != lines.end(); ++line) {
    EXPECT_TRUE(Has(*line, " to flush ETA 0:00:0")) << *line;
    EXPECT_FALSE(Has(*line, "% ETA")) << *line;
  }
  EXPECT_TRUE(Has(lines.back(), "6291456 bytes")) << lines.back();
  EXPECT_TRUE(Has(lines.back(), "stopped by SIGINT")) << lines.back();
}

TEST(PipeProgress, WithCursorTwoInstancesInAPipelineKeepALineEach) {
  Scratch scratch(3 << 19);
  const std::string first = ShellWords(ToolCommand(
      {"-c", "-N", "src", "-i", scratch.Data(), "-R", "2M", "-s", "64k", "--interval", "0.05"}));
  const std::string second = ShellWords(ToolCommand(
      {"-c", "-N", "dst", "-S", "1536k", "-R", "3M", "-s", "64k", "--interval", "0.05"}));
  for (const Terminal& t : {Terminal{80, 0, 0}, Terminal{132, 40, 0}}) {
    SCOPED_TRACE(std::to_string(t.columns) + " columns, then " + std::to_string(t.resizeTo));
    std::string pipeline = "echo start >&2;";
    pipeline += first;
    pipeline += " |";
    pipeline += second;
    pipeline += "; echo end >&2";
    const Outcome run = RunOnTerminal({pipeline}, t, scratch.Dir(), true);
    EXPECT_EQ(run.status, 0) << run.shown;
    const Screen screen = Replay(run.shown, t.columns);
    EXPECT_EQ(screen.overflows, 0) << run.shown;
    std::vector<std::string> rows;
    for (const std::string& row : screen.rows) {
      if (!row.empty()) {
        rows.push_back(row);
      }
    }
    // The two summaries, each on the line its progress had, in either order, and nothing else
    // left over from the progress lines.
    ASSERT_EQ(rows.size(), 4U) << run.shown;
    EXPECT_EQ(rows.front(), "start");
    EXPECT_EQ(rows.back(), "end");
    std::sort(rows.begin() + 1, rows.end() - 1);
    EXPECT_EQ(rows[1].rfind("pelora-pipe: dst: 1572864 bytes ", 0), 0U) << rows[1];
    EXPECT_EQ(rows[2].rfind("pelora-pipe: src: 1572864 bytes ", 0), 0U) << rows[2];
    // Every line each of them drew went to its own row.
    for (const std::string& line : DrawnLines(run.shown)) {
      EXPECT_FALSE(Has(line, "src: ") && Has(line, "dst: ")) << line;
    }
  }
}

TEST(PipeProgress, WithCursorAMessageGoesBelowTheLinesAndMovesNone) {
#ifndef PELORA_PIPE_HASH
  GTEST_SKIP() << "built without --hash";
#else
  Scratch scratch(3 << 19);
  // The first one ends early and prints its digest while the second one still draws.
  const std::string first = ShellWords(
      ToolCommand({"-c", "-N", "src", "-i", scratch.Data(), "--hash", "--interval", "0.05"}));
  const std::string second = ShellWords(ToolCommand(
      {"-c", "-N", "dst", "-S", "1536k", "-R", "2M", "-s", "64k", "--interval", "0.05"}));
  std::string pipeline = "echo start >&2;";
  pipeline += first;
  pipeline += " |";
  pipeline += second;
  pipeline += "; echo end >&2";
  const Outcome run = RunOnTerminal({pipeline}, {80, 0, 0}, scratch.Dir(), true);
  EXPECT_EQ(run.status, 0) << run.shown;
  const Screen screen = Replay(run.shown, 80);
  std::vector<std::string> rows;
  for (const std::string& row : screen.rows) {
    if (!row.empty()) {
      rows.push_back(row);
    }
  }
  ASSERT_EQ(rows.size(), 5U) << run.shown;
  EXPECT_EQ(rows[0], "start");
  std::vector<std::string> summaries{rows[1], rows[2]};
  std::sort(summaries.begin(), summaries.end());
  EXPECT_EQ(summaries[0].rfind("pelora-pipe: dst: 1572864 bytes ", 0), 0U) << summaries[0];
  EXPECT_EQ(summaries[1].rfind("pelora-pipe: src: 1572864 bytes ", 0), 0U) << summaries[1];
  EXPECT_EQ(rows[3].rfind("pelora-pipe: SHA256 = ", 0), 0U) << rows[3];
  EXPECT_EQ(rows[4], "end");
#endif
}

TEST(PipeProgress, CursorModeWithoutATerminalDrawsAsUsual) {
  Scratch scratch(1 << 20);
  const std::string err = scratch.Dir() + "/err";
  std::vector<std::string> argv =
      ToolCommand({"-c", "-f", "-i", scratch.Data(), "-R", "4M", "--interval", "0.05"});
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (std::string& a : argv) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    const int file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null < 0 || file < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(file, 2) < 0) {
      _exit(126);
    }
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0) << std::strerror(errno);
  int status = 0;
  const auto deadline = Clock::now() + kPatience;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "pelora-pipe did not exit in time";
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(err, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find('\033'), std::string::npos) << text;
  EXPECT_NE(text.find("/s]"), std::string::npos) << text;
  EXPECT_NE(text.find("pelora-pipe: 1048576 bytes (1.00 MiB) in "), std::string::npos) << text;
}

}  // namespace
