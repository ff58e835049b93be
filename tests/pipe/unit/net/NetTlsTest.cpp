// The TLS handshake and transport (net/Tls.h).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "TestSupport.h"
#include "net/Key.h"
#include "net/Tls.h"
#include "net/Transport.h"

namespace {

using nettest::SeededBytes;
using nettest::Slurp;
using nettest::Transport;

using pipetool::Key;
using testsupport::ScratchDir;

// Runs both ends of a TLS handshake over a local socket pair and checks what equal and different
// key files lead to. Handshake fills one of these results per side: a transport on success, an
// error text on failure. With equal keys the test sends 1 MiB one way, ends that direction, and
// gets a short reply the other way. With different keys both sides must fail with a message that
// mentions the key but quotes neither key file.
struct HandshakeResult {
  std::unique_ptr<Transport> transport;
  std::string error;
};

// Runs both sides of a handshake over a socket pair, each in a thread of its own.
void Handshake(const std::string& senderKeyPath, const std::string& receiverKeyPath,
               HandshakeResult& sender, HandshakeResult& receiver) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // A side whose peer falls silent gets a read error after 20 seconds, well before the 60-second
  // watchdog aborts the whole program.
  for (const int fd : fds) {
    pipetool::SetReceiveTimeout(fd, 20000);
  }
  Key senderKey;
  Key receiverKey;
  std::string error;
  ASSERT_TRUE(pipetool::ReadKeyFile(senderKeyPath, senderKey, error)) << error;
  ASSERT_TRUE(pipetool::ReadKeyFile(receiverKeyPath, receiverKey, error)) << error;
  const auto sending =
      pipetool::TlsContext::Create(pipetool::TlsContext::Role::kSender, senderKey, sender.error);
  const auto receiving = pipetool::TlsContext::Create(pipetool::TlsContext::Role::kReceiver,
                                                      receiverKey, receiver.error);
  // The checks up to here return early on failure, so they must stay ahead of the thread:
  // destroying a joinable std::thread ends the program.
  ASSERT_TRUE(sending && receiving);
  const testsupport::Watchdog watchdog("TLS handshake", std::chrono::seconds(60));
  // Each side waits for messages from the other, so running the two handshakes one after the other
  // on a single thread would block.
  std::thread other(
      [&] { receiver.transport = receiving->Handshake(fds[1], "sender", receiver.error); });
  sender.transport = sending->Handshake(fds[0], "receiver", sender.error);
  // The other thread writes to `receiver` until this join; the caller may read it only afterwards.
  other.join();
}

TEST(NetTlsTest, TlsHandshakeNeedsTheSameKeyOnBothSides) {
  const ScratchDir dir;
  std::string error;
  ASSERT_TRUE(pipetool::WriteNewKeyFile(dir.File("a"), error)) << error;
  ASSERT_TRUE(pipetool::WriteNewKeyFile(dir.File("b"), error)) << error;

  HandshakeResult sender;
  HandshakeResult receiver;
  Handshake(dir.File("a"), dir.File("a"), sender, receiver);
  ASSERT_TRUE(sender.transport && receiver.transport) << sender.error << " / " << receiver.error;
  // Both ways, and a clean end.
  const std::vector<unsigned char> data = SeededBytes(1 << 20, 21);
  std::vector<unsigned char> got;
  // Reading has to run alongside the writes below, which could otherwise block once the socket
  // buffers are full.
  std::thread reader([&] {
    std::vector<unsigned char> buffer(65536);
    ssize_t n;
    while ((n = receiver.transport->Read(buffer.data(), buffer.size())) > 0) {
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
    // The loop ends on 0 or on a negative value; only 0 means the sender ended its direction
    // properly.
    EXPECT_EQ(n, 0) << receiver.transport->Failure();
    EXPECT_EQ(receiver.transport->Write("ok", 2), 2);
  });
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t put = sender.transport->Write(data.data() + at, data.size() - at);
    ASSERT_GT(put, 0) << sender.transport->Failure();
    at += static_cast<std::size_t>(put);
  }
  // The reader's loop waits for this end before it sends "ok", so reading the answer first would
  // leave both sides waiting.
  EXPECT_TRUE(sender.transport->Finish());
  char answer[2] = {};
  EXPECT_EQ(sender.transport->Read(answer, 2), 2);
  reader.join();
  EXPECT_TRUE(got == data);

  HandshakeResult wrongSender;
  HandshakeResult wrongReceiver;
  Handshake(dir.File("a"), dir.File("b"), wrongSender, wrongReceiver);
  EXPECT_FALSE(wrongSender.transport);
  EXPECT_FALSE(wrongReceiver.transport);
  for (const std::string& message : {wrongSender.error, wrongReceiver.error}) {
    EXPECT_NE(message.find("key"), std::string::npos) << message;
    // Searches for the first eight characters of each key file, so that even a partial quote of
    // the key in an error message is caught.
    EXPECT_EQ(message.find(Slurp(dir.File("a")).substr(0, 8)), std::string::npos) << message;
    EXPECT_EQ(message.find(Slurp(dir.File("b")).substr(0, 8)), std::string::npos) << message;
  }
}

}  // namespace
