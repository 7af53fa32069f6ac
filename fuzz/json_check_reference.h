// The document check as it was before its fast rewrite, kept word for word (only made header-only):
// the fuzz target holds the rewrite to exactly its answers and the benchmark measures against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/strings.h"
#include "telemetry/json_check.h"

namespace talvane::telemetry::reference {
namespace detail {

class Checker {
 public:
  explicit Checker(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  std::optional<std::size_t> run() {
    // Iterative, so a deep document cannot exhaust the stack: `open_` holds the kind of every
    // container we are inside ('{' or '[').
    skipSpace();
    if (!value()) return fault();
    while (!open_.empty()) {
      skipSpace();
      if (p_ == end_) return fault();
      const bool inObject = open_.back() == '{';
      const char c = *p_;
      if (c == (inObject ? '}' : ']')) {
        ++p_;
        open_.pop_back();
        continue;
      }
      if (c != ',') return fault();
      ++p_;
      skipSpace();
      if (inObject && !member()) return fault();
      if (!inObject && !value()) return fault();
    }
    skipSpace();
    if (p_ != end_) return fault();
    return std::nullopt;
  }

 private:
  std::size_t fault() const { return static_cast<std::size_t>(p_ - begin_); }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A key, a colon and a value; the value may open a container.
  bool member() {
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skipSpace();
    return value();
  }

  // One value. A container is opened and its first element read; the rest is left to run().
  bool value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return string();
      case '{':
      case '[': {
        const char open = *p_;
        if (open_.size() >= kMaxJsonDepth) return false;
        ++p_;
        skipSpace();
        if (p_ != end_ && *p_ == (open == '{' ? '}' : ']')) {
          ++p_;
          return true;
        }
        open_.push_back(open);
        return open == '{' ? member() : value();
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool number() {
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  std::optional<unsigned> hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      ++p_;
    }
    return v;
  }

  // After the backslash of a "\u" escape has been read along with the 'u'.
  bool unicodeEscape() {
    const auto unit = hex4();
    if (!unit) return false;
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return false;  // a low surrogate with no high one before it
    if (*unit < 0xD800 || *unit > 0xDBFF) return true;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    const auto low = hex4();
    return low && *low >= 0xDC00 && *low <= 0xDFFF;
  }

  bool string() {
    ++p_;  // the opening quote
    while (true) {
      // Plain ASCII runs are the bulk of every document.
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p_;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p_;
        if (p_ == end_) return false;
        const char e = *p_++;
        switch (e) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't': break;
          case 'u':
            if (!unicodeEscape()) return false;
            break;
          default: --p_; return false;
        }
        continue;
      }
      const text::Utf8Lead lead = text::utf8Lead(c);
      if (lead.length == 0 || static_cast<std::size_t>(end_ - p_) < lead.length) return false;
      const auto second = static_cast<unsigned char>(p_[1]);
      if (second < lead.low || second > lead.high) return false;
      for (std::size_t i = 2; i < lead.length; ++i) {
        const auto next = static_cast<unsigned char>(p_[i]);
        if (next < 0x80 || next > 0xBF) return false;
      }
      p_ += lead.length;
    }
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  std::vector<char> open_;
};

}  // namespace detail

inline std::optional<std::size_t> jsonFault(std::string_view text) { return detail::Checker(text).run(); }

}  // namespace talvane::telemetry::reference
