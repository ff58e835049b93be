/*
 * Turns the text of one option value into a number, a list or a refusal, reporting through a bool
 * and an out parameter. ParsePercent and ParseSeconds only say no and leave the wording to the
 * caller; the other parsers fill in the message themselves. The address and compression checks
 * depend on PELORA_PIPE_NET and always refuse without it.
 */
#include "cli/Values.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "cli/Sizes.h"
#ifdef PELORA_PIPE_NET
#include "net/transport/Address.h"
#include "net/wire/Compression.h"
#endif

namespace pipetool {

std::string Quoted(const char* text) { return std::string("'") + text + "'"; }

bool ParsePercent(const char* text, unsigned& percent) {
  const std::string s = text;
  // Three digits at most, so strtoull cannot overflow: "007" is 7, but "0100" is refused for its
  // length.
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const std::uint64_t value = std::strtoull(text, nullptr, 10);
  if (value > 100) {
    return false;
  }
  percent = static_cast<unsigned>(value);
  return true;
}

bool ParseSeconds(const char* text, double low, double high, double& seconds) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Written as a negated range so that "nan", which strtod accepts, fails both comparisons and is
  // refused.
  if (end == text || *end != '\0' || !(value >= low && value <= high)) {
    return false;
  }
  seconds = value;
  return true;
}

bool CheckAddress(char option, const char* text, std::string& error) {
#ifdef PELORA_PIPE_NET
  // Parsed only to be checked; the result is dropped.
  NetAddress address;
  if (!ParseAddress(text, option == 'I', address, error)) {
    error = std::string("option -") + option + ": " + error;
    return false;
  }
  return true;
#else
  (void)text;
  error = std::string("option -") + option + ": this pelora-pipe was built without networking";
  return false;
#endif
}

bool ReadCompressLevel(const char* text, int& level, std::string& error) {
#ifdef PELORA_PIPE_NET
  CompressChoice choice;
  if (!ParseCompressLevel(text, choice, error)) {
    return false;
  }
  level = choice.automatic ? 0 : choice.level;
  return true;
#else
  (void)text;
  (void)level;
  error = "option --compress: this pelora-pipe was built without networking";
  return false;
#endif
}

bool ReadSizeOption(int c, const char* arg, std::uint64_t percentOf, std::uint64_t& size,
                    std::string& error) {
  const SizeParse parsed = ReadSize(arg, size, percentOf);
  const std::string option = std::string("option -") + static_cast<char>(c) + ": ";
  if (parsed == SizeParse::kFraction) {
    error = option + Quoted(arg) + " is not a whole number of bytes";
    return false;
  }
  if (parsed == SizeParse::kOverAll) {
    error = option + Quoted(arg) + " is more than the memory of this machine (at most 100%)";
    return false;
  }
  // Zero can also come from rounding down: "0.0001k" is 0.1024 bytes. `size` may be written even
  // on a refusal ("1.5" leaves 1), so use it only after true.
  if (parsed != SizeParse::kOk || size == 0) {
    error = option + Quoted(arg) +
            " is not a size (a positive number, optionally followed by k, M, G or T" +
            (c == 'm' ? ", or a percentage of the memory" : "") + ")";
    return false;
  }
  return true;
}

bool ReadDigests(const char* arg, std::vector<std::string>& digests, std::string& error) {
  const std::string list = arg != nullptr ? arg : "sha256";
  // `<=` gives the end of the list a turn too, so "" and "md5," are refused for an empty last
  // name. With "md5,sha1", `at` goes 0, 4, 9 and stops past the size of 8. Names before an empty
  // one stay in `digests`.
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (comma == at) {
      error = "option --hash: " + Quoted(list.c_str()) + " has an empty digest name";
      return false;
    }
    digests.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return true;
}

}  // namespace pipetool
