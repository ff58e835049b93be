/*
 * Turns a key into text and back: one function parses a key file into a Key, the other fills a Key
 * with random bytes and writes it out. Both pass the text through a Wiped buffer, so the digits
 * are cleared on every return path. Reading checks the opened file's type and mode before taking
 * any byte, and decodes only once the length fits. Failures come back as false with a message that
 * carries the path or the cause, not the digits.
 */
#include "net/transport/Key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace pipetool {
namespace {

constexpr std::size_t kHexDigits = 2 * Key::kBytes;

std::string ErrorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

int HexValue(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Wipes a buffer that held key material when it goes.
struct Wiped {
  // Room for 64 digits, a newline and one byte more: a file that fills all 66 is too long, which
  // shows without reading the rest.
  unsigned char bytes[kHexDigits + 2] = {};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  // A plain memset here could be optimised away as a dead store; OPENSSL_cleanse is not.
  ~Wiped() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

Key::~Key() { OPENSSL_cleanse(bytes_, sizeof bytes_); }

bool ReadKeyFile(const std::string& path, Key& key, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open key file " + path + ": " + ErrorText(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "key file " + path + " is not a regular file";
    close(fd);
    return false;
  }
  // Tested on the open descriptor, so the mode belongs to the very file that is read. 0640 leaves
  // 040 and is refused; 0600 and 0400 leave 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = "key file " + path + " is open to other users (mode " + mode +
            "): anyone who can read it can read the stream; make it private with chmod 600 " + path;
    close(fd);
    return false;
  }
  Wiped text;
  std::size_t have = 0;
  for (;;) {
    const ssize_t got = read(fd, text.bytes + have, sizeof text.bytes - have);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      error = "cannot read key file " + path + ": " + ErrorText(errno);
      close(fd);
      return false;
    }
    // Leaving once the buffer is full also keeps the next read from asking for 0 bytes.
    if (got == 0 || (have += static_cast<std::size_t>(got)) == sizeof text.bytes) {
      break;
    }
  }
  close(fd);
  const bool shape =
      (have == kHexDigits) || (have == kHexDigits + 1 && text.bytes[kHexDigits] == '\n');
  bool hex = shape;
  for (std::size_t i = 0; hex && i < Key::kBytes; ++i) {
    const int high = HexValue(text.bytes[2 * i]);
    const int low = HexValue(text.bytes[2 * i + 1]);
    hex = high >= 0 && low >= 0;
    // "a7" gives 10 * 16 + 7 = 167.
    key.MutableBytes()[i] = static_cast<unsigned char>(hex ? high * 16 + low : 0);
  }
  if (!hex) {
    // Digits before the bad one are already decoded into the caller's key, so they are wiped.
    OPENSSL_cleanse(key.MutableBytes(), Key::kBytes);
    error = "key file " + path + " does not hold a pelora-pipe key (make one with --keygen)";
    return false;
  }
  return true;
}

bool WriteNewKeyFile(const std::string& path, std::string& error) {
  Key key;
  if (RAND_bytes(key.MutableBytes(), static_cast<int>(Key::kBytes)) != 1) {
    error = "cannot make a key: the random number generator failed";
    return false;
  }
  Wiped text;
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < Key::kBytes; ++i) {
    // High half first, as ReadKeyFile expects: 0xa7 becomes 'a', then '7'.
    text.bytes[2 * i] = static_cast<unsigned char>(kDigits[key.Bytes()[i] >> 4]);
    text.bytes[2 * i + 1] = static_cast<unsigned char>(kDigits[key.Bytes()[i] & 15]);
  }
  text.bytes[kHexDigits] = '\n';
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create key file " + path + ": " + ErrorText(errno);
    if (errno == EEXIST) {
      error += " (an existing key is never replaced)";
    }
    return false;
  }
  // The umask may only have narrowed the mode; make it exactly 0600 all the same.
  bool ok = fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  // write may take fewer bytes than asked, so each round goes on from done.
  while (ok && done < kHexDigits + 1) {
    const ssize_t put = write(fd, text.bytes + done, kHexDigits + 1 - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    ok = put > 0;
    done += ok ? static_cast<std::size_t>(put) : 0;
  }
  ok = ok && fsync(fd) == 0;
  const int saved = errno;
  // close stands first so that the descriptor is released even when an earlier step failed.
  ok = (close(fd) == 0) && ok;
  if (!ok) {
    error = "cannot write key file " + path + ": " + ErrorText(saved != 0 ? saved : errno);
    // O_EXCL made sure this call created the file, so no older key is removed.
    unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace pipetool
