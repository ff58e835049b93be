// The TLS handshake and transport (net/transport/Tls.h).
#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "TestSupport.h"
#include "net/transport/Key.h"
#include "net/transport/Tls.h"
#include "net/transport/Transport.h"

namespace {

using nettest::SeededBytes;
using nettest::Slurp;
using nettest::Transport;

using pipetool::Key;
using pipetool::TlsContext;
using testsupport::ScratchDir;

// Drives the two sides of the TLS transport against each other, against recorded bytes and against
// plain OpenSSL, over local socket pairs. Key files written to a scratch directory become
// contexts, one per role, and a context's handshake yields either a transport or an error text,
// which the tests search for the expected wording. Both sides of a live handshake wait for each
// other, so one of them runs in a second thread, joined before its results are read. The last test
// swaps the process-wide OpenSSL configuration and puts it back before it asserts on what it saw.
struct HandshakeResult {
  std::unique_ptr<Transport> transport;
  std::string error;
};

// Runs both sides of a handshake over a socket pair, each in a thread of its own.
void Handshake(const std::string& senderKeyPath, const std::string& receiverKeyPath,
               HandshakeResult& sender, HandshakeResult& receiver) {
  int fds[2];
  // The two ends are connected to each other: fds[0] is the sender's, fds[1] the receiver's.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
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
  // A failed ASSERT leaves only this helper, not the test that called it; the caller then finds
  // both transports null and has to check them itself.
  ASSERT_TRUE(sending && receiving);
  // Without a progress function the 60 seconds cover the watchdog's whole life, here the handshake
  // alone: it goes away when this helper returns, before any data is sent.
  const testsupport::Watchdog watchdog("TLS handshake", std::chrono::seconds(60));
  // Each thread writes only its own result, so no lock is needed; the join below makes the
  // receiver's result visible to the caller.
  std::thread other(
      [&] { receiver.transport = receiving->Handshake(fds[1], "sender", receiver.error); });
  sender.transport = sending->Handshake(fds[0], "receiver", sender.error);
  other.join();
}

// With one key on both sides, 1 MiB goes across and a two-byte answer comes back; with two
// different keys both sides must fail, and say why without quoting either key.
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
  // Reads while the main thread writes: 1 MiB may be more than the socket buffers hold, and a
  // writer with nobody reading would then block for good.
  std::thread reader([&] {
    std::vector<unsigned char> buffer(65536);
    ssize_t n;
    while ((n = receiver.transport->Read(buffer.data(), buffer.size())) > 0) {
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
    // The loop stops on 0 as well as on a negative count; only 0 is the clean end that the
    // sender's Finish announces.
    EXPECT_EQ(n, 0) << receiver.transport->Failure();
    // Sent after the end of the other direction has been seen, so this also checks that Finish
    // closes one direction and leaves the way back open.
    EXPECT_EQ(receiver.transport->Write("ok", 2), 2);
  });
  std::size_t at = 0;
  while (at < data.size()) {
    // A write may take only part of what it is given, so the position moves on by what was taken.
    const ssize_t put = sender.transport->Write(data.data() + at, data.size() - at);
    ASSERT_GT(put, 0) << sender.transport->Failure();
    at += static_cast<std::size_t>(put);
  }
  EXPECT_TRUE(sender.transport->Finish());
  char answer[2] = {};
  EXPECT_EQ(sender.transport->Read(answer, 2), 2);
  // `got` belongs to the reader thread until this join; comparing it any earlier would be a data
  // race.
  reader.join();
  EXPECT_TRUE(got == data);

  HandshakeResult wrongSender;
  HandshakeResult wrongReceiver;
  Handshake(dir.File("a"), dir.File("b"), wrongSender, wrongReceiver);
  EXPECT_FALSE(wrongSender.transport);
  EXPECT_FALSE(wrongReceiver.transport);
  for (const std::string& message : {wrongSender.error, wrongReceiver.error}) {
    EXPECT_NE(message.find("the two sides do not hold the same key"), std::string::npos) << message;
    // The first eight characters of each key file stand for the key here: an error may end up in
    // logs, so it must not repeat them.
    EXPECT_EQ(message.find(Slurp(dir.File("a")).substr(0, 8)), std::string::npos) << message;
    EXPECT_EQ(message.find(Slurp(dir.File("b")).substr(0, 8)), std::string::npos) << message;
  }
}

// Uses EXPECT because ASSERT does not compile in a function that returns a value. After a failure
// the test goes on, and the context returned may be null.
std::unique_ptr<TlsContext> Context(TlsContext::Role role, const std::string& keyPath) {
  Key key;
  std::string error;
  EXPECT_TRUE(pipetool::ReadKeyFile(keyPath, key, error)) << error;
  auto context = TlsContext::Create(role, key, error);
  EXPECT_TRUE(context) << error;
  return context;
}

// Loops because send may accept fewer bytes than offered. MSG_NOSIGNAL turns a closed peer into an
// error the assertion can report, where SIGPIPE would kill the whole test program.
void WriteBytes(int fd, const std::vector<unsigned char>& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t put = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(put, 0);
    at += static_cast<std::size_t>(put);
  }
}

