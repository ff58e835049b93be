// The command line read into the engine's Settings, and every message of a bad one, on a
// machine of a known size.
#include <getopt.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/Options.h"

namespace {

// The shift is done on a 64-bit value so that products such as 16 * kGiB do not overflow a 32-bit
// int or size_t.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Follows the width of size_t in the build under test, so a case that depends on it carries two
// expectations: 6G is taken in a 64-bit build and refused in a 32-bit one.
constexpr bool kSegmented = sizeof(std::size_t) >= 8;  // rings past 4 GiB

// What one call of the parser leaves behind. Each Parse starts from a new one, so no option of one
// case can show up in the next.
struct Parsed {
  bool ok = false;
  std::string error;
  pipetool::PipeOptions options;
};

// The arguments as a trace line.
std::string CommandLine(const std::vector<std::string>& args) {
  // A space follows each argument, so an empty one, as in --change-volume "", shows up as two
  // spaces in a row.
  std::string line;
  for (const std::string& arg : args) {
    line += arg + " ";
  }
  return line;
}

// Takes the arguments by value because getopt wants writable strings and may reorder the pointers
// to them. The fixed memory makes percentages predictable wherever the test runs: 50% is 8 GiB.
Parsed Parse(std::vector<std::string> args, std::uint64_t memory = 16 * kGiB) {
  // getopt skips argv[0], so a program name has to stand there. It goes in before any pointer is
  // taken, since an insertion moves the strings and would leave earlier pointers dangling.
  args.insert(args.begin(), "pelora-pipe");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) {
    // Points into the strings of args, which must be neither changed nor destroyed until the
    // parser has returned.
    argv.push_back(arg.data());
  }
  // The null that ends argv, as main gets it. The count passed below is args.size(), which leaves
  // it out.
  argv.push_back(nullptr);
  // getopt keeps its place in global variables, and a parse that stops early leaves them in the
  // middle of its arguments. Zero, unlike one, also makes glibc set up its internal state again.
  optind = 0;  // getopt starts afresh
  Parsed parsed;
  parsed.ok = pipetool::ParsePipeOptions(static_cast<int>(args.size()), argv.data(), parsed.options,
                                         parsed.error, pipetool::Machine{memory});
  return parsed;
}

