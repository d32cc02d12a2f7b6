// Base64 of an image payload, the step every image request takes before it is sent; OpenSSL's
// block encoder is the reference. The content hash every document gets when the pass reads it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "base/crypto.hpp"

namespace {

std::string payload(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
  return bytes;
}

void BM_append_base64(benchmark::State& state) {
  const std::string bytes = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    base::crypto::append_base64(out, bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_append_base64)->Arg(64 << 10)->Arg(3 << 20);

void BM_EVP_EncodeBlock(benchmark::State& state) {
  const std::string bytes = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EVP_EncodeBlock)->Arg(64 << 10)->Arg(3 << 20);

// A photo from a phone (3 MB) and a document at the size limit (25 MB).
void BM_sha256_hex(benchmark::State& state) {
  const std::string bytes = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base::crypto::sha256_hex(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_sha256_hex)->Arg(3 << 20)->Arg(25 << 20);

}  // namespace
