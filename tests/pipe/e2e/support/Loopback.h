// What the network tests share: loopback ports and the key files of their peers.
#ifndef PELORA_TESTS_PIPE_E2E_SUPPORT_LOOPBACK_H_
#define PELORA_TESTS_PIPE_E2E_SUPPORT_LOOPBACK_H_

#include <sys/types.h>

#include <string>

#include "TestSupport.h"
#include "support/ToolProcess.h"

namespace e2e {

// A loopback port nobody listens on now (the kernel's pick); the caller retries on a collision.
int FreePort();

// A socket listening on 127.0.0.1 at a port the kernel picks, which `port` receives; the
// socket is non-blocking when `nonBlocking` is set.
Fd ListenOnLoopback(int& port, bool nonBlocking = false);

// True once something listens on `port` (read from /proc, so that no test connection is made):
// in the test's own network namespace, or in that of process `netnsOf` when it is given.
bool Listening(int port, pid_t netnsOf = 0);

// A new key file `name` in `scratch`, made by the tool's --keygen; its path.
std::string MakeKey(const testsupport::ScratchDir& scratch, const std::string& name);

}  // namespace e2e

#endif  // PELORA_TESTS_PIPE_E2E_SUPPORT_LOOPBACK_H_
