// `CPeloraTime` converts between system time (seconds since 1970-01-01 00:00:00 UTC, as `time()`
// returns it) and Pelora time, a 32-bit value of local wall-clock seconds since the start of 1995
// with a daylight-saving flag:
//
//   bits 0-30  seconds since the Pelora epoch, counted in local wall-clock time: while
//              daylight-saving time is in effect the count is 3600 higher than the elapsed time
//   bit 31     1 when daylight-saving time was in effect at that moment, else 0
//
// The Pelora epoch is local midnight at the start of 1995-01-01 read as standard time. It is not
// a constant: every conversion computes it afresh with `mktime()`, so it follows the process's
// time zone (`TZ`) at the moment of the call. At UTC it is system time 788918400. Where 1 January
// falls in summer time (Australia/Sydney) the epoch is 01:00 daylight-saving time on that day.
//
// The class carries no data; its three operations are static. Values travel in `long`, of which
// only the low 32 bits carry the Pelora value:
//   * `CurrentTime()` gives the Pelora time of now.
//   * `PeloraTime()` converts a system time, with a daylight-saving flag the caller states.
//   * `UnPeloraTime()` converts a Pelora time back to system time.
//
// Range: the count reaches 2^31 - 1 seconds after the epoch, 2063-01-19 03:14:07 local time. For
// every system time t from the epoch to 2^31 - 3601 seconds after it, and either flag,
// `UnPeloraTime(PeloraTime(t, flag)) == t`. Where `long` is 64 bits this holds past 2038: Pelora
// values are returned zero-extended (a value with the flag is positive) and system times in full.
// Where `long` is 32 bits, all arithmetic wraps modulo 2^32, so system times after 2038-01-19
// come back as the same 32-bit pattern, negative. A system time before the epoch converts without
// the flag to a value with bit 31 set, which reads back as a daylight-saving value; it is not
// representable.
//
// Threads: every operation may be called from any thread at any time. Each reads the time-zone
// setting through the C library, which serialises them on its time-zone lock. Changing `TZ`
// (`setenv()`) while another thread calls into the C library is a data race on the environment;
// the caller must change it while no other thread converts times.
//
// Cost: each conversion makes one `mktime()` call, which takes the C library's time-zone lock and
// may re-read the zone file when `TZ` changed (glibc also checks /etc/localtime when `TZ` is
// unset). `CurrentTime()` adds a `time()`, a `tzset()` and a `localtime_r()`.
#ifndef PELORA_PELORATIME_H_
#define PELORA_PELORATIME_H_

#include "pelora/Export.h"

class PELORA_API CPeloraTime {
 public:
  // CPeloraTime::CPeloraTime()
  //
  // Any thread. The object carries nothing; the operations need none.
  CPeloraTime() noexcept = default;
  ~CPeloraTime() = default;
  CPeloraTime(const CPeloraTime&) = delete;
  CPeloraTime& operator=(const CPeloraTime&) = delete;

  // CPeloraTime::CurrentTime()
  //
  // Any thread. Returns the Pelora time of now: the system time from `time()`, with the
  // daylight-saving flag set only if `localtime_r()` breaks it down with `tm_isdst` equal to 1.
  // Calls `tzset()` first, so a change of `TZ` takes effect from this call on.
  static long CurrentTime() noexcept;

  // CPeloraTime::PeloraTime()
  //
  // Any thread. Returns the Pelora time of `systemTime`: `systemTime` less the epoch, plus 3600 and
  // with bit 31 set if `daylightSaving` is true. The flag is taken as given, not checked against
  // the time zone. Only the low 32 bits of `systemTime` take part; the result is in [0, 2^32) where
  // `long` is wider than 32 bits.
  static long PeloraTime(long systemTime, bool daylightSaving) noexcept;

  // CPeloraTime::UnPeloraTime()
  //
  // Any thread. Returns the system time of `peloraTime`: the epoch plus the 31-bit count, less 3600
  // if bit 31 is set. Reads only the low 32 bits of `peloraTime`, so a value stored in a 32-bit
  // integer and widened with its sign reads back the same. The result is correct only in the time
  // zone in which the value was made.
  static long UnPeloraTime(long peloraTime) noexcept;
};

#endif  // PELORA_PELORATIME_H_
