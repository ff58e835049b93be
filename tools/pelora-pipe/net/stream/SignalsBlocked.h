// SignalsBlocked: the threads that serve a stream's connections take no signal: the tool's
// signals go to the threads that wait for them (the writer, the reader in Read, the main one).
#ifndef PELORA_PIPE_NET_STREAM_SIGNALSBLOCKED_H_
#define PELORA_PIPE_NET_STREAM_SIGNALSBLOCKED_H_

#include <signal.h>

namespace pipetool {

// While it lives, every signal is blocked in the calling thread, and the threads it starts
// inherit that: signals are the main thread's, and the tool's kick reaches only the threads that
// wait for it.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept;
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_STREAM_SIGNALSBLOCKED_H_
