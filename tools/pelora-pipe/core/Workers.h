// The worker threads of a run: one reader, one writer per output. They share a Shared with the
// main thread, give up a blocking call when it kicks them (EINTR), and look at the stop flags
// after every return.
#ifndef PELORA_PIPE_CORE_WORKERS_H_
#define PELORA_PIPE_CORE_WORKERS_H_

#include <cstddef>

#include "core/Shared.h"

namespace pipetool {

// The reader thread: input to ring, until the input ends, fails or a stop is asked.
void ReadLoop(Shared& shared);
// The writer thread of output k: ring to output, until everything is sent, it fails, or an
// abort is asked.
void WriteLoop(Shared& shared, std::size_t k);

}  // namespace pipetool

#endif  // PELORA_PIPE_CORE_WORKERS_H_