// What a sender and a receiver with the same key sent each other during one real handshake,
// copied between them by the test as a relay would.
struct Recording {
  // Each direction is one run of bytes in the order sent, with no trace of how the reads cut it
  // up, so it can be replayed in a single write.
  std::vector<unsigned char> toReceiver;
  std::vector<unsigned char> toSender;
};

// Runs the sender on near[0] and the receiver on far[1], while a third thread carries bytes
// between near[1] and far[0] and logs them. Neither side is connected to the other directly, so
// whatever they exchange passes through the log.
Recording RecordHandshake(const std::string& keyPath) {
  int near[2];  // the sender and the relay
  int far[2];   // the relay and the receiver
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, near), 0);
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, far), 0);
  pipetool::SetReceiveTimeout(near[0], 20000);
  pipetool::SetReceiveTimeout(far[1], 20000);
  const auto sending = Context(TlsContext::Role::kSender, keyPath);
  const auto receiving = Context(TlsContext::Role::kReceiver, keyPath);
  HandshakeResult sender;
  HandshakeResult receiver;
  std::atomic<bool> done{false};
  Recording recording;
  // Copies whatever is there, both ways, until both sides are through.
  const auto relay = [&](bool last) {
    // Index 0 is the sender's side: what is read there is logged as toReceiver and passed on to
    // far[0]. Index 1 is the opposite direction.
    pollfd p[2] = {{near[1], POLLIN, 0}, {far[0], POLLIN, 0}};
    // After 20 ms of silence poll returns 0 and the copier gets to look at `done` again; on the
    // last call a timeout of 0 takes only what is already there.
    while (poll(p, 2, last ? 0 : 20) > 0) {
      for (int k = 0; k < 2; ++k) {
        unsigned char buffer[65536];
        // Reads only where poll saw data, since a blocking read on the quiet socket would hold up
        // the other direction.
        const ssize_t got = (p[k].revents & POLLIN) != 0 ? read(p[k].fd, buffer, sizeof buffer) : 0;
        if (got <= 0) {
          continue;
        }
        std::vector<unsigned char>& log = k == 0 ? recording.toReceiver : recording.toSender;
        log.insert(log.end(), buffer, buffer + got);
        WriteBytes(k == 0 ? far[0] : near[1], std::vector<unsigned char>(buffer, buffer + got));
      }
    }
  };
  std::thread copier([&] {
    while (!done) {
      relay(false);
    }
  });
  std::thread other(
      [&] { receiver.transport = receiving->Handshake(far[1], "s", receiver.error); });
  sender.transport = sending->Handshake(near[0], "r", sender.error);
  other.join();
  // Set only once both handshakes have returned, because either side may need bytes relayed until
  // then. With the copier joined, the final relay call is the only one still writing to
  // `recording`.
  done = true;
  copier.join();
  relay(true);  // what the last write left in the sockets
  EXPECT_TRUE(sender.transport && receiver.transport) << sender.error << " / " << receiver.error;
  close(near[1]);
  close(far[0]);
  return recording;
}

// A side of `role` that finds `bytes` waiting from its peer and nothing after them.
std::string FailureOn(TlsContext& context, const std::vector<unsigned char>& bytes) {
  // The bytes are in the socket before the handshake starts, so one thread is enough. fds[0] stays
  // open until the handshake returns: the side under test meets silence after the bytes, not a
  // closed connection.
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  pipetool::SetReceiveTimeout(fds[1], 20000);
  WriteBytes(fds[0], bytes);
  std::string error;
  const auto transport = context.Handshake(fds[1], "127.0.0.1", error);
  EXPECT_FALSE(transport);
  close(fds[0]);
  return error;
}

