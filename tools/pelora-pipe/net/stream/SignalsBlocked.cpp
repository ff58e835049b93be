/*
 * Swaps the calling thread's signal mask and later restores the saved one, so scopes nest within
 * one thread.
 */
#include "net/stream/SignalsBlocked.h"

#include <pthread.h>
#include <signal.h>

namespace pipetool {

SignalsBlocked::SignalsBlocked() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace pipetool
