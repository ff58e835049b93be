// DigestOutput: an output that writes nowhere and digests the stream with OpenSSL's EVP, straight
// from the ring. In lossless mode it is one more output with a writer thread of its own, so the
// digest costs the other outputs nothing; with --drop it wraps the one output and digests what
// was written to it.
#ifndef PELORA_PIPE_IO_DIGEST_H_
#define PELORA_PIPE_IO_DIGEST_H_

#include <memory>
#include <string>
#include <vector>

#include "io/Ends.h"

namespace pipetool {

class DigestOutput final : public Output {
 public:
  // `names` as OpenSSL knows them ("sha256", "sha512", "md5", ...). Check Error() afterwards.
  explicit DigestOutput(const std::vector<std::string>& names);
  // From now on every write goes to `inner` first, and only what it took is digested.
  void Wrap(std::unique_ptr<Output> inner) { inner_ = std::move(inner); }
  ~DigestOutput() override;
  DigestOutput(const DigestOutput&) = delete;
  DigestOutput& operator=(const DigestOutput&) = delete;

  // Empty, or what went wrong ("unknown digest 'shb256'").
  const std::string& Error() const noexcept { return error_; }

  const std::string& Name() const noexcept override;
  ssize_t Write(const unsigned char* data, std::size_t length) override;
  int PollFd() const noexcept override;
  void Finish() override;
  int Sync() override { return inner_ != nullptr ? inner_->Sync() : 0; }
  int Close() override;

  // The file of the output it wraps, if that is a regular file.
  std::string FileName() const override;
  // The output it wraps decides; on its own it only computes, and never hangs.
  bool StallWatched() const noexcept override {
    return inner_ != nullptr && inner_->StallWatched();
  }
  // Volumes are the wrapped output's (--drop); the digest goes on over the whole stream.
  bool Reopenable() const noexcept override { return inner_ != nullptr && inner_->Reopenable(); }
  bool Reopen() override { return inner_ != nullptr ? inner_->Reopen() : Output::Reopen(); }

  // After Finish: "SHA256 = 9f86d0...", one line per digest, in the order asked (each once).
  const std::vector<std::string>& Results() const noexcept { return results_; }
  struct Value {
    std::string label;  // "SHA256"
    std::string hex;
  };
  // The same, apart.
  const std::vector<Value>& Values() const noexcept { return values_; }

 private:
  struct Digest;
  std::vector<std::unique_ptr<Digest>> digests_;
  std::unique_ptr<Output> inner_;
  std::string name_ = "the digest";
  std::string error_;
  std::vector<std::string> results_;
  std::vector<Value> values_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_IO_DIGEST_H_
