#include "telemetry/json_check.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/strings.h"

// SSE2 is part of every x86-64 CPU; elsewhere the byte-at-a-time loops do all the work.
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define AGENT_JSON_CHECK_SSE2 1
#endif

// The per-token steps are forced inline into the one loop; the rare cases stay out of its way.
#if defined(_MSC_VER) && !defined(__clang__)
#define AGENT_JSON_CHECK_INLINE __forceinline
#define AGENT_JSON_CHECK_OUTLINE __declspec(noinline)
#else
#define AGENT_JSON_CHECK_INLINE inline __attribute__((always_inline))
#define AGENT_JSON_CHECK_OUTLINE __attribute__((noinline))
#endif

namespace talvane::telemetry {
namespace {

// A miner's metrics document is a long run of small objects of short keys and numbers
// ({"time":1700000000,"data":{"hashrate":93.91,...}}), so the cost is per token, not per byte.
// Two passes share the work:
//  - the quick pass (further down) classifies 64 bytes at a time and only visits the tokens
//    outside strings; it can prove a plain document valid, and says no to everything else;
//  - the careful pass reads what the quick pass could not vouch for, token after token, and
//    reports the same byte as a plain recursive-descent reading would: the first byte that
//    cannot continue a valid document. Its common steps (a short string, a plain number) are
//    taken from masks of the bytes worked out a block ahead.

using Byte = unsigned char;

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Compact documents have no white space at all: one comparison settles every other byte.
AGENT_JSON_CHECK_INLINE const char* skipSpace(const char* p, const char* end) {
  while (p != end && static_cast<Byte>(*p) <= ' ' && isSpace(*p)) ++p;
  return p;
}

// Inside a string: the first byte at or after `p` that is not plain printable ASCII (a quote, a
// backslash, a control character or the lead of a multi-byte character), or `end`.
const char* plainRun(const char* p, const char* end) {
#ifdef AGENT_JSON_CHECK_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Compared as signed bytes, everything from 0x80 up is negative: "below a space" catches
    // control characters and non-ASCII bytes in one go.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                      _mm_cmplt_epi8(block, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  // The last bytes before the end (or every byte, without SSE2).
  while (p != end) {
    const auto c = static_cast<Byte>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
    ++p;
  }
  return p;
}

// The first byte at or after `p` that is not a decimal digit, or `end`.
const char* digitRun(const char* p, const char* end) {
#ifdef AGENT_JSON_CHECK_SSE2
  const __m128i belowZero = _mm_set1_epi8('0' - 1);
  const __m128i aboveNine = _mm_set1_epi8('9' + 1);
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes from 0x80 up are negative as signed bytes, so they fail the first comparison.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(block, belowZero), _mm_cmplt_epi8(block, aboveNine));
    const auto other = ~static_cast<unsigned>(_mm_movemask_epi8(digit)) & 0xFFFFu;
    if (other != 0) return p + std::countr_zero(other);
    p += 16;
  }
#endif
  while (p != end && isDigit(*p)) ++p;
  return p;
}

// A number from its first byte (a minus sign or a digit). On refusal `p` is left at the fault.
AGENT_JSON_CHECK_OUTLINE bool numberSlow(const char*& p, const char* end) {
  if (*p == '-') ++p;
  if (p == end) return false;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    p = digitRun(p + 1, end);
  } else {
    return false;
  }
  if (p != end && *p == '.') {
    const char* const first = ++p;
    p = digitRun(p, end);
    if (p == first) return false;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    const char* const first = p;
    p = digitRun(p, end);
    if (p == first) return false;
  }
  return true;
}

// `true`, `false` or `null`; a refusal stays at the literal's first byte.
bool literal(const char*& p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
  p += word.size();
  return true;
}

// Four hex digits of a \u escape; a refusal stays at the first byte that is not one (or where
// the four would start, when fewer than four bytes are left).
bool hex4(const char*& p, const char* end, unsigned& unit) {
  if (end - p < 4) return false;
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p;
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    ++p;
  }
  return true;
}

