// Incremental reader of a multipart/form-data body: fed in pieces of any size, it keeps only
// the size, SHA-256 and (for small fields) the value of each part, never the whole body, so
// simulated miners can take firmware uploads of any size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::fakes {

// The boundary parameter of a multipart Content-Type, or "" when there is none.
[[nodiscard]] std::string multipartBoundary(std::string_view contentType);

class MultipartReader {
 public:
  struct Part {
    std::string name;         // form field name
    std::string fileName;     // filename parameter, "" for plain fields
    std::string contentType;  // part Content-Type, "" when absent
    std::uint64_t size = 0;
    std::string sha256;       // lower-case hex of the part's content
    std::string value;        // the first kValueLimit bytes of the content
  };
  static constexpr std::size_t kValueLimit = 1024;

  explicit MultipartReader(std::string boundary);
  ~MultipartReader();
  MultipartReader(MultipartReader&&) noexcept;
  MultipartReader& operator=(MultipartReader&&) noexcept;

  void feed(std::string_view data);
  // True once the closing boundary was read; later bytes are ignored.
  [[nodiscard]] bool complete() const;
  // Non-empty when the body is malformed; feeding stops having an effect.
  [[nodiscard]] const std::string& error() const;
  [[nodiscard]] const std::vector<Part>& parts() const;
  [[nodiscard]] const Part* part(std::string_view name) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Incremental SHA-256 (OpenSSL), lower-case hex result.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view data);
  [[nodiscard]] std::string hex();  // finishes; call once

 private:
  void* ctx_;
};

}  // namespace talvane::fakes
