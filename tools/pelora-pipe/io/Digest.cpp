/*
 * Runs a stream through one or more OpenSSL digests, alone or behind another output that does the
 * real writing. The constructor starts one context per distinct algorithm and stops at the first
 * that fails, leaving a message in error_. Write feeds the same bytes to each context, and Finish
 * turns the contexts into text; a finished context takes no more data, so Finish comes once, after
 * the last Write.
 */
#include "io/Digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace pipetool {

struct DigestOutput::Digest {
  std::string label;  // "SHA256"
  EVP_MD* md = nullptr;
  EVP_MD_CTX* context = nullptr;
  // Both calls accept null: a duplicate is dropped with md set and context still null.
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
    // Named twice, or by two of its names ("md5,MD5", "sha256,SHA2-256"): once is enough.
    if (std::any_of(digests_.begin(), digests_.end(), [&](const auto& other) {
          return EVP_MD_is_a(other->md, EVP_MD_get0_name(digest->md)) == 1;
        })) {
      continue;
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

DigestOutput::~DigestOutput() = default;

const std::string& DigestOutput::Name() const noexcept {
  return inner_ != nullptr ? inner_->Name() : name_;
}

ssize_t DigestOutput::Write(const unsigned char* data, std::size_t length) {
  auto taken = static_cast<ssize_t>(length);
  if (inner_ != nullptr) {
    // The wrapped output may take less than offered: if it takes 1000 of 4096 bytes, those 1000
    // are digested now and the caller offers the rest again.
    taken = inner_->Write(data, length);
    if (taken <= 0) {
      return taken;
    }
  }
  for (const auto& digest : digests_) {
    EVP_DigestUpdate(digest->context, data, static_cast<std::size_t>(taken));
  }
  return taken;
}

int DigestOutput::PollFd() const noexcept { return inner_ != nullptr ? inner_->PollFd() : -1; }

void DigestOutput::Finish() {
  if (inner_ != nullptr) {
    inner_->Finish();
  }
  static const char kHex[] = "0123456789abcdef";
  for (const auto& digest : digests_) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(digest->context, value, &size) != 1) {
      // A digest that fails gets a line in results_ but no entry in values_, so the two cannot be
      // matched by index.
      results_.push_back(digest->label + " failed");
      continue;
    }
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
      hex += kHex[value[i] >> 4];
      hex += kHex[value[i] & 15];
    }
    results_.push_back(digest->label + " = " + hex);
    values_.push_back({digest->label, hex});
  }
}

std::string DigestOutput::FileName() const {
  return inner_ != nullptr ? inner_->FileName() : std::string();
}

int DigestOutput::Close() { return inner_ != nullptr ? inner_->Close() : 0; }

}  // namespace pipetool
