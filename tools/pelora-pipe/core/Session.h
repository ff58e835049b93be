// Session: one run of pelora-pipe, from the opened ends to the exit status. It builds the ring,
// starts the reader and one writer per output, and then only watches from the main thread:
// it draws the progress, turns stop signals and failing outputs into stop requests, kicks the
// threads that must give up, and reports at the end.
#ifndef PELORA_PIPE_CORE_SESSION_H_
#define PELORA_PIPE_CORE_SESSION_H_

#include <memory>
#include <vector>

#include "io/Ends.h"
#include "cli/Options.h"

namespace pipetool {

class DigestOutput;

class Session {
 public:
  // `digest`, if any, is one of `outputs` or wraps one: its results are printed at the end.
  Session(const PipeOptions& options, std::unique_ptr<Input> input,
          std::vector<std::unique_ptr<Output>> outputs, DigestOutput* digest);

  // The exit status: 0, 1 when something failed, 128+N when stopped by signal N.
  int Run();

 private:
  const PipeOptions& options_;
  std::unique_ptr<Input> input_;
  std::vector<std::unique_ptr<Output>> outputs_;
  DigestOutput* digest_;
};

// "pelora-pipe: MESSAGE" on standard error.
void Complain(const std::string& message);

}  // namespace pipetool

#endif  // PELORA_PIPE_CORE_SESSION_H_
