// Firmware uploads reach the simulated miner in pieces of whatever size the network delivers.
// The reader must come to the same parts, sizes, digests and verdict however the same body is
// cut, and the boundary parameter must be read from any Content-Type without a crash.
//
// Input: a Content-Type line, a newline, one byte that seeds the cut sizes, then the body.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "fakes/multipart_reader.h"

using talvane::fakes::MultipartReader;
using talvane::fakes::multipartBoundary;

namespace {

struct Outcome {
  std::vector<MultipartReader::Part> parts;
  bool complete = false;
  std::string error;
};

bool sameParts(const std::vector<MultipartReader::Part>& a, const std::vector<MultipartReader::Part>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].fileName != b[i].fileName || a[i].contentType != b[i].contentType ||
        a[i].size != b[i].size || a[i].sha256 != b[i].sha256 || a[i].value != b[i].value)
      return false;
  }
  return true;
}

Outcome readWhole(const std::string& boundary, std::string_view body) {
  MultipartReader reader(boundary);
  reader.feed(body);
  return {reader.parts(), reader.complete(), reader.error()};
}

// Pieces of 1 to 16 bytes, their sizes drawn from a small generator seeded by the input.
Outcome readInPieces(const std::string& boundary, std::string_view body, std::uint8_t seed) {
  MultipartReader reader(boundary);
  std::uint32_t state = seed * 2654435761u + 1;
  while (!body.empty()) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(body.size(), 1 + (state >> 16) % 16);
    reader.feed(body.substr(0, n));
    body.remove_prefix(n);
  }
  return {reader.parts(), reader.complete(), reader.error()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos || newline + 1 >= input.size()) return 0;
  const std::string boundary = multipartBoundary(input.substr(0, newline));
  const auto seed = static_cast<std::uint8_t>(input[newline + 1]);
  const std::string_view body = input.substr(newline + 2);

  const Outcome whole = readWhole(boundary, body);
  const Outcome pieces = readInPieces(boundary, body, seed);
  FUZZ_CHECK(whole.complete == pieces.complete, "complete: whole %d, in pieces %d", whole.complete, pieces.complete);
  FUZZ_CHECK(whole.error == pieces.error, "error: whole '%s', in pieces '%s'", whole.error.c_str(),
             pieces.error.c_str());
  FUZZ_CHECK(sameParts(whole.parts, pieces.parts), "parts differ: whole %zu, in pieces %zu", whole.parts.size(),
             pieces.parts.size());
  std::uint64_t content = 0;
  for (const auto& part : whole.parts) {
    FUZZ_CHECK(part.value.size() == std::min<std::uint64_t>(part.size, MultipartReader::kValueLimit),
               "value of %zu bytes for a part of %llu", part.value.size(), static_cast<unsigned long long>(part.size));
    content += part.size;
  }
  FUZZ_CHECK(content <= body.size(), "%llu content bytes from a body of %zu", static_cast<unsigned long long>(content),
             body.size());
  return 0;
}