// After the 'u' of a \u escape. A high surrogate must be followed at once by an escaped low one.
bool unicodeEscape(const char*& p, const char* end) {
  unsigned unit = 0;
  if (!hex4(p, end, unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate with no high one before it
  if (unit < 0xD800 || unit > 0xDBFF) return true;
  if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
  p += 2;
  unsigned low = 0;
  return hex4(p, end, low) && low >= 0xDC00 && low <= 0xDFFF;
}

// At a backslash. A refusal stays at the byte after it (or at the end).
bool escape(const char*& p, const char* end) {
  ++p;
  if (p == end) return false;
  switch (*p) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': ++p; return true;
    case 'u': ++p; return unicodeEscape(p, end);
    default: return false;
  }
}

// At the lead byte of a multi-byte character; every refusal stays at the lead.
bool utf8Character(const char*& p, const char* end) {
  const text::Utf8Lead lead = text::utf8Lead(static_cast<Byte>(*p));
  if (lead.length == 0 || static_cast<std::size_t>(end - p) < lead.length) return false;
  const auto second = static_cast<Byte>(p[1]);
  if (second < lead.low || second > lead.high) return false;
  for (std::size_t i = 2; i < lead.length; ++i) {
    const auto next = static_cast<Byte>(p[i]);
    if (next < 0x80 || next > 0xBF) return false;
  }
  p += lead.length;
  return true;
}

// At the opening quote; ends after the closing one.
AGENT_JSON_CHECK_OUTLINE bool stringSlow(const char*& p, const char* end) {
  ++p;
  while (true) {
    p = plainRun(p, end);  // plain ASCII runs are the bulk of every document
    if (p == end) return false;
    const auto c = static_cast<Byte>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c == '\\') {
      if (!escape(p, end)) return false;
    } else if (c < 0x20) {
      return false;
    } else if (!utf8Character(p, end)) {
      return false;
    }
  }
}

// What the fast paths need to know about the bytes: where plain string runs stop and where
// digits are, one bit per byte, for the 64-byte block being read and the one after it. Worked
// out a block ahead of the tokens rather than at each token, so that finding where a key or a
// number ends is a shift and a bit count on masks already at hand, not a load that waits for the
// previous token's end. Blocks are aligned on the start of the text; bytes beyond the end count
// as stops and as no digits.
class Blocks {
 public:
  Blocks(const char* begin, const char* end) : begin_(begin), end_(end), base_(begin) {
    describe(0, stop_, other_);
    describe(64, nextStop_, nextOther_);
  }

  // Bit i set: q[i] stops a plain string run (a quote, a backslash, a control character, the
  // lead of a multi-byte character) or lies beyond the end.
  AGENT_JSON_CHECK_INLINE std::uint64_t stopsFrom(const char* q) {
    const std::size_t shift = reach(q);
    return (stop_ >> shift) | ((nextStop_ << 1) << (63 - shift));  // two steps: no shift by 64
  }

  // Bit i set: q[i] is no digit or lies beyond the end.
  AGENT_JSON_CHECK_INLINE std::uint64_t othersFrom(const char* q) {
    const std::size_t shift = reach(q);
    return (other_ >> shift) | ((nextOther_ << 1) << (63 - shift));
  }

 private:
  // Moves the masks on to the block holding `q` (which never moves back); its offset there.
  AGENT_JSON_CHECK_INLINE std::size_t reach(const char* q) {
    auto at = static_cast<std::size_t>(q - base_);
    if (at >= 64) {
      advance(q);
      at = static_cast<std::size_t>(q - base_);
    }
    return at;
  }

  void advance(const char* q) {
    if (static_cast<std::size_t>(q - base_) < 128) {
      base_ += 64;
      stop_ = nextStop_;
      other_ = nextOther_;
    } else {
      base_ = begin_ + (static_cast<std::size_t>(q - begin_) & ~std::size_t{63});
      describe(static_cast<std::size_t>(base_ - begin_), stop_, other_);
    }
    describe(static_cast<std::size_t>(base_ - begin_) + 64, nextStop_, nextOther_);
  }

  // Masks for the block `at` bytes into the text (which may lie beyond its end).
  void describe(std::size_t at, std::uint64_t& stop, std::uint64_t& other) const {
    const auto size = static_cast<std::size_t>(end_ - begin_);
    if (at >= size) {
      stop = ~std::uint64_t{0};
      other = ~std::uint64_t{0};
    } else if (size - at >= 64) {
      describeWhole(begin_ + at, stop, other);
    } else {
      // The last bytes: a copy padded with NULs, which stop runs and are no digits.
      char last[64] = {};
      std::memcpy(last, begin_ + at, size - at);
      describeWhole(last, stop, other);
    }
  }

