/*
 * Holds the help text of the tool as one fixed string and hands out a new std::string of it on
 * each call. It takes no values from PipeOptions or from the parsers, so every default, range and
 * option name in it is a second copy that has to be changed together with the code that defines
 * it. The text is the same in every build: without PELORA_PIPE_NET it still lists -I, -O and
 * --compress, which CheckAddress and ReadCompressLevel then refuse with a message of their own.
 */
#include "cli/Usage.h"

namespace pipetool {

// Figures here that must agree with code elsewhere: 30, 60 and 300 seconds are the initial
// connectRetry, timeout and resume of PipeOptions, sha256 is what ReadDigests takes for a bare
// --hash, and LEVEL 1 to 19 or auto is compressLevel, where auto is stored as 0. The sizes follow
// ReadSize with its binary suffixes: 512k is 524288 bytes and 1.5G is 1610612736.
std::string UsageText() {
  // A raw literal: line breaks, backslashes and quotes count as typed, and only a closing
  // parenthesis directly followed by a double quote ends it, so the text must not contain that
  // pair. Nor can it hold a comment, which would be shown to the user. It starts with "Usage:"
  // without a blank line and ends with a line feed. The percent signs make it unfit as a printf
  // format; print it as data. The rows from -b to --fineta are matched by position with the eight
  // fields listed beside them, so a row moved there changes what the help says.
  return R"(Usage: pelora-pipe [OPTION]... [FILE]...
Buffers a byte stream between a source and a sink that run at different paces.
The FILEs are read one after the other ('-': standard input), as -i reads one.

  -i, --input FILE        read FILE instead of standard input
  -o, --output FILE       write FILE ('-': standard output); repeatable
      --overwrite         replace an existing file given with -o
      --keep-going        when one output fails, go on with the others
  -m, --memory SIZE       ring size (default 16M): 1.5G, 512k, 10% of memory
  -s, --block-size SIZE   largest single read and write (default 1M)
  -B, --fixed-blocks      write whole blocks only (all but the last write)
  -P, --high-watermark PCT  start writing once the ring is PCT percent full
  -p, --low-watermark PCT   after running below PCT percent, wait for -P again
  -r, --read-rate SIZE    read at most SIZE bytes a second
  -L, --rate-limit SIZE   the same (pv's name)
  -R, --write-rate SIZE   write at most SIZE bytes a second to each output
      --drop              never hold the reader back: drop and count instead
      --hash[=NAMES]      print digests of the stream (default sha256)
  -O, --connect HOST:PORT send to a pelora-pipe listening there ([::1]:PORT for
                          IPv6); repeat, or add -o, for several outputs
  -I, --listen [HOST:]PORT  take the input from one sender (from HOST only, if
                          given); the stream is PLAINTEXT unless --key
      --bind ADDRESS      listen on this local address only (default: all)
  -4, -6                  IPv4 only, IPv6 only
      --key FILE          TLS 1.3, authenticated by the key in FILE (both sides)
      --keygen FILE       write a new random key to FILE (mode 0600) and exit
      --raw               bare bytes for nc, socat, mbuffer: no end check, no
                          confirmation, no --timeout
      --compress[=LEVEL]  send the pieces zstd-compressed where they shrink, at
                          LEVEL 1 to 19 or auto (the default: as the link and
                          the CPU allow); the receiver needs no option
      --connect-retry SEC keep trying to connect for SEC seconds (default 30)
      --streams N         connections per -O (default: as the path needs, 4 to
                          16, 6 to 16 with --key)
      --timeout SEC       a peer silent for SEC s ends the stream (default 60;
                          0: wait for ever); without -I and -O, an input or
                          output that moves no byte for SEC s while it has
                          room or bytes ends the run (default: no limit)
      --resume SEC        a cut connection is set up again and the stream goes
                          on where it stood, within SEC s (default 300; 0: a
                          cut ends the stream; both sides)
      --sync              fsync output files before counting them as written
      --direct            write -o files with O_DIRECT, past the page cache, in
                          whole blocks (-s: a multiple of 4096)
      --change-volume CMD when an -o file or device is full, run CMD with sh -c
                          (PELORA_VOLUME, PELORA_VOLUME_BYTES, PELORA_OUTPUT in
                          its environment), open it again and go on there;
                          without CMD, ask on the terminal if there is one
      --volumes N         at most N volumes for each output; then exit 1
  -S, --size SIZE         expected total, for percent and ETA
  -l, --lines             count lines, not bytes (-S then counts lines too)
  -0, --null              -l with lines that end in NUL, not in a line feed
  -N, --name NAME         prefix the progress line with NAME
  -n, --numeric           plain numbers, a line a tick, and no summary: the
                          percentage (or bytes with no total), or -F's fields
  -F, --format FORMAT     draw FORMAT instead: %b bytes, %t elapsed, %r rate,
                          %a average, %p bar, %e ETA (recent rate), %E ETA
                          (average), %I time of arrival, %T ring fill, %D
                          dropped, %L left, %N name, %% a percent sign
  -b, --bytes             pv's switches: show only the fields given (not with
  -t, --timer             -F); in this order they are -F's %b, %t, %r, %a,
      --rate              %T, %p, %e and %I
  -a, --average-rate
  -T, --buffer-percent
      --progress
  -e, --eta
      --fineta
  -c, --cursor            keep a line of its own among other -c instances
                          on the same terminal
      --interval SEC      progress update period (default 0.25)
  -f, --force             show progress even if standard error is no terminal
  -q, --quiet             nothing on standard error but errors and drops
      --log FILE          append every message and the summary to FILE, each
                          after a time stamp (even with -q)
  -h, --help              show this help
      --version           show the version

Exit status: 0 success; 1 input, output or memory failed (or stalled past
--timeout); 2 bad command line; 128+N stopped by signal N. See pelora-pipe(1).
)";
}

}  // namespace pipetool