// A recorded handshake played again, or turned back to the side that sent it, is told apart
// from another key.
TEST(NetTlsTest, ReplayedOrTurnedAroundHandshakeIsToldApartFromAnotherKey) {
  const ScratchDir dir;
  std::string error;
  ASSERT_TRUE(pipetool::WriteNewKeyFile(dir.File("k"), error)) << error;
  const testsupport::Watchdog watchdog("replays", std::chrono::seconds(60));
  const Recording recorded = RecordHandshake(dir.File("k"));
  ASSERT_FALSE(recorded.toReceiver.empty() || recorded.toSender.empty());
  // Fresh contexts made from the same key file as the recording, so a differing key cannot be what
  // makes them refuse.
  const auto sending = Context(TlsContext::Role::kSender, dir.File("k"));
  const auto receiving = Context(TlsContext::Role::kReceiver, dir.File("k"));
  // Each recording is given to both roles: to the side it was once meant for it is a replay, to a
  // side of the role that produced it, it is its own kind of traffic turned around.
  struct Case {
    const char* name;
    TlsContext* side;
    const std::vector<unsigned char>* bytes;
    const char* says;
  } const cases[] = {
      {"a sender's handshake again", receiving.get(), &recorded.toReceiver,
       "the connection from 127.0.0.1 replays an earlier handshake (a replay, or a broken relay)"},
      {"a receiver's handshake again", sending.get(), &recorded.toSender,
       "the connection to 127.0.0.1 replays an earlier handshake (a replay, or a broken relay)"},
      {"a receiver's handshake back to a receiver", receiving.get(), &recorded.toSender,
       "the connection from 127.0.0.1 carries a receiver's traffic back, this side's own or "
       "another's (turned around: a relay or an attacker)"},
      {"a sender's handshake back to a sender", sending.get(), &recorded.toReceiver,
       "the connection to 127.0.0.1 carries a sender's traffic back, this side's own or "
       "another's (turned around: a relay or an attacker, or two senders connected)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string says = FailureOn(*c.side, *c.bytes);
    EXPECT_NE(says.find(c.says), std::string::npos) << says;
    // The text for differing keys contains "same key"; finding it here would send the user after
    // the wrong cause.
    EXPECT_EQ(says.find("same key"), std::string::npos) << says;
  }
}

// A peer that speaks TLS 1.2 at most, played by OpenSSL itself.
TEST(NetTlsTest, PeerOfAnOlderTlsIsToldSo) {
  const ScratchDir dir;
  std::string error;
  ASSERT_TRUE(pipetool::WriteNewKeyFile(dir.File("k"), error)) << error;
  const testsupport::Watchdog watchdog("TLS 1.2", std::chrono::seconds(60));
  for (const bool olderSender : {true, false}) {
    SCOPED_TRACE(olderSender ? "TLS 1.2 sender" : "TLS 1.2 receiver");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    pipetool::SetReceiveTimeout(fds[1], 20000);
    // The sender is the TLS client and the receiver the server, so the older peer takes the method
    // of the role it stands in for.
    SSL_CTX* ctx = SSL_CTX_new(olderSender ? TLS_client_method() : TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION), 1);
    SSL* ssl = SSL_new(ctx);
    ASSERT_EQ(SSL_set_fd(ssl, fds[0]), 1);
    std::thread older([&] {
      pipetool::SetReceiveTimeout(fds[0], 20000);
      EXPECT_NE(olderSender ? SSL_connect(ssl) : SSL_accept(ssl), 1);
    });
    const auto ours = Context(olderSender ? TlsContext::Role::kReceiver : TlsContext::Role::kSender,
                              dir.File("k"));
    const auto transport = ours->Handshake(fds[1], "127.0.0.1", error);
    // The thread uses `ssl` and fds[0], so it must end before either is released. SSL_set_fd
    // leaves the descriptor with the caller, hence the separate close.
    older.join();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fds[0]);
    EXPECT_FALSE(transport);
    const std::string says = olderSender ? "the sender at 127.0.0.1 speaks TLS 1.2; pelora-pipe "
                                           "needs TLS 1.3"
                                         : "the receiver at 127.0.0.1 does not speak TLS 1.3, "
                                           "which pelora-pipe needs";
    EXPECT_NE(error.find(says), std::string::npos) << error;
  }
}

// The system's OpenSSL configuration may allow the key alone to make the session keys, without
// an ephemeral exchange (psk_ke); both contexts take it away again.
TEST(NetTlsTest, ContextsKeepTheEphemeralExchangeWhateverTheConfigurationAllows) {
  const ScratchDir dir;
  std::string error;
  ASSERT_TRUE(pipetool::WriteNewKeyFile(dir.File("k"), error)) << error;
  {
    // The inner scope closes the stream, so the text is on file before OpenSSL loads it. The
    // sections lead from openssl_conf to system_default, whose options OpenSSL applies to each new
    // SSL_CTX.
    std::ofstream conf(dir.File("openssl.cnf"));
    conf << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = system\n"
            "[system]\nOptions = AllowNoDHEKEX\n";
  }
  ASSERT_EQ(CONF_modules_load_file(dir.File("openssl.cnf").c_str(), nullptr, 0), 1);
  // A context made without TlsContext shows whether the configuration took effect; if it did not,
  // the checks below would pass without proving anything.
  SSL_CTX* bare = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(bare, nullptr);
  const bool configured = (SSL_CTX_get_options(bare) & SSL_OP_ALLOW_NO_DHE_KEX) != 0;
  SSL_CTX_free(bare);
  std::uint64_t options[2] = {};
  for (const auto role : {TlsContext::Role::kSender, TlsContext::Role::kReceiver}) {
    // Only the option bits are kept; the context itself is gone at the end of the statement.
    options[role == TlsContext::Role::kSender ? 0 : 1] = Context(role, dir.File("k"))->Options();
  }
  // The system's own configuration again, for the tests after this one.
  (void)CONF_modules_load_file(nullptr, nullptr, CONF_MFLAGS_IGNORE_MISSING_FILE);
  // Comes after the configuration is restored, as a failed ASSERT leaves the test at once and
  // would otherwise pass the altered settings on to later tests.
  ASSERT_TRUE(configured) << "the configuration did not set the option: nothing to test";
  for (const std::uint64_t set : options) {
    EXPECT_EQ(set & SSL_OP_ALLOW_NO_DHE_KEX, 0U);
    // Also guards the check above, which options left at zero would pass.
    EXPECT_NE(set & SSL_OP_NO_TICKET, 0U);
  }
}

}  // namespace
