// A program built against an installed copy of the library: it must compile with the installed
// headers, link against the installed libpelora and run.
#include <pelora/BufferManager.h>
#include <pelora/PlrEvent.h>

#include <cstdio>
#include <cstring>

int main() {
  CBufferManager ring(64, 4096);
  if (ring.GetError()) {
    std::puts("construction failed");
    return 1;
  }
  const unsigned char message[] = "through the ring";
  if (ring.PutData(message, sizeof message, nullptr) != static_cast<int>(sizeof message)) {
    return 1;
  }
  ring.WaitForData();
  unsigned char* chunk = nullptr;
  if (ring.GetData(&chunk, sizeof message) != static_cast<int>(sizeof message) ||
      std::memcmp(chunk, message, sizeof message) != 0) {
    return 1;
  }
  ring.ReleaseData();

  CPlrEvent event(false, true);
  if (!event.isSet() || event.isSet()) {
    return 1;
  }
  std::puts("ok");
  return 0;
}