// Compares whole messages, not parts of them, so a change of wording in the parser has to be made
// in this table too.
TEST(PipeOptions, BadCommandLinesAreToldWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The limit of 4291821568 bytes is 4093 blocks of 1 MiB: 4095 whole blocks fit in 32 bits, less
  // two spare ones. Printed limits are cut, not rounded up: 4093 MiB is 3.997 GiB and is shown as
  // 3.99G, and it is 24.98% of 16 GiB. A user can therefore type the printed figure and have it
  // accepted. With --drop the limit is the same in both kinds of build, so those cases have one
  // message.
  std::vector<Case> cases = {
      // A limit is named in the unit typed, never as "0T" or as bytes twice.
      {{"-m", "1T"},
       kSegmented ? "option -m: '1T' is more than the memory of this machine: the ring holds at "
                    "most 16G (17179869184 bytes)"
                  : "option -m: '1T' is too large: with blocks of 1048576 bytes the ring holds "
                    "at most 3.99G (4291821568 bytes)"},
      {{"-m", "18446744073709551615"},
       kSegmented ? "option -m: '18446744073709551615' is more than the memory of this machine: "
                    "the ring holds at most 17179869184 bytes"
                  : "option -m: '18446744073709551615' is too large: with blocks of 1048576 "
                    "bytes the ring holds at most 4291821568 bytes"},
      {{"-m", "100%", "--drop"},
       "option -m: '100%' is too large for --drop: with blocks of 1048576 bytes the ring holds at "
       "most 24.98% (4291821568 bytes)"},
      {{"-m", "5G", "--drop"},
       "option -m: '5G' is too large for --drop: with blocks of 1048576 bytes the ring holds at "
       "most 3.99G (4291821568 bytes)"},
      {{"-m", "1M", "-s", "1M"},
       "option -m: '1M' is smaller than two blocks of 1048576 bytes (-s)"},
      {{"-s", "1G", "-m", "3G"}, "option -s: '1G' is too large (at most 512M)"},
      // -p is where the outputs wait for -P again: nothing without it.
      {{"-p", "20"},
       "option -p: needs -P (the outputs wait for the ring to fill to -P again once it has run "
       "below -p)"},
      {{"-P", "20", "-p", "50"}, "option -p: 50 is above -P 20"},
      // A fraction of a byte.
      {{"-s", "1.5"}, "option -s: '1.5' is not a whole number of bytes"},
      {{"-S", "1.5"}, "option -S: '1.5' is not a whole number of bytes"},
      {{"-r", "1.5"}, "option -r: '1.5' is not a whole number of bytes"},
      {{"-R", "0.5"}, "option -R: '0.5' is not a whole number of bytes"},
      {{"-m", "100.5"}, "option -m: '100.5' is not a whole number of bytes"},
      {{"-m", "200%"}, "option -m: '200%' is more than the memory of this machine (at most 100%)"},
      {{"-m", "10%%"},
       "option -m: '10%%' is not a size (a positive number, optionally followed by k, M, G or T, "
       "or a percentage of the memory)"},
      {{"-s", "0"},
       "option -s: '0' is not a size (a positive number, optionally followed by k, M, G or T)"},
      {{"--streams", "2"}, "option --streams: needs -O (the sender chooses)"},
      {{"--key", "k"}, "option --key: needs -I or -O"},
#ifdef PELORA_PIPE_NET
      {{"--compress"},
       "option --compress: needs -O (the sender compresses, the receiver learns it)"},
      {{"-I", "9", "--compress=1"},
       "option --compress: needs -O (the sender compresses, the receiver learns it)"},
      {{"-O", "127.0.0.1:9", "--raw", "--compress"},
       "option --compress: --raw sends the bytes as they come"},
      {{"-O", "127.0.0.1:9", "--compress=0"},
       "option --compress: '0' is not a level from 1 to 19 or auto"},
      {{"-O", "127.0.0.1:9", "--compress=20"},
       "option --compress: '20' is not a level from 1 to 19 or auto"},
      {{"-O", "127.0.0.1:9", "--compress=fast"},
       "option --compress: 'fast' is not a level from 1 to 19 or auto"},
#endif
      // O_DIRECT writes whole blocks at offsets that are multiples of the logical block size.
      {{"--direct", "-s", "1000"},
       "option --direct: the block size (-s) must be a multiple of 4096 bytes"},
      {{"--direct", "--drop"}, "option --direct: --drop writes whole reads, not whole blocks"},
      {{"--log"}, "option --log needs a value"},
      // A volume is a file or a device opened again: standard output and -O have none.
      {{"--change-volume", "true"},
       "option --change-volume: needs -o FILE (a file or a device that takes volumes)"},
      {{"--volumes", "2", "-o", "-"},
       "option --volumes: needs -o FILE (a file or a device that takes volumes)"},
#ifdef PELORA_PIPE_NET
      {{"--volumes", "2", "-o", "-", "-O", "127.0.0.1:9"},
       "option --volumes: needs -o FILE (a file or a device that takes volumes)"},
#endif
      {{"--change-volume", "", "-o", "x"}, "option --change-volume: the command is empty"},
      {{"--volumes", "0", "-o", "x"}, "option --volumes: '0' is not a number from 1 to 999999"},
      {{"--volumes", "2x", "-o", "x"}, "option --volumes: '2x' is not a number from 1 to 999999"},
      {{"-o", "-", "-o", "-"}, "option -o: standard output ('-') is named more than once"},
      // One input: a second -i would otherwise replace the first without a word.
      {{"-i", "a", "-i", "b"}, "option -i: takes one input only (the input is already 'a')"},
      {{"-i", "-", "--input=a"}, "option -i: takes one input only (the input is already '-')"},
      {{"-i", "a", "-i", "a"}, "option -i: takes one input only (the input is already 'a')"},
      {{"--hash=md5,"}, "option --hash: 'md5,' has an empty digest name"},
      {{"--interval", "0"}, "option --interval: '0' is not a number of seconds from 0.01 to 3600"},
      {{"-m"}, "option -m needs a value"},
      {{"--drop=1"}, "option --drop does not take a value"},
      {{"-qx"}, "unknown option -x"},
      {{"--dorp"}, "unknown option --dorp"},
      // FILE operands are the inputs, as -i names one: not both, and standard input once.
      {{"-i", "a", "b"},
       "unexpected argument 'b' (the input is already 'a' from -i; name several inputs without "
       "-i)"},
      {{"b", "c", "-i", "a"},
       "unexpected argument 'b' (the input is already 'a' from -i; name several inputs without "
       "-i)"},
      {{"a", "-", "b", "-"}, "standard input ('-') is named more than once"},
      {{"--keygen", "k", "a"}, "unexpected argument 'a' (--keygen reads no input)"},
#ifdef PELORA_PIPE_NET
      {{"-I", "9000", "a", "b"}, "option -I: the input is already the file 'a'"},
      {{"-I", "9000", "-i", "a"}, "option -I: the input is already the file 'a' (-i)"},
#endif
      // Line mode counts what reaches the output, which --drop cuts at random.
      {{"-l", "--drop"},
       "option -l: not with --drop (a dropped read cuts lines apart, and they could not be "
       "counted)"},
      {{"--drop", "--null"},
       "option -0: not with --drop (a dropped read cuts lines apart, and they could not be "
       "counted)"},
      // pv's display switches choose the fields, as -F does: one or the other.
      {{"-t", "-F", "%b"}, "option -t: not with -F (the format names the fields)"},
      {{"-F", "%b", "--progress", "-e"},
       "option --progress: not with -F (the format names the fields)"},
      {{"-L", "1.5"}, "option -L: '1.5' is not a whole number of bytes"},
  };
  for (const Case& c : cases) {
    // Names the failing command line, since all cases share the two checks below.
    SCOPED_TRACE(CommandLine(c.args));
    const Parsed parsed = Parse(c.args);
    // EXPECT and not ASSERT, so that one wrong message does not hide the cases after it.
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error, c.message);
  }
}

