// The compressed pieces of pelora-pipe's network mode (net/wire/Compression.h) on one core: what a
// connection's thread compresses and decompresses per second at zstd's levels 1 and 3 (and,
// for comparison, the fast levels -1 and -5 and the slower 6 and 9), and what deciding that a
// piece does not shrink costs. The figures behind AdaptiveLevel's thresholds.
//
// The data: a tar of /usr/include, made on the fly, and random bytes; pieces of 1 MiB.
// Extra flag: --pelora_quick takes 8 MiB of each (smoke tests).
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "net/wire/Compression.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kPiece = std::size_t{1} << 20;

// The first `limit` bytes of a tar of /usr/include (less if it is smaller), written to a
// temporary directory and read back.
Bytes IncludeTar(std::size_t limit) {
  char dir[] = "/tmp/pelora-bench-compress-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    return {};
  }
  const std::string tar = std::string(dir) + "/include.tar";
  const std::string command = "tar cf " + tar + " -C /usr include 2>/dev/null";
  Bytes bytes;
  if (std::system(command.c_str()) >= 0) {
    if (std::FILE* file = std::fopen(tar.c_str(), "rb")) {
      bytes.resize(limit);
      bytes.resize(std::fread(bytes.data(), 1, limit, file));
      (void)std::fclose(file);
    }
  }
  (void)std::remove(tar.c_str());
  (void)std::remove(dir);
  return bytes;
}

Bytes RandomBytes(std::size_t n) {
  std::mt19937_64 random(42);
  Bytes bytes(n);
  for (std::size_t at = 0; at + 8 <= n; at += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + at, &word, 8);
  }
  return bytes;
}

struct Data {
  const char* name;
  Bytes bytes;
};

std::vector<Data>& Sets() {
  static std::vector<Data> sets;
  return sets;
}

// A frame at a fast (negative) level, which PieceCompressor does not offer.
std::size_t CompressFast(ZSTD_CCtx* cctx, const unsigned char* in, std::size_t n, int level,
                         Bytes& out) {
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  const std::size_t room = n - pipetool::ShrinkMargin(n);
  const std::size_t made = ZSTD_compress2(cctx, out.data(), room, in, n);
  if (ZSTD_isError(made)) {
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
    return 0;
  }
  return made;
}

// Compresses every piece of a data set, as a sending thread does; counts the wire bytes.
void Compress(benchmark::State& state, const Data* data, int level) {
  bench::PinToCore(0);
  pipetool::PieceCompressor compressor;
  ZSTD_CCtx* fast = ZSTD_createCCtx();
  Bytes frame(kPiece);
  std::size_t wire = 0;
  std::size_t raw = 0;
  for (auto _ : state) {
    wire = 0;
    raw = 0;
    for (std::size_t at = 0; at < data->bytes.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, data->bytes.size() - at);
      const unsigned char* piece = data->bytes.data() + at;
      const std::size_t made = level >= 1 ? compressor.Compress(piece, n, level)
                                          : CompressFast(fast, piece, n, level, frame);
      wire += made != 0 ? made : n;
      raw += made != 0 ? 0 : 1;
    }
    benchmark::DoNotOptimize(wire);
  }
  ZSTD_freeCCtx(fast);
  bench::Unpin();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data->bytes.size()));
  state.counters["ratio"] = static_cast<double>(data->bytes.size()) / static_cast<double>(wire);
  state.counters["raw_pieces"] = static_cast<double>(raw);
}

// Decompresses the pieces of a data set made at `level`, as a receiving thread does.
void Decompress(benchmark::State& state, const Data* data, int level) {
  pipetool::PieceCompressor compressor;
  std::vector<Bytes> frames;
  for (std::size_t at = 0; at < data->bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, data->bytes.size() - at);
    if (const std::size_t made = compressor.Compress(data->bytes.data() + at, n, level)) {
      frames.emplace_back(compressor.Frame(), compressor.Frame() + made);
    }
  }
  bench::PinToCore(0);
  pipetool::PieceDecompressor decompressor(std::size_t{1} << 30);
  Bytes out(kPiece);
  std::size_t expanded = 0;
  for (auto _ : state) {
    expanded = 0;
    for (const Bytes& frame : frames) {
      const auto n = static_cast<std::size_t>(ZSTD_getFrameContentSize(frame.data(), frame.size()));
      if (decompressor.Decompress(frame.data(), frame.size(), n, out.data(), out.size()) ==
          pipetool::PieceFault::kNone) {
        expanded += n;
      }
    }
    benchmark::DoNotOptimize(expanded);
  }
  bench::Unpin();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(expanded));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::size_t size = bench::QuickRun(argc, argv) ? 8 * kPiece : std::size_t{1} << 30;
  Sets().push_back({"include-tar", IncludeTar(size)});
  Sets().push_back({"random", RandomBytes(std::min<std::size_t>(size, 256 * kPiece))});
  for (const Data& data : Sets()) {
    if (data.bytes.empty()) {
      std::fprintf(stderr, "no %s to compress\n", data.name);
      return 1;
    }
    std::printf("%s: %zu bytes in pieces of %zu\n", data.name, data.bytes.size(), kPiece);
    const std::string name = std::string("compress/") + data.name + "/level:";
    for (int level : {-5, -1, 1, 3, 6, 9}) {
      benchmark::RegisterBenchmark((name + std::to_string(level)).c_str(), Compress, &data, level)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (int level : {1, 3}) {
    benchmark::RegisterBenchmark(("decompress/include-tar/level:" + std::to_string(level)).c_str(),
                                 Decompress, &Sets()[0], level)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
