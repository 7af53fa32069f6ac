/*
 * Parses a multipart/form-data body that arrives in chunks of any size, hashing each part's
 * content with SHA-256 as it passes. multipartBoundary takes the boundary from the Content-Type
 * header and the reader builds its delimiters from it. feed() appends to a window and run() moves
 * through the stages, consuming what it can and leaving an undecided tail for the next chunk. A
 * failure is final: later input is ignored, error() gives the reason and complete() stays false.
 */
#include "fakes/multipart_reader.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace talvane::fakes {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, hence the casts for bytes
           // above 127.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Value of parameter `name` in a header value such as `form-data; name="file"; filename="a"`.
std::optional<std::string> headerParam(std::string_view value, std::string_view name) {
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    // pos is the index of a ';' in value, so the text before the first one, such as form-data, is
    // never taken for a parameter.
    std::string_view rest = trim(value.substr(pos + 1));
    const auto eq = rest.find('=');
    const auto semi = rest.find(';');
    // An '=' counts only if it comes before the next ';'. Otherwise this parameter has no value
    // and the scan moves on to the next one.
    if (eq != std::string_view::npos && (semi == std::string_view::npos || eq < semi)) {
      const std::string_view key = trim(rest.substr(0, eq));
      std::string_view raw = rest.substr(eq + 1);
      std::string out;
      if (!raw.empty() && raw.front() == '"') {
        // quoted-string with backslash escapes
        std::size_t i = 1;
        // The quoted value is read even when the key does not match, because a ';' inside it must
        // not end the parameter: after name="a;b" the search resumes behind the closing quote.
        for (; i < raw.size() && raw[i] != '"'; ++i) {
          if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
          out.push_back(raw[i]);
        }
        // With no closing quote, i + 1 would lie past the end and substr would throw.
        const std::size_t consumed = std::min(i + 1, raw.size());
        if (iequals(key, name)) return out;
        const auto next = raw.substr(consumed).find(';');
        if (next == std::string_view::npos) return std::nullopt;
        // All the views point into value, so pointer differences turn a position in a trimmed
        // piece back into an index of value.
        pos = static_cast<std::size_t>(raw.data() + consumed + next - value.data());
        continue;
      }
      const auto end = raw.find(';');
      if (iequals(key, name)) return std::string(trim(raw.substr(0, end)));
      if (end == std::string_view::npos) return std::nullopt;
      pos = static_cast<std::size_t>(raw.data() + end - value.data());
      continue;
    }
    if (semi == std::string_view::npos) return std::nullopt;
    pos = static_cast<std::size_t>(rest.data() + semi - value.data());
  }
  return std::nullopt;
}

}  // namespace

// Returns an empty string for another media type or a missing boundary, which the MultipartReader
// constructor turns into a failure.
std::string multipartBoundary(std::string_view contentType) {
  const auto semi = contentType.find(';');
  if (!iequals(trim(contentType.substr(0, semi)), "multipart/form-data")) return {};
  return headerParam(contentType, "boundary").value_or("");
}

// ---- SHA-256 -----------------------------------------------------------------------------

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 init failed");
  }
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
// The source is left with a null context, which EVP_MD_CTX_free accepts.
Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& o) noexcept {
  // The old context goes to the source object, whose destructor frees it.
  std::swap(ctx_, o.ctx_);
  return *this;
}
void Sha256::update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
// Finalizes the digest, so call it once, after the last update. The result has 64 lowercase hex
// digits.
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
  return out;
}

// ---- multipart ---------------------------------------------------------------------------
//
// Body grammar: [preamble] "--B" { CRLF headers CRLF CRLF content CRLF "--B" } "--" [epilogue].
// The reader keeps a window that is never longer than a part header block or the delimiter,
// so memory stays constant however large the content is.

struct MultipartReader::State {
  // Each delimiter leads to AfterDelimiter, which goes on to Headers and Content for another part
  // or to Done after the closing one.
  enum class Stage { Preamble, AfterDelimiter, Headers, Content, Done, Failed };

  std::string firstDelimiter;  // "--B" (the body may start with it directly)
  std::string delimiter;       // "\r\n--B"
  Stage stage = Stage::Preamble;
  std::string window;          // bytes not yet consumed
  std::vector<Part> parts;
  std::optional<Sha256> hash;
  std::string error;
  bool preambleSkipped = false;  // some preamble bytes were passed over

  // Clearing the window invalidates views into it, so callers return at once. Parts read so far
  // stay available.
  void fail(std::string why) {
    stage = Stage::Failed;
    error = std::move(why);
    window.clear();
  }

  // Needs an open part, with its entry in parts and its hash. Size and hash cover all the content,
  // while value keeps at most the first kValueLimit bytes.
  void emitContent(std::string_view data) {
    if (data.empty()) return;
    Part& p = parts.back();
    p.size += data.size();
    hash->update(data);
    if (p.value.size() < kValueLimit) p.value.append(data.substr(0, kValueLimit - p.value.size()));
  }

  // The digest is set only here, so a part whose closing delimiter has not arrived does not have
  // one yet.
  void endPart() {
    parts.back().sha256 = hash->hex();
    hash.reset();
  }

