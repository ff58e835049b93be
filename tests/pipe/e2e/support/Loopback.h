// What the network tests share: loopback ports and the key files of their peers.
#ifndef PELORA_TESTS_PIPE_E2E_SUPPORT_LOOPBACK_H_
#define PELORA_TESTS_PIPE_E2E_SUPPORT_LOOPBACK_H_

#include <string>

#include "TestSupport.h"

namespace e2e {

// A loopback port nobody listens on now (the kernel's pick); the caller retries on a collision.
int FreePort();

// True once something listens on `port` (read from /proc, so that no test connection is made).
bool Listening(int port);

// A new key file `name` in `scratch`, made by the tool's --keygen; its path.
std::string MakeKey(const testsupport::ScratchDir& scratch, const std::string& name);

}  // namespace e2e

#endif  // PELORA_TESTS_PIPE_E2E_SUPPORT_LOOPBACK_H_