  static void describeWhole(const char* block, std::uint64_t& stop, std::uint64_t& other) {
    stop = 0;
    other = 0;
#ifdef AGENT_JSON_CHECK_SSE2
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i belowZero = _mm_set1_epi8('0' - 1);
    const __m128i aboveNine = _mm_set1_epi8('9' + 1);
    for (int part = 0; part < 4; ++part) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
      // Compared as signed bytes, everything from 0x80 up is negative: "below a space" catches
      // control characters and non-ASCII bytes in one go, and no such byte passes for a digit.
      const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                         _mm_cmplt_epi8(bytes, space));
      const __m128i digits = _mm_and_si128(_mm_cmpgt_epi8(bytes, belowZero), _mm_cmplt_epi8(bytes, aboveNine));
      stop |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(stops)) & 0xFFFFu) << (16 * part);
      other |= static_cast<std::uint64_t>(~static_cast<unsigned>(_mm_movemask_epi8(digits)) & 0xFFFFu) << (16 * part);
    }
#else
    for (int i = 0; i < 64; ++i) {
      const auto c = static_cast<Byte>(block[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) stop |= std::uint64_t{1} << i;
      if (c < '0' || c > '9') other |= std::uint64_t{1} << i;
    }
#endif
  }

  const char* begin_;
  const char* end_;
  const char* base_;  // the block the masks describe
  std::uint64_t stop_ = 0;  // bit i: base_[i] stops a plain string run
  std::uint64_t other_ = 0;  // bit i: base_[i] is no digit
  std::uint64_t nextStop_ = 0;  // the same for the block after it
  std::uint64_t nextOther_ = 0;
};

// A string, with a plain one of up to 63 bytes (every key, most values) taken from the masks.
AGENT_JSON_CHECK_INLINE bool string(const char*& p, const char* end, Blocks& blocks) {
  const std::uint64_t stops = blocks.stopsFrom(p + 1);
  if (stops != 0) {
    const char* const stop = p + 1 + std::countr_zero(stops);
    if (stop < end && *stop == '"') {
      p = stop + 1;
      return true;
    }
  }
  return stringSlow(p, end);
}

// A number, with the common shapes (1700000000, 93.91, 0) taken from the masks; signs, exponents
// and numbers at the very end go the long way.
AGENT_JSON_CHECK_INLINE bool number(const char*& p, const char* end, Blocks& blocks) {
  if (*p != '-') {
    const std::uint64_t other = blocks.othersFrom(p);  // bit 0 set when it does not start with a digit
    const int whole = std::countr_zero(other);         // 64 when all 64 bytes are digits
    if (whole == 0) return false;                      // not a number at all: refused where it starts
    const int integerEnd = *p == '0' ? 1 : whole;      // a leading zero stands alone
    if (integerEnd < 63 && p + integerEnd < end) {
      int numberEnd = integerEnd;
      if (p[integerEnd] == '.') {
        numberEnd = integerEnd + 1 + std::countr_zero(other >> (integerEnd + 1));
        if (numberEnd == integerEnd + 1) {  // no digit after the point
          p += numberEnd;
          return false;
        }
      }
      if (numberEnd < 64 && p + numberEnd < end && p[numberEnd] != 'e' && p[numberEnd] != 'E') {
        p += numberEnd;
        return true;
      }
    }
  }
  return numberSlow(p, end);
}

// An object member up to its value: the key, the colon and the white space before the value.
AGENT_JSON_CHECK_INLINE bool memberHead(const char*& p, const char* end, Blocks& blocks) {
  if (p == end || *p != '"' || !string(p, end, blocks)) return false;
  if (p != end && *p == ':') {  // compact
    p = skipSpace(p + 1, end);
    return true;
  }
  p = skipSpace(p, end);
  if (p == end || *p != ':') return false;
  p = skipSpace(p + 1, end);
  return true;
}

// The quick pass. Nearly every miner document is valid, compact, ASCII and free of escapes; for
// those, the quick pass proves validity without walking the bytes one token after the other:
// each 64-byte block is classified at once (quotes, backslashes, control and non-ASCII bytes,
// white space, brackets and separators, one bit per byte), the strings are found from the
// quotes, and only the tokens outside strings are visited. Whenever it cannot prove a document
// valid (a fault, an escape, a non-ASCII byte, deep nesting) it says no, and the careful pass
// decides and finds the fault. It never accepts what the careful pass refuses.