// The switches are gathered into one format string. Its fields come in a fixed order, not the
// typed one, and each appears once: --timer --bytes gives "%b %t", and so does -bt -b.
TEST(PipeOptions, PvsDisplaySwitchesChooseTheFieldsOfTheLine) {
  struct Case {
    std::vector<std::string> args;
    const char* format;
  };
  // A name given with -N puts %N in front of the chosen fields, but -n leaves it out. A format
  // given with -F is passed on unchanged.
  const Case cases[] = {
      {{}, ""},  // the default line
      {{"-t"}, "%t"},
      {{"--timer", "--bytes"}, "%b %t"},
      {{"-bt", "-b"}, "%b %t"},
      {{"--progress", "--eta", "--fineta"}, "%p %e %I"},
      {{"--rate", "--average-rate", "--buffer-percent"}, "%r %a %T"},
      {{"-a", "-T", "-e"}, "%a %T %e"},
      {{"-N", "src", "-t"}, "%N %t"},
      {{"-N", "src", "-n", "-b", "-t"}, "%b %t"},  // numbers only
      {{"-F", "%b|%p"}, "%b|%p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CommandLine(c.args));
    const Parsed parsed = Parse(c.args);
    // Stops the test here, because the format of a refused command line says nothing.
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.settings.format, c.format);
  }
}

