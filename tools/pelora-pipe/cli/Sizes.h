// Byte counts on the command line, read and written as mbuffer and pv users type them.
#ifndef PELORA_PIPE_CLI_SIZES_H_
#define PELORA_PIPE_CLI_SIZES_H_

#include <cstdint>
#include <string>

namespace pipetool {

// Digits with an optional fraction, then an optional binary suffix k, M, G or T (either case):
// "4096", "128k", "1.5G". With a nonzero `percentOf`, "10%" is that share of it. The result is
// rounded down to whole bytes. False for anything else: no digits, signs, other suffixes,
// values of 2^64 and more.
bool ParseSize(const std::string& text, std::uint64_t& value, std::uint64_t percentOf = 0);

// `bytes` in the unit of the suffix of `typed` (as ParseSize reads it), rounded down to two
// decimals: for a message that names a limit in the user's own terms ("3.99G").
std::string SizeInUnitsOf(std::uint64_t bytes, const std::string& typed);

}  // namespace pipetool

#endif  // PELORA_PIPE_CLI_SIZES_H_