struct Classes {
  std::uint64_t quote = 0;
  std::uint64_t special = 0;     // a backslash, a byte below 0x20 or from 0x80 up
  std::uint64_t blank = 0;       // a space, a byte below 0x20 or from 0x80 up
  std::uint64_t structural = 0;  // { } [ ] : ,
  std::uint64_t digit = 0;
};

#ifdef AGENT_JSON_CHECK_SSE2
// Bits of `m` (16 compared bytes) for part `part` of a 64-byte block.
AGENT_JSON_CHECK_INLINE std::uint64_t bitsOf(__m128i m, int part) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)) & 0xFFFFu) << (16 * part);
}

// Backslashes and bytes up to a space, which compact documents have few of: worked out only for
// the blocks that have any. Compared as signed bytes, everything from 0x80 up is negative.
AGENT_JSON_CHECK_OUTLINE void classifyRare(const char* block, Classes& k) {
  for (int part = 0; part < 4; ++part) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
    k.special |= bitsOf(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmplt_epi8(v, _mm_set1_epi8(' '))), part);
    k.blank |= bitsOf(_mm_cmplt_epi8(v, _mm_set1_epi8(' ' + 1)), part);
  }
}
#endif

#ifdef AGENT_JSON_CHECK_SSE2
// Classifies the 16 bytes of part `part` into `k`; what classifyRare() looks for goes to `rare`.
AGENT_JSON_CHECK_INLINE void classifyPart(const char* block, int part, Classes& k, __m128i& rare) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
  k.quote |= bitsOf(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), part);
  // '[' and ']' differ from '{' and '}' by bit 5 only, and no other byte lands on those two.
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  k.structural |= bitsOf(
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')), _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')), _mm_cmpeq_epi8(v, _mm_set1_epi8(',')))),
      part);
  // Moved so that '0'..'9' are the ten lowest signed bytes: one comparison.
  k.digit |= bitsOf(_mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x80 - '0')), _mm_set1_epi8(-128 + 10)), part);
  rare = _mm_or_si128(rare, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmplt_epi8(v, _mm_set1_epi8(' ' + 1))));
}
#endif

// Classifies 64 bytes.
AGENT_JSON_CHECK_INLINE Classes classify(const char* block) {
  Classes k;
#ifdef AGENT_JSON_CHECK_SSE2
  // Written out rather than looped: the compiler then keeps every mask in a register.
  __m128i rare = _mm_setzero_si128();
  classifyPart(block, 0, k, rare);
  classifyPart(block, 1, k, rare);
  classifyPart(block, 2, k, rare);
  classifyPart(block, 3, k, rare);
  if (_mm_movemask_epi8(rare) != 0) classifyRare(block, k);
#else
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<Byte>(block[i]);
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == '"') k.quote |= bit;
    if (c == '\\' || c < 0x20 || c >= 0x80) k.special |= bit;
    if (c <= 0x20 || c >= 0x80) k.blank |= bit;
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',') k.structural |= bit;
    if (c >= '0' && c <= '9') k.digit |= bit;
  }
#endif
  return k;
}

// Whether every byte of `block` marked in `bits` is a tab, a line feed or a carriage return.
AGENT_JSON_CHECK_OUTLINE bool onlyBlankControls(const char* block, std::uint64_t bits) {
  for (; bits != 0; bits &= bits - 1) {
    const char c = block[std::countr_zero(bits)];
    if (c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Bit i: whether an odd number of the bits 0..i of `m` are set.
std::uint64_t prefixXor(std::uint64_t m) {
  m ^= m << 1;
  m ^= m << 2;
  m ^= m << 4;
  m ^= m << 8;
  m ^= m << 16;
  m ^= m << 32;
  return m;
}

// What may follow a number or a literal: white space, a bracket, a separator, a quote (which
// the grammar then refuses) or the end.
bool endsScalar(const char* p, const char* end) {
  if (p == end) return true;
  switch (*p) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '{':
    case '}':
    case '[':
    case ']':
    case ':':
    case ',':
    case '"': return true;
    default: return false;
  }
}

// A number or a literal that starts at `p`, taken whole.
AGENT_JSON_CHECK_INLINE bool scalar(const char* p, const char* end) {
  switch (*p) {
    case 't': return end - p >= 4 && std::memcmp(p, "true", 4) == 0 && endsScalar(p + 4, end);
    case 'f': return end - p >= 5 && std::memcmp(p, "false", 5) == 0 && endsScalar(p + 5, end);
    case 'n': return end - p >= 4 && std::memcmp(p, "null", 4) == 0 && endsScalar(p + 4, end);
    default: break;
  }
  if (*p == '-') ++p;
  if (p == end) return false;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    ++p;
    while (p != end && isDigit(*p)) ++p;
  } else {
    return false;
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !isDigit(*p)) return false;
    while (p != end && isDigit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !isDigit(*p)) return false;
    while (p != end && isDigit(*p)) ++p;
  }
  return endsScalar(p, end);
}

