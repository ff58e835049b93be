#include "io/Digest.h"

#include <algorithm>
#include <cctype>

#ifdef PELORA_PIPE_HASH
#include <openssl/evp.h>
#endif

namespace pipetool {

#ifdef PELORA_PIPE_HASH
struct DigestOutput::Digest {
  std::string label;  // "SHA256"
  EVP_MD* md = nullptr;
  EVP_MD_CTX* context = nullptr;
  ~Digest() {
    EVP_MD_CTX_free(context);
    EVP_MD_free(md);
  }
};

DigestOutput::DigestOutput(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    auto digest = std::make_unique<Digest>();
    digest->md = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
    if (digest->md == nullptr) {
      error_ = "unknown digest '" + name + "'";
      return;
    }
    digest->context = EVP_MD_CTX_new();
    if (digest->context == nullptr ||
        EVP_DigestInit_ex2(digest->context, digest->md, nullptr) != 1) {
      error_ = "cannot start the digest " + name;
      return;
    }
    digest->label = name;
    std::transform(digest->label.begin(), digest->label.end(), digest->label.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    digests_.push_back(std::move(digest));
  }
}

#else
// Without OpenSSL every digest is unknown; the command line refuses --hash before this.
struct DigestOutput::Digest {};

DigestOutput::DigestOutput(const std::vector<std::string>& names) {
  if (!names.empty()) {
    error_ = "this pelora-pipe was built without OpenSSL";
  }
}
#endif

DigestOutput::~DigestOutput() = default;

const std::string& DigestOutput::Name() const noexcept {
  return inner_ != nullptr ? inner_->Name() : name_;
}

ssize_t DigestOutput::Write(const unsigned char* data, std::size_t length) {
  auto taken = static_cast<ssize_t>(length);
  if (inner_ != nullptr) {
    taken = inner_->Write(data, length);
    if (taken <= 0) {
      return taken;
    }
  }
#ifdef PELORA_PIPE_HASH
  for (const auto& digest : digests_) {
    EVP_DigestUpdate(digest->context, data, static_cast<std::size_t>(taken));
  }
#endif
  return taken;
}

int DigestOutput::PollFd() const noexcept { return inner_ != nullptr ? inner_->PollFd() : -1; }

void DigestOutput::Finish() {
  if (inner_ != nullptr) {
    inner_->Finish();
  }
#ifdef PELORA_PIPE_HASH
  static const char kHex[] = "0123456789abcdef";
  for (const auto& digest : digests_) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(digest->context, value, &size) != 1) {
      results_.push_back(digest->label + " failed");
      continue;
    }
    std::string line = digest->label + " = ";
    for (unsigned int i = 0; i < size; ++i) {
      line += kHex[value[i] >> 4];
      line += kHex[value[i] & 15];
    }
    results_.push_back(line);
  }
#endif
}

int DigestOutput::Close() { return inner_ != nullptr ? inner_->Close() : 0; }

}  // namespace pipetool
