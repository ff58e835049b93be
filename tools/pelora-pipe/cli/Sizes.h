// Byte counts on the command line, read and written as mbuffer and pv users type them.
#ifndef PELORA_PIPE_CLI_SIZES_H_
#define PELORA_PIPE_CLI_SIZES_H_

#include <cstdint>
#include <string>

namespace pipetool {

enum class SizeParse {
  kOk,
  kBad,       // not a size
  kFraction,  // a count of bytes with a fraction ("1.5"; "1.5k" is 1536 bytes)
  kOverAll,   // a percentage above 100
};

// Digits with an optional fraction, then an optional binary suffix k, M, G or T (either case):
// "4096", "128k", "1.5G", rounded down to whole bytes. With a nonzero `percentOf`, "10%" is that
// share of it (kOverAll past 100%). kBad for anything else: no digits, signs, other suffixes,
// values of 2^64 and more.
SizeParse ReadSize(const std::string& text, std::uint64_t& value, std::uint64_t percentOf = 0);

// ReadSize(...) == kOk.
bool ParseSize(const std::string& text, std::uint64_t& value, std::uint64_t percentOf = 0);

// `bytes` in the unit of the suffix of `typed` (as ReadSize reads it), rounded down to two
// decimals, for a message that names a limit in the user's own terms ("3.99G"): a percentage of
// `percentOf` for "10%", bytes for no suffix, and the largest unit that the value fills when it
// is less than one of the user's ("22.9G", not "0.02T").
std::string SizeInUnitsOf(std::uint64_t bytes, const std::string& typed,
                          std::uint64_t percentOf = 0);

}  // namespace pipetool

#endif  // PELORA_PIPE_CLI_SIZES_H_
