// The values of single options, read as the user types them: a percentage, a number of seconds,
// a size, an address, a list of digests. A refusal comes with a message that names the option
// and the value. They keep no state: any thread.
#ifndef PELORA_PIPE_CLI_VALUES_H_
#define PELORA_PIPE_CLI_VALUES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace pipetool {

// `text` in single quotes, as the messages name what the user typed.
std::string Quoted(const char* text);

// A whole percentage from 0 to 100, digits only (-P, -p). False for anything else.
bool ParsePercent(const char* text, unsigned& percent);

// A number of seconds from `low` to `high`, fractions allowed. False for anything else.
bool ParseSeconds(const char* text, double low, double high, double& seconds);

// An -I or -O address; false with a message in `error`.
bool CheckAddress(char option, const char* text, std::string& error);
// The value of --compress (`text`, empty when none is given): `level` 1..19, or 0 for auto.
// False with a message in `error` on anything else, or in a build without networking.
bool ReadCompressLevel(const char* text, int& level, std::string& error);

// The value of the size option -`c` (-m, -s, -S, -r, -R, -L) in bytes, as ReadSize reads it with
// `percentOf` (the memory, for -m); false with a message in `error` for one that is no size, a
// fraction of a byte, 0, or more than the memory.
bool ReadSizeOption(int c, const char* arg, std::uint64_t percentOf, std::uint64_t& size,
                    std::string& error);

// --hash: the comma-separated digest names of `arg` (sha256 when it is null) appended to
// `digests`; false with a message in `error` when a name is empty.
bool ReadDigests(const char* arg, std::vector<std::string>& digests, std::string& error);

}  // namespace pipetool

#endif  // PELORA_PIPE_CLI_VALUES_H_
