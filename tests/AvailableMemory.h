// Gates the tests of rings over 2 GiB on the memory the machine can give them.
#ifndef PELORA_TESTS_AVAILABLEMEMORY_H_
#define PELORA_TESTS_AVAILABLEMEMORY_H_

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// What the system can hand out without swapping: MemAvailable from /proc/meminfo, or the free
// pages where there is no such file; 0 if neither is known.
inline std::uint64_t AvailableMemory() {
  if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
    constexpr char kKey[] = "MemAvailable:";
    char line[256];
    std::uint64_t kib = 0;
    while (kib == 0 && std::fgets(line, sizeof line, meminfo) != nullptr) {
      if (std::strncmp(line, kKey, sizeof kKey - 1) == 0) {
        kib = std::strtoull(line + sizeof kKey - 1, nullptr, 10);
      }
    }
    (void)std::fclose(meminfo);
    if (kib != 0) {
      return kib * 1024;
    }
  }
#if defined(_SC_AVPHYS_PAGES)
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
#endif
  return 0;
}

// Why a test that touches `bytes` of memory cannot run here, or "" if it can: it needs 64-bit
// pointers and that much memory available, with 512 MiB to spare for everything else.
inline std::string WhyNotLarge(std::uint64_t bytes) {
  if (sizeof(void*) < 8) {
    return "a ring over 2 GiB needs a 64-bit address space";
  }
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::uint64_t available = AvailableMemory();
  if (available < bytes + 512 * kMiB) {
    return "needs " + std::to_string((bytes + 512 * kMiB) / kMiB) + " MiB of available memory, " +
           "the system reports " + std::to_string(available / kMiB) + " MiB";
  }
  return "";
}

#endif  // PELORA_TESTS_AVAILABLEMEMORY_H_
