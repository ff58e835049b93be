// pelora-pipe: a buffer for shell pipelines between a bursty source and a slow sink.
//
// This file only guards the standard descriptors, reads the command line and opens the ends of
// the stream; a Session runs the stream (see core/Session.h).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "cli/Usage.h"
#include "core/Session.h"
#include "io/Digest.h"
#include "io/Ends.h"
#include "report/Messages.h"
#ifdef PELORA_PIPE_NET
#include <sys/socket.h>

#include "net/stream/Link.h"
#include "net/transport/Address.h"
#include "net/transport/Key.h"
#endif

#ifndef PELORA_VERSION
#error "PELORA_VERSION must name the project's version"
#endif

namespace {

using pipetool::Complain;
using pipetool::ComplainUsage;
using pipetool::kProgram;
using pipetool::PipeOptions;

// The standard stream the run would read or write although it was closed, or null. A closed
// one that the run does not use stays guarded (see GuardStandardDescriptors); one it uses is an
// error, before anything is read: its data would go to /dev/null or come from it.
const char* ClosedEndInUse(const PipeOptions& options, const pipetool::ClosedStandard& closed) {
  const bool help = options.action == PipeOptions::Action::kHelp ||
                    options.action == PipeOptions::Action::kVersion;
  const bool run = options.action == PipeOptions::Action::kRun;
  const bool readsStandardInput =
      run && !options.listen &&
      (options.files.empty() ? !options.input
                             : std::any_of(options.files.begin(), options.files.end(),
                                           [](const auto& file) { return !file.has_value(); }));
  const bool writesStandardOutput =
      help || (run && std::any_of(options.outputs.begin(), options.outputs.end(),
                                  [](const auto& output) { return !output.has_value(); }));
  if (closed.fd[STDIN_FILENO] && readsStandardInput) {
    return "standard input";
  }
  if (closed.fd[STDOUT_FILENO] && writesStandardOutput) {
    return "standard output";
  }
  return nullptr;
}

pipetool::Machine ThisMachine() {
  pipetool::Machine machine;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    machine.memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  }
  return machine;
}

#ifdef PELORA_PIPE_NET
// --keygen FILE.
int MakeKey(const std::string& path) {
  std::string error;
  if (!pipetool::WriteNewKeyFile(path, error)) {
    Complain(error);
    return 1;
  }
  Complain("wrote a new key to " + path +
           "; copy it to the other host (keep it private) and give both sides --key " + path);
  return 0;
}

// The network ends of the stream: set up before any byte is read, so that a peer that is not
// there or holds another key fails the run before it starts.
struct NetworkEnds {
  std::unique_ptr<pipetool::Input> input;
  std::vector<std::unique_ptr<pipetool::Output>> outputs;
};

bool OpenNetworkEnds(const PipeOptions& options, NetworkEnds& ends) {
  if (!options.listen && options.connect.empty()) {
    return true;
  }
  // A peer that goes away shows as EPIPE, from the TLS layer too, before the session's
  // handlers are in place.
  (void)signal(SIGPIPE, SIG_IGN);
  std::string error;
  pipetool::LinkOptions link;
  link.raw = options.raw;
  link.connectRetrySeconds = options.connectRetry;
  link.streams = options.streams;
  link.streamsForPath = options.streamsForPath;
  link.timeoutSeconds = options.timeout;
  link.resumeSeconds = options.raw ? 0 : options.resume;
  link.compress = options.compress;
  link.compressChoice.automatic = options.compressLevel == 0;
  link.compressChoice.level = options.compressLevel;
  // The sender's ring keeps what the receiver has not confirmed: confirmations at an eighth of
  // it keep it moving, and a MiB at most keeps them cheap.
  link.confirmEvery = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(options.settings.ringSize / 8, 4096, std::uint64_t{1} << 20));
  link.bind = options.bind;
  link.family = options.family == 4 ? AF_INET : options.family == 6 ? AF_INET6 : AF_UNSPEC;
  if (options.keyFile) {
    auto key = std::make_shared<pipetool::Key>();
    if (!pipetool::ReadKeyFile(*options.keyFile, *key, error)) {
      Complain(error);
      return false;
    }
    link.key = std::move(key);
  }
  pipetool::NetAddress address;
  if (options.listen) {
    (void)pipetool::ParseAddress(*options.listen, true, address, error);  // checked already
    ends.input = pipetool::NetInput::Open(
        address, link, nullptr, [](const std::string& message) { Complain(message); }, error);
    if (!ends.input) {
      Complain(error);
      return false;
    }
  }
  for (const std::string& peer : options.connect) {
    (void)pipetool::ParseAddress(peer, false, address, error);
    auto output = pipetool::NetOutput::Open(address, link, nullptr, error);
    if (!output) {
      Complain(error);
      return false;
    }
    ends.outputs.push_back(std::move(output));
  }
  return true;
}
#endif

// The digester, made before any file is: a bad name must not leave an empty file behind.
// False with the exit status in `status`.
bool MakeDigest(const PipeOptions& options, std::unique_ptr<pipetool::DigestOutput>& digest,
                int& status) {
  if (options.digests.empty()) {
    return true;
  }
#ifdef PELORA_PIPE_HASH
  digest = std::make_unique<pipetool::DigestOutput>(options.digests);
  if (!digest->Error().empty()) {
    status = ComplainUsage("option --hash: " + digest->Error());
    return false;
  }
  return true;
#else
  (void)digest;
  Complain("option --hash: this pelora-pipe was built without OpenSSL");
  status = pipetool::kUsageStatus;
  return false;
#endif
}

