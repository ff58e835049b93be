// Key: the pre-shared key of an encrypted pelora-pipe stream, in a file of its own.
//
// The file holds one line: the key's 32 random bytes as 64 hexadecimal digits, so that it can
// be copied to the other host as text. A key file must be private to its owner (no permission
// bits for group or others) and is refused otherwise. Nothing here prints, logs or returns
// the key in a message; Key wipes its bytes when it goes.
#ifndef PELORA_PIPE_NET_TRANSPORT_KEY_H_
#define PELORA_PIPE_NET_TRANSPORT_KEY_H_

#include <cstddef>
#include <string>

namespace pipetool {

class Key {
 public:
  static constexpr std::size_t kBytes = 32;

  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key();

  const unsigned char* Bytes() const noexcept { return bytes_; }
  unsigned char* MutableBytes() noexcept { return bytes_; }

 private:
  unsigned char bytes_[kBytes] = {};
};

// Reads the key in `path`. False with a message that names the file and the reason (missing,
// not a regular file, readable or writable by others, not a key) in `error`.
bool ReadKeyFile(const std::string& path, Key& key, std::string& error);

// Writes a new random key (from OpenSSL's generator) to `path`, created with mode 0600. Never
// replaces an existing file. False with a message in `error`, leaving no file behind.
bool WriteNewKeyFile(const std::string& path, std::string& error);

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_TRANSPORT_KEY_H_