TEST(PipeOptions, LineModeAndTheInputFiles) {
  {
    // The suffix k means 1024 for a count of lines as well, so 2k is 2048. No -r is given, so the
    // read rate can only have come from -L.
    const Parsed parsed = Parse({"-l", "-S", "2k", "-L", "1M"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_TRUE(parsed.options.settings.lineMode);
    EXPECT_EQ(parsed.options.settings.lineSeparator, '\n');
    EXPECT_EQ(parsed.options.settings.totalSize, 2048U);  // lines
    EXPECT_EQ(parsed.options.settings.readRate, kMiB);    // pv's -L is -r
  }
  for (const char* null : {"-0", "--null"}) {  // implies -l, as in pv
    const Parsed parsed = Parse({null});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_TRUE(parsed.options.settings.lineMode);
    EXPECT_EQ(parsed.options.settings.lineSeparator, '\0');
  }
  // Line mode has to be asked for; without -l or -0 it stays off.
  EXPECT_FALSE(Parse({}).options.settings.lineMode);
  struct Case {
    std::vector<std::string> args;
    // Empty for standard input, but also when several operands are given, so files has to be
    // looked at first to tell the two apart.
    std::optional<std::string> input;
    // Filled only from two operands on, in the order typed; an empty entry is a "-" among them.
    std::vector<std::optional<std::string>> files;
  };
  // Options may stand between operands: "a -q - b" still gives a, standard input and b. After "--"
  // even "-q" is the name of a file.
  const Case cases[] = {
      {{"a"}, "a", {}},  // one is as -i
      {{"-"}, std::nullopt, {}},
      {{"a", "-q", "-", "b"}, std::nullopt, {"a", std::nullopt, "b"}},
      {{"-o", "out", "a", "a"}, std::nullopt, {"a", "a"}},  // cat reads one twice too
      {{"--", "-q", "b"}, std::nullopt, {"-q", "b"}},
  };
  for (const Case& c : cases) {
    // front() and back() need at least one argument, so a case with none cannot be added to this
    // table as it is.
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const Parsed parsed = Parse(c.args);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.input, c.input);
    EXPECT_EQ(parsed.options.files, c.files);
  }
}

// Sizes are turned into bytes first and then cut to whole blocks, 1 MiB each unless -s says
// otherwise.
TEST(PipeOptions, RingsAsLargeAsTheMachineAllows) {
  struct Case {
    std::vector<std::string> args;
    std::uint64_t ring;  // as the engine gets it; 0: refused
  };
  // 10% of 16 GiB is 1638.4 MiB, which leaves 1638 blocks. 3.99G is 4085.76 MiB, which leaves 4085
  // and stays under the limit of 4093 that --drop has. 4G is already past that limit, so a 32-bit
  // build refuses it as well as 6G. 1.5k is a fraction only until the suffix is applied: 1536
  // bytes, three blocks of 512.
  const Case cases[] = {
      {{}, 16 * kMiB},
      {{"-m", "6G"}, kSegmented ? 6 * kGiB : 0},
      {{"-m", "4G"}, kSegmented ? 4 * kGiB : 0},
      {{"-m", "50%"}, kSegmented ? 8 * kGiB : 0},
      {{"-m", "100%"}, kSegmented ? 16 * kGiB : 0},
      {{"-m", "10%"}, 1638 * kMiB},  // rounded down to whole blocks
      {{"-m", "3.99G", "--drop"}, 4085 * kMiB},
      {{"-m", "1.5k", "-s", "512"}, 1536},
  };
  for (const Case& c : cases) {
    // Every case with arguments has the size at index 1; a new one has to keep to that or change
    // the trace.
    SCOPED_TRACE(c.args.empty() ? "default" : c.args[1]);
    const Parsed parsed = Parse(c.args);
    // Checks both ways: a ring of 0 demands a refusal, any other size demands success.
    EXPECT_EQ(parsed.ok, c.ring != 0) << parsed.error;
    if (parsed.ok) {
      EXPECT_EQ(parsed.options.settings.ringSize, c.ring);
    }
  }
}

// One long command line sets many options together, each to a value of its own where it takes one,
// so that a value stored in the wrong field is noticed.
TEST(PipeOptions, TheEngineGetsItsSettingsAndTheEndsAreNamed) {
  const Parsed parsed = Parse({"-i", "-",
                               "-o", "a",
                               "-o", "-",
                               "-s", "64k",
                               "-P", "80",
                               "-p", "20",
                               "-r", "1M",
                               "-R", "2M",
                               "-S", "1.5G",
                               "-N", "src",
                               "-n", "--keep-going",
                               "-B", "--interval",
                               "1",  "--hash=sha256,md5"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const pipetool::PipeOptions& options = parsed.options;
  const pipetool::Settings& settings = options.settings;
  EXPECT_FALSE(options.input.has_value());  // "-" is standard input
  // Must hold before the two entries are indexed below.
  ASSERT_EQ(options.outputs.size(), 2U);
  EXPECT_EQ(options.outputs[0], "a");
  // "-" among the outputs becomes an empty entry in its typed place, as it does for the input.
  EXPECT_FALSE(options.outputs[1].has_value());
  EXPECT_EQ(settings.blockSize, 64U << 10);
  EXPECT_EQ(settings.highPercent, 80U);
  EXPECT_EQ(settings.lowPercent, 20U);
  EXPECT_EQ(settings.readRate, kMiB);
  EXPECT_EQ(settings.writeRate, 2 * kMiB);
  // 1.5 GiB written in whole numbers: 1610612736 bytes.
  EXPECT_EQ(settings.totalSize, 3 * kGiB / 2);
  EXPECT_EQ(settings.name, "src");
  EXPECT_TRUE(settings.numeric);
  EXPECT_TRUE(settings.keepGoing);
  EXPECT_TRUE(settings.fixedBlocks);
  EXPECT_EQ(settings.interval, 1.0);
  // The digests keep the order typed. The parentheses around the vector are needed, as the
  // preprocessor would otherwise split the macro's arguments at the comma inside the braces.
  EXPECT_EQ(options.digests, (std::vector<std::string>{"sha256", "md5"}));
  // -h ends the parse: what follows does not matter.
  EXPECT_EQ(Parse({"-h", "--bogus"}).options.action, pipetool::PipeOptions::Action::kHelp);
}

}  // namespace

namespace {

// One option feeds two fields. The network timeout takes the value whenever it is given and is 60
// otherwise; the stall timeout takes it only without -I and -O and is 0 otherwise.
TEST(PipeOptions, TimeoutArmsTheLocalWatchdogOnlyWhenGivenAndOnlyWithoutANetworkEnd) {
  struct Case {
    std::vector<std::string> args;
    double stall;    // the local watchdog; 0: off
    double timeout;  // the network ends'
  };
  // With "--timeout 5" and -O the network timeout is 5 and the watchdog stays at 0. An explicit 0
  // is accepted and turns the network default of 60 into 0 too.
  const Case cases[] = {
      {{}, 0, 60},
      {{"--timeout", "1"}, 1, 1},
      {{"--timeout", "2.5", "-o", "x"}, 2.5, 2.5},
      {{"--timeout", "0"}, 0, 0},
#ifdef PELORA_PIPE_NET
      {{"-O", "127.0.0.1:9"}, 0, 60},
      {{"-O", "127.0.0.1:9", "--timeout", "5"}, 0, 5},
      {{"-I", "9", "--timeout", "5", "-o", "x"}, 0, 5},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default" : c.args.front() + " " + c.args[1]);
    const Parsed parsed = Parse(c.args);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    // Exact comparison of doubles works here because 0, 1, 2.5, 5 and 60 all have exact binary
    // forms.
    EXPECT_EQ(parsed.options.settings.stallTimeout, c.stall);
    EXPECT_EQ(parsed.options.timeout, c.timeout);
  }
}

#ifdef PELORA_PIPE_NET
// The accepted side of the range: 1 and 19 pass here, while 0 and 20 are refused in the table of
// bad command lines.
TEST(PipeOptions, CompressTakesALevelOrAuto) {
  struct Case {
    std::vector<std::string> args;
    bool compress;
    // Also 0 when compression is off, so the level means something only together with the flag.
    int level;  // 0: auto
  };
  const Case cases[] = {
      {{"-O", "127.0.0.1:9"}, false, 0},
      {{"-O", "127.0.0.1:9", "--compress"}, true, 0},
      {{"-O", "127.0.0.1:9", "--compress=auto"}, true, 0},
      {{"-O", "127.0.0.1:9", "--compress=1"}, true, 1},
      {{"-O", "127.0.0.1:9", "--compress=19", "--key", "k"}, true, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Parsed parsed = Parse(c.args);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.compress, c.compress);
    EXPECT_EQ(parsed.options.compressLevel, c.level);
  }
}
#endif

TEST(PipeOptions, LogAndDirectAreTaken) {
  // 64k is 16 times 4096, which meets the rule --direct has for the block size. The block size may
  // follow --direct on the command line.
  const Parsed parsed = Parse({"--log", "night.log", "--direct", "-s", "64k", "-o", "x"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.options.logFile, std::optional<std::string>("night.log"));
  EXPECT_TRUE(parsed.options.direct);
  EXPECT_FALSE(Parse({}).options.logFile.has_value());
  EXPECT_FALSE(Parse({}).options.direct);
}

// The command must come through character for character: the quotes, the unexpanded variable and
// the trailing space are all part of the comparison.
TEST(PipeOptions, VolumeChangesAreTakenAsTyped) {
  const Parsed parsed =
      Parse({"--change-volume", "mv \"$PELORA_OUTPUT\" x; ", "--volumes", "3", "-o", "t"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.options.settings.changeVolume, "mv \"$PELORA_OUTPUT\" x; ");
  EXPECT_EQ(parsed.options.settings.volumes, 3U);
  // One output that can take volumes is enough, so standard output may stand beside a file, though
  // it is refused as the only output.
  EXPECT_TRUE(Parse({"--volumes", "1", "-o", "-", "-o", "t"}).ok);
  // A typed 0 is refused, so 0 here can only mean that the option was not given. The empty command
  // below works the same way.
  EXPECT_EQ(Parse({}).options.settings.volumes, 0U);
  EXPECT_EQ(Parse({}).options.settings.changeVolume, "");
}

}  // namespace