// -o FILE, each once, none of them an input; emptied only once all are open.
bool OpenFiles(const PipeOptions& options, const std::vector<const pipetool::FdInput*>& inputs,
               std::vector<std::unique_ptr<pipetool::FdOutput>>& files) {
  std::string error;
  for (const auto& name : options.outputs) {
    auto output = pipetool::OpenOutput(name, options.overwrite, error, options.direct && name);
    if (output == nullptr) {
      Complain(error);
      return false;
    }
    // Writing a file onto itself would empty it; writing it twice would interleave garbage.
    for (const pipetool::FdInput* input : inputs) {
      if (pipetool::SameFile(input->Fd(), output->Fd())) {
        Complain(output->Name() + " is the input file " + input->Name() +
                 ": refusing to write it onto itself");
        return false;
      }
    }
    for (const auto& other : files) {
      if (pipetool::SameFile(other->Fd(), output->Fd())) {
        Complain(output->Name() + " is named twice as an output (" + other->Name() + ")");
        return false;
      }
    }
    files.push_back(std::move(output));
  }
  for (const auto& output : files) {
    if (!pipetool::TruncateOutput(*output, error)) {
      Complain(error);
      return false;
    }
  }
  return true;
}

// The ends of the stream: the input (a file, standard input or a network sender) and the
// outputs in the order given, files first.
struct Ends {
  std::unique_ptr<pipetool::Input> input;
  std::vector<std::unique_ptr<pipetool::Output>> outputs;
};

// The input of a run that does not listen: -i FILE (or one FILE operand), several FILE operands,
// or standard input; `parts` are its descriptors.
std::unique_ptr<pipetool::Input> OpenLocalInput(const PipeOptions& options,
                                                std::vector<const pipetool::FdInput*>& parts) {
  std::string error;
  if (!options.files.empty()) {
    auto inputs = pipetool::OpenInputs(options.files, error);
    if (inputs == nullptr) {
      Complain(error);
      return nullptr;
    }
    for (const auto& part : inputs->Parts()) {
      parts.push_back(part.get());
    }
    return inputs;
  }
  auto input = pipetool::OpenInput(options.input, error);
  if (input == nullptr) {
    Complain(error);
    return nullptr;
  }
  parts.push_back(input.get());
  return input;
}

bool OpenEnds(const PipeOptions& options, Ends& ends) {
  std::unique_ptr<pipetool::Input> input;
  std::vector<const pipetool::FdInput*> parts;
  if (!options.listen) {
    input = OpenLocalInput(options, parts);
    if (input == nullptr) {
      return false;
    }
  }
  std::vector<std::unique_ptr<pipetool::FdOutput>> files;
  if (!OpenFiles(options, parts, files)) {
    return false;
  }
  // Measured with dd on both sides: a wide input pipe lets every read take up to a block, and
  // an output pipe of 256 KiB lets the writer fill one half while a reader of 128 KiB takes the
  // other (twice the rate of 128 KiB at dd bs=128k, about the same CPU). A long output pipe costs
  // more than it saves: a downstream reader that takes it whole holds the pipe's lock through a
  // long copy, and the writer spins on that lock.
  for (const pipetool::FdInput* part : parts) {
    pipetool::WidenPipe(part->Fd(), 1 << 20);
  }
  ends.input = std::move(input);
  for (auto& output : files) {
    pipetool::WidenPipe(output->Fd(), 256 << 10);
    ends.outputs.push_back(std::move(output));
  }
#ifdef PELORA_PIPE_NET
  NetworkEnds network;
  if (!OpenNetworkEnds(options, network)) {
    return false;
  }
  if (network.input) {
    ends.input = std::move(network.input);
  }
  for (auto& output : network.outputs) {
    ends.outputs.push_back(std::move(output));
  }
#endif
  return true;
}

int Pipe(const PipeOptions& options) {
  std::unique_ptr<pipetool::DigestOutput> digest;
  int status = 0;
  if (!MakeDigest(options, digest, status)) {
    return status;
  }
  Ends ends;
  if (!OpenEnds(options, ends)) {
    return 1;
  }
  pipetool::Session session(options.settings, std::move(ends.input), std::move(ends.outputs),
                            std::move(digest));
  return session.Run();
}

}  // namespace

int main(int argc, char** argv) {
  pipetool::ClosedStandard closed;
  if (!pipetool::GuardStandardDescriptors(closed)) {
    return 1;
  }
  PipeOptions options;
  std::string error;
  if (!pipetool::ParsePipeOptions(argc, argv, options, error, ThisMachine())) {
    return ComplainUsage(error);
  }
  if (const char* end = ClosedEndInUse(options, closed)) {
    Complain(std::string(end) + " is closed");
    return 1;
  }
  // Before any end is opened, so that a failure to open one is in the log too; a log that
  // cannot be opened is a file refused (status 1), as an -o FILE is.
  if (options.logFile && options.action != PipeOptions::Action::kHelp &&
      options.action != PipeOptions::Action::kVersion &&
      !pipetool::OpenLog(*options.logFile, error)) {
    Complain(error);
    return 1;
  }
  switch (options.action) {
    case PipeOptions::Action::kHelp:
      (void)std::fputs(pipetool::UsageText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case PipeOptions::Action::kVersion:
      std::printf("%s (pelora) %s\n", kProgram, PELORA_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case PipeOptions::Action::kKeygen:
#ifdef PELORA_PIPE_NET
      return MakeKey(options.keygenFile);
#else
      Complain("option --keygen: this pelora-pipe was built without networking");
      return pipetool::kUsageStatus;
#endif
    case PipeOptions::Action::kRun:
      break;
  }
  return Pipe(options);
}