// Whether the number or literal at `p`, which ends inside its block, is a plain number such as
// 1700000000 or 93.91, told from the masks alone; false leaves the question to scalar().
AGENT_JSON_CHECK_INLINE bool plainNumber(const char* p, const char* block, std::uint64_t scalars,
                                         std::uint64_t digits) {
  const auto at = static_cast<int>(p - block);
  const std::uint64_t after = ~scalars >> at;
  if (after == 0) return false;  // it goes on in the next block
  const int length = std::countr_zero(after);
  const std::uint64_t others = (~digits >> at) & ((std::uint64_t{1} << length) - 1);
  if (others == 0) return *p != '0' || length == 1;  // digits only; no leading zero
  if ((others & (others - 1)) != 0) return false;    // more than a point
  const int point = std::countr_zero(others);
  return p[point] == '.' && point > 0 && point < length - 1 && (*p != '0' || point == 1);
}

// The quick pass's view of the text: one 64-byte block at a time, its tokens outside strings
// (the bytes of every string checked along the way) and what plainNumber() needs.
struct BlockReader {
  const char* const begin;
  const char* const end;
  const char* block = begin;
  std::uint64_t tokens = 0;  // not yet visited
  std::uint64_t scalars = 0;
  std::uint64_t digits = 0;
  std::uint64_t inStringBefore = 0;  // all ones when the previous block ended inside a string
  std::uint64_t scalarBefore = 0;    // 1 when the previous block ended inside a number or literal
  bool refused = false;              // a block held something the quick pass does not take

  // Classifies the block at `block`; false when it holds something the quick pass does not take.
  bool load() {
    // The last bytes are read from a copy padded with spaces, which end a number and add no token.
    char last[64];
    const char* bytes = block;
    if (end - block < 64) {
      std::memset(last, ' ', sizeof last);
      std::memcpy(last, block, static_cast<std::size_t>(end - block));
      bytes = last;
    }
    const Classes k = classify(bytes);
    // Set from an opening quote up to (not including) its closing quote.
    const std::uint64_t inString = prefixXor(k.quote) ^ inStringBefore;
    inStringBefore = static_cast<std::uint64_t>(-static_cast<std::int64_t>(inString >> 63));
    if ((k.special & inString) != 0) return false;  // an escape, a control or a non-ASCII byte
    const std::uint64_t outside = ~inString & ~k.quote;
    // Outside strings, the only such bytes allowed are white space.
    if ((k.special & outside) != 0 && !onlyBlankControls(bytes, k.special & outside)) return false;
    scalars = outside & ~k.structural & ~k.blank;
    digits = k.digit;
    const std::uint64_t scalarStarts = scalars & ~((scalars << 1) | scalarBefore);
    scalarBefore = scalars >> 63;
    tokens = (k.structural & outside) | scalarStarts | (k.quote & inString);
    return true;
  }

  // Moves on to the next block that has tokens; false at the end of the text or when a block is
  // refused (`refused` tells).
  AGENT_JSON_CHECK_OUTLINE bool nextBlock() {
    do {
      if (end - block <= 64) return false;
      block += 64;
      if (!load()) {
        refused = true;
        return false;
      }
    } while (tokens == 0);
    return true;
  }
};