  bool parseHeaders(std::string_view block) {
    Part part;
    bool sawDisposition = false;
    std::size_t pos = 0;
    while (pos < block.size()) {
      auto eol = block.find("\r\n", pos);
      // The last line comes without its CRLF; pos then passes the end and the loop stops.
      if (eol == std::string_view::npos) eol = block.size();
      const std::string_view line = block.substr(pos, eol - pos);
      pos = eol + 2;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = trim(line.substr(0, colon));
      const std::string_view value = trim(line.substr(colon + 1));
      if (iequals(name, "Content-Disposition")) {
        sawDisposition = true;
        part.name = headerParam(value, "name").value_or("");
        part.fileName = headerParam(value, "filename").value_or("");
      } else if (iequals(name, "Content-Type")) {
        part.contentType = std::string(value);
      }
    }
    if (!sawDisposition) {
      fail("part without Content-Disposition");
      return false;
    }
    // The entry and its hash are created together because emitContent and endPart use both.
    parts.push_back(std::move(part));
    hash.emplace();
    return true;
  }

  // Consumes as much of the window as the current stage allows.
  void run() {
    static constexpr std::size_t kHeaderLimit = 16 * 1024;
    std::size_t at = 0;
    // Another pass runs only after a stage change that may let the remaining bytes be used.
    // Consumed bytes are counted in at and erased once at the end.
    for (bool progress = true; progress;) {
      progress = false;
      const std::string_view w = std::string_view(window).substr(at);
      switch (stage) {
        case Stage::Preamble: {
          // The first delimiter either starts the body or follows a CRLF.
          if (w.size() >= firstDelimiter.size() && w.substr(0, firstDelimiter.size()) == firstDelimiter && !preambleSkipped) {
            at += firstDelimiter.size();
            stage = Stage::AfterDelimiter;
            progress = true;
            break;
          }
          const auto found = w.find(delimiter);
          if (found != std::string_view::npos) {
            at += found + delimiter.size();
            stage = Stage::AfterDelimiter;
            progress = true;
          } else if (w.size() >= delimiter.size()) {
            at += w.size() - (delimiter.size() - 1);
            preambleSkipped = true;
          }
          break;
        }
        case Stage::AfterDelimiter: {
          // Both bytes are needed to tell a closing "--" from the CRLF before another part.
          if (w.size() < 2) break;
          if (w.substr(0, 2) == "--") {
            stage = Stage::Done;
            at = window.size();
          } else if (w.substr(0, 2) == "\r\n") {
            at += 2;
            stage = Stage::Headers;
            progress = true;
          } else {
            fail("malformed boundary line");
            return;
          }
          break;
        }
        case Stage::Headers: {
          // Checked first, since the search below would otherwise run on into the content for a
          // blank line.
          if (w.substr(0, 2) == "\r\n") {  // a part without headers
            fail("part without Content-Disposition");
            return;
          }
          const auto end = w.find("\r\n\r\n");
          if (end == std::string_view::npos) {
            if (w.size() > kHeaderLimit) {
              fail("part headers too long");
              return;
            }
            break;
          }
          if (!parseHeaders(w.substr(0, end))) return;
          at += end + 4;
          stage = Stage::Content;
          progress = true;
          break;
        }
        case Stage::Content: {
          // The CRLF before "--B" belongs to the delimiter, so it is neither hashed nor counted as
          // content.
          const auto found = w.find(delimiter);
          if (found != std::string_view::npos) {
            emitContent(w.substr(0, found));
            endPart();
            at += found + delimiter.size();
            stage = Stage::AfterDelimiter;
            progress = true;
          } else if (w.size() >= delimiter.size()) {
            // Keep a tail that could be the start of the delimiter.
            const std::size_t safe = w.size() - (delimiter.size() - 1);
            // For boundary X the delimiter has 5 bytes and 4 are held back: "hello\r\n-" emits
            // "hell" and keeps "o\r\n-". If "-X" follows, the delimiter is found at 1 and "o" is
            // emitted.
            emitContent(w.substr(0, safe));
            at += safe;
          }
          break;
        }
        case Stage::Done:
        case Stage::Failed:
          at = window.size();
          break;
      }
    }
    window.erase(0, at);
  }
};

MultipartReader::MultipartReader(std::string boundary) : s_(std::make_unique<State>()) {
  if (boundary.empty()) {
    s_->fail("no multipart boundary");
    return;
  }
  s_->firstDelimiter = "--" + boundary;
  s_->delimiter = "\r\n--" + boundary;
}
MultipartReader::~MultipartReader() = default;
// A moved-from reader has no state, and the other methods use s_ unchecked, so it may only be
// destroyed or assigned to.
MultipartReader::MultipartReader(MultipartReader&&) noexcept = default;
MultipartReader& MultipartReader::operator=(MultipartReader&&) noexcept = default;

void MultipartReader::feed(std::string_view data) {
  if (s_->stage == State::Stage::Done || s_->stage == State::Stage::Failed || data.empty()) return;
  s_->window.append(data);
  s_->run();
}

// True only once the closing "--B--" has been read, so a body cut short stays incomplete without
// an error.
bool MultipartReader::complete() const { return s_->stage == State::Stage::Done; }
const std::string& MultipartReader::error() const { return s_->error; }
const std::vector<MultipartReader::Part>& MultipartReader::parts() const { return s_->parts; }
// Returns the first part of that name, or null. The pointer may dangle after a later feed(), since
// a new part can reallocate the vector.
const MultipartReader::Part* MultipartReader::part(std::string_view name) const {
  for (const auto& p : s_->parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace talvane::fakes