bool quicklyValid(const char* const begin, const char* const end) {
  std::array<char, kMaxJsonDepth> close{};
  std::size_t depth = 0;
  int top = -1;  // the innermost closing bracket; none: -1

  BlockReader reader{begin, end};
  if (begin == end || !reader.load()) return false;
  // The block being read, its tokens not yet visited and what plainNumber() needs of it, kept
  // out of `reader` so that they stay in registers from one token to the next.
  const char* block = reader.block;
  std::uint64_t tokens = reader.tokens;
  std::uint64_t scalars = reader.scalars;
  std::uint64_t digits = reader.digits;

  // Moves to the next token: `p` and its byte `c`. False at the end of the text (or when a block
  // was refused, which `reader.refused` tells).
  const char* p = nullptr;
  char c = 0;
  const auto next = [&]() -> bool {
    if (tokens == 0) {
      if (!reader.nextBlock()) return false;
      block = reader.block;
      tokens = reader.tokens;
      scalars = reader.scalars;
      digits = reader.digits;
    }
    p = block + std::countr_zero(tokens);
    tokens &= tokens - 1;
    c = *p;
    return true;
  };

  // The grammar, one label per place in it; every token is read where it is expected.
value:
  if (!next()) return false;
valueToken:
  if (static_cast<Byte>(c - '0') < 10) {
    if (!plainNumber(p, block, scalars, digits) && !scalar(p, end)) return false;
    goto afterValue;
  }
  if (c == '{' || c == '[') {
    if (depth == kMaxJsonDepth) return false;
    top = c == '{' ? '}' : ']';
    close[depth++] = static_cast<char>(top);
    if (!next()) return false;
    if (static_cast<Byte>(c) == top) goto closeToken;  // empty
    if (top == ']') goto valueToken;
    goto keyToken;
  }
  if (c == '"') goto afterValue;  // its bytes are checked with the block's
  if (c == '}' || c == ']' || c == ':' || c == ',') return false;
  if (!plainNumber(p, block, scalars, digits) && !scalar(p, end)) return false;
  goto afterValue;

key:
  if (!next()) return false;
keyToken:
  if (c != '"') return false;
  if (!next() || c != ':') return false;
  goto value;

afterValue:
  if (!next()) return !reader.refused && depth == 0 && reader.inStringBefore == 0;
  if (c == ',') {
    if (top == '}') goto key;
    if (top == ']') goto value;
    return false;  // after the outermost value
  }
closeToken:
  if (static_cast<Byte>(c) != top) return false;
  --depth;
  top = depth != 0 ? close[depth - 1] : -1;
  goto afterValue;
}

}  // namespace

std::optional<std::size_t> jsonFault(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  if (quicklyValid(begin, end)) return std::nullopt;

  // The careful pass: a document the quick pass could not vouch for, read token after token.
  const char* p = skipSpace(begin, end);
  // Iterative, so a deep document cannot exhaust the stack: `close` holds the closing bracket of
  // every container we are inside, innermost last; `top` is the innermost one (none: -1).
  std::array<char, kMaxJsonDepth> close{};
  std::size_t depth = 0;
  int top = -1;
  Blocks blocks(begin, end);
  const auto fault = [&] { return std::optional<std::size_t>(static_cast<std::size_t>(p - begin)); };

  while (true) {
    // A value starts at `p` (white space before it already skipped).
    if (p == end) return fault();
    switch (*p) {
      case '"':
        if (!string(p, end, blocks)) return fault();
        break;
      case '{':
      case '[': {
        if (depth == kMaxJsonDepth) return fault();
        const char closing = *p == '{' ? '}' : ']';
        p = skipSpace(p + 1, end);
        if (p != end && *p == closing) {  // empty
          ++p;
          break;
        }
        close[depth++] = closing;
        top = closing;
        if (closing == '}' && !memberHead(p, end, blocks)) return fault();
        continue;  // the first element's value
      }
      case 't':
        if (!literal(p, end, "true")) return fault();
        break;
      case 'f':
        if (!literal(p, end, "false")) return fault();
        break;
      case 'n':
        if (!literal(p, end, "null")) return fault();
        break;
      default:
        if (!number(p, end, blocks)) return fault();
        break;
    }
    // A value has ended. A comma leads to the next element and a bracket closes the innermost
    // container (compact documents have nothing in between); white space may come before
    // either; past the outermost value only white space may follow.
    while (true) {
      if (p != end && *p == ',' && depth != 0) {
        p = skipSpace(p + 1, end);
        if (top == '}' && !memberHead(p, end, blocks)) return fault();
        break;
      }
      if (p != end && static_cast<Byte>(*p) == top) {
        ++p;
        --depth;
        top = depth != 0 ? close[depth - 1] : -1;
        continue;
      }
      if (p != end && isSpace(*p)) {
        p = skipSpace(p, end);
        continue;
      }
      if (p == end && depth == 0) return std::nullopt;
      return fault();
    }
  }
}

}  // namespace talvane::telemetry
