/*
 * Decides for each request whether its caller may go on, and issues and ends the browser sessions
 * that prove a sign-in. The guard tries the session cookie first and then a bearer password, while
 * login() exchanges the password for a new session token. Both password paths share one
 * LoginThrottle and follow the same order: ask for the wait, compare, then report failure or
 * success. SessionStore and LoginThrottle each guard their table with their own mutex and drop
 * outdated entries when a new one is about to be added, so no timer is needed.
 */
#include "web/auth.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/log.h"
#include "core/strings.h"
#include "web/api/api_error.h"
#include "web/api/binding.h"
#include "web/router.h"

namespace talvane::web {
namespace {
// open() and isToken() both derive from this size: 32 bytes become 64 hex characters.
constexpr std::size_t kTokenBytes = 32;

std::string toHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half goes first, so the byte 0xa7 becomes "a7". The digits are lower case because
    // isToken() accepts no upper-case ones.
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

bool isToken(std::string_view text) {
  return text.size() == kTokenBytes * 2 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The key is the raw 32-byte digest, not hex. It may contain zero bytes, so the string is built
// with an explicit length.
std::string tokenKey(std::string_view token) {
  const Digest d = sha256(token);
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Matches whole path segments: the prefix "/metrics" takes "/metrics" and "/metrics/x" but not
// "/metricsx".
bool startsWithPath(std::string_view path, std::string_view prefix) {
  return path == prefix || (text::startsWith(path, prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

std::string cookieHeader(std::string_view token) {
  // HttpOnly: no script of any page reads it. SameSite=Strict: no page of another site makes
  // the browser send it. The agent serves plain HTTP, so it cannot be marked Secure.
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kSessionCookie, token);
}

std::string clearedCookieHeader() {
  return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict", kSessionCookie);
}

// Rounds up so that a client waiting the announced number of seconds does not return too early:
// 1.2 s is announced as 2. The minimum of 1 keeps a positive wait from being shown as zero.
long long wholeSecondsUp(Clock::duration d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return std::max<long long>(s, 1);
}

void answerUnauthorized(Response& res, std::string message) {
  api::writeError(res, 401, api::ErrorClass::Unauthorized, std::move(message));
  res.setHeader("WWW-Authenticate", "Bearer realm=\"Talvane Agent\"");
}

void answerWait(Response& res, Clock::duration wait) {
  const long long seconds = wholeSecondsUp(wait);
  api::writeError(res, 429, api::ErrorClass::TooManyAttempts,
                  fmt::format("too many failed sign-in attempts: try again in {} s", seconds));
  res.setHeader("Retry-After", std::to_string(seconds));
}

struct LoginRequest {
  std::string Password;
  // An absent password becomes "", which login() then treats as a wrong one, since it compares
  // only against a non-empty password.
  static LoginRequest read(api::FieldReader& r) { return {r.optionalString("password").value_or("")}; }
};
}  // namespace

Digest sha256(std::string_view text) {
  Digest out{};
  unsigned int length = 0;
  // SHA-256 fills the 32 bytes of Digest exactly, so the reported length is not used.
  EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

bool passwordMatches(std::string_view given, std::string_view password) {
  // Digests of equal length are compared in full, whatever the lengths of the texts.
  const Digest a = sha256(given);
  const Digest b = sha256(password);
  // Unlike memcmp, CRYPTO_memcmp does not stop at the first differing byte.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool requiresSignIn(std::string_view path) {
  // These exceptions must be tested first, because all three lie under /api/v1. They match
  // exactly: "/api/v1/login/" with a closing slash still needs a sign-in.
  if (path == "/api/v1/health" || path == "/api/v1/login" || path == "/api/v1/logout") return false;
  return startsWithPath(path, "/api/v1") || startsWithPath(path, "/metrics");
}

std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
  std::size_t start = 0;
  // In "a=1; b=2" the first pass takes "a=1" and moves start to 4, just past the semicolon. The
  // last pair sets start to size + 1, which ends the loop; an empty header gets one pass and finds
  // no "=".
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = text::trim(header.substr(start, end - start));
    std::size_t eq = pair.find('=');
    // Splitting at the first "=" leaves later ones in the value. When a name occurs twice, the
    // first pair wins. The result is a view into the header and lives only as long as its text.
    if (eq != std::string_view::npos && text::trim(pair.substr(0, eq)) == name) return text::trim(pair.substr(eq + 1));
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  authorization = text::trim(authorization);
  constexpr std::string_view kScheme = "bearer ";
  // The scheme includes its space, so "Bearer" alone, which is also what trimming leaves of
  // "Bearer ", gives nullopt.
  if (authorization.size() < kScheme.size() || !text::iequals(authorization.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  return text::trim(authorization.substr(kScheme.size()));
}

// --- LoginThrottle ---

LoginThrottle::LoginThrottle(std::shared_ptr<Clock> clock, Options options)
    : clock_(std::move(clock)), options_(options) {}

// Changes nothing: an outdated entry yields zero here and stays in the table until a later
// failed() removes it.
Clock::duration LoginThrottle::waitFor(const std::string& address) const {
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end() || now >= it->second.nextAttempt) return Clock::duration::zero();
  return it->second.nextAttempt - now;
}

void LoginThrottle::failed(const std::string& address) {
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  // Has to run before the lookup: an address whose entry has gone stale then starts again with one
  // failure and the first delay.
  forgetStale(now);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    // Only an address not yet in the table can push out another. The check against end() below
    // covers a limit of 0, where the table may be empty.
    if (entries_.size() >= options_.maxAddresses) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.lastFailure < b.second.lastFailure;
      });
      if (oldest != entries_.end()) entries_.erase(oldest);
    }
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& e = it->second;
  ++e.failures;
  Clock::duration delay = options_.firstDelay;
  // With the default options the waits are 1, 2, 4, 8, 16 and 32 s; the seventh failure reaches 64
  // and is cut to 60. Stopping once maxDelay is reached also keeps the doubling from overflowing
  // after many failures.
  for (int i = 1; i < e.failures && delay < options_.maxDelay; ++i) delay *= 2;
  delay = std::min(delay, options_.maxDelay);
  e.lastFailure = now;
  e.nextAttempt = now + delay;
}

void LoginThrottle::succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  entries_.erase(address);
}

std::size_t LoginThrottle::trackedAddresses() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// The caller must hold mutex_. An entry still waiting is kept even when forgetAfter is shorter
// than its delay, so cleaning up never ends a wait early.
void LoginThrottle::forgetStale(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) {
    return now >= entry.second.nextAttempt && now - entry.second.lastFailure >= options_.forgetAfter;
  });
}

// --- SessionStore ---

SessionStore::SessionStore(std::shared_ptr<Clock> clock, Options options)
    : clock_(std::move(clock)), options_(options) {}

std::string SessionStore::open(const Digest& passwordDigest) {
  unsigned char bytes[kTokenBytes];
  // Returning before the table is touched means a failed draw costs no existing session its place.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string token = toHex(bytes, sizeof bytes);
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  // Idle sessions go first, so a session still in use is pushed out only when the table remains
  // full without them.
  endIdle(now);
  // A limit of 0 means no limit.
  if (options_.maxSessions > 0 && sessions_.size() >= options_.maxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.lastUsed < b.second.lastUsed;
    });
    if (oldest != sessions_.end()) sessions_.erase(oldest);
  }
  // The password digest is stored with the session so that touch() can notice a later change of
  // password.
  sessions_[tokenKey(token)] = Session{passwordDigest, now};
  return token;
}

bool SessionStore::touch(std::string_view token, const Digest& passwordDigest) {
  // Text that is not 64 lower-case hex digits cannot name a session, so it is turned away before
  // any hashing or locking.
  if (!isToken(token)) return false;
  const std::string key = tokenKey(token);
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return false;
  // A session idle for exactly options_.idle has already ended. It is erased, not just refused, so
  // restoring the earlier password does not revive a session that was turned away here.
  if (now - it->second.lastUsed >= options_.idle ||
      CRYPTO_memcmp(it->second.password.data(), passwordDigest.data(), passwordDigest.size()) != 0) {
    sessions_.erase(it);
    return false;
  }
  it->second.lastUsed = now;
  return true;
}

// A malformed or unknown token is ignored, so closing twice does no harm.
void SessionStore::close(std::string_view token) {
  if (!isToken(token)) return;
  const std::string key = tokenKey(token);
  std::lock_guard lock(mutex_);
  sessions_.erase(key);
}

// May include idle sessions that neither touch() nor open() has removed yet.
std::size_t SessionStore::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// The caller must hold mutex_, which is not recursive and so must not be locked again here.
void SessionStore::endIdle(Clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& entry) { return now - entry.second.lastUsed >= options_.idle; });
}

// --- WebAccess ---

WebAccess::WebAccess(WebAccessOptions options)
    : options_(std::move(options)),
      sessions_(options_.clock, options_.sessions),
      throttle_(options_.clock, options_.throttle) {}

bool WebAccess::signedInByCookie(const Request& req, const Digest& passwordDigest) {
  auto header = req.header("Cookie");
  if (!header) return false;
  auto token = cookieValue(*header, kSessionCookie);
  return token && sessions_.touch(*token, passwordDigest);
}

// The returned function keeps a pointer to this object, so the WebAccess must outlive the chain it
// is installed in.
Middleware WebAccess::guard() {
  return [this](Request& req, Response& res, const Next& next) {
    if (!requiresSignIn(req.path)) return next();
    // The password is read once per request, so the cookie check and the bearer check judge
    // against the same value even if the setting changes meanwhile.
    const std::string password = options_.password ? options_.password() : std::string();
    if (password.empty()) return next();
    // The cookie is checked before the throttle, so failed guesses from the same address do not
    // shut out a browser that is already signed in.
    if (signedInByCookie(req, sha256(password))) return next();
    auto authorization = req.header("Authorization");
    auto token = authorization ? bearerToken(*authorization) : std::nullopt;
    // A request without a bearer token is no guess: it is not counted, and a signed-out browser
    // builds up no wait.
    if (!token) return answerUnauthorized(res, "sign-in required");
    // A guess is not even checked while its address has to wait.
    if (auto wait = throttle_.waitFor(req.remoteAddress); wait > Clock::duration::zero()) return answerWait(res, wait);
    if (!passwordMatches(*token, password)) {
      throttle_.failed(req.remoteAddress);
      log::info("⚠️ Wrong web password from {}", req.remoteAddress);
      return answerUnauthorized(res, "wrong password");
    }
    throttle_.succeeded(req.remoteAddress);
    next();
  };
}

// The handlers capture this object, so it must outlive the router's use of them. GET /login
// reports the state; POST /login changes it.
void WebAccess::mountRoutes(Router& router) {
  auto api = router.group("/api/v1");
  api.post("/login", [this](Request& req, Response& res) { login(req, res); });
  api.post("/logout", [this](Request& req, Response& res) { logout(req, res); });
  api.get("/login", [this](Request& req, Response& res) { status(req, res); });
}

void WebAccess::login(Request& req, Response& res) {
  auto body = api::bindJSON<LoginRequest>(req, res);
  // A body that cannot be bound ends here and does not count as a failed attempt.
  if (!body) return;
  const std::string password = options_.password ? options_.password() : std::string();
  if (password.empty()) {
    api::writeError(res, 400, api::ErrorClass::Validation, "sign-in is off: no web password is set");
    return;
  }
  if (auto wait = throttle_.waitFor(req.remoteAddress); wait > Clock::duration::zero()) return answerWait(res, wait);
  if (!passwordMatches(body->Password, password)) {
    throttle_.failed(req.remoteAddress);
    log::info("⚠️ Wrong web password from {}", req.remoteAddress);
    return answerUnauthorized(res, "wrong password");
  }
  throttle_.succeeded(req.remoteAddress);
  // The session is tied to the password just compared. If the setting changes in the meantime, the
  // first touch() under the new password ends it.
  std::string token = sessions_.open(sha256(password));
  if (token.empty()) {
    api::writeError(res, 500, api::ErrorClass::Internal, "cannot open a session: no random bytes");
    return;
  }
  log::info("🔓 Web sign-in from {}", req.remoteAddress);
  res.setHeader("Set-Cookie", cookieHeader(token));
  res.setHeader("Cache-Control", "no-store");
  res.json(200, nlohmann::ordered_json{{"status", "success"}});
}

// Succeeds with or without a cookie or a live session, and tells the browser to drop its cookie
// either way.
void WebAccess::logout(Request& req, Response& res) {
  if (auto header = req.header("Cookie")) {
    if (auto token = cookieValue(*header, kSessionCookie)) sessions_.close(*token);
  }
  res.setHeader("Set-Cookie", clearedCookieHeader());
  res.json(200, nlohmann::ordered_json{{"status", "success"}});
}

void WebAccess::status(Request& req, Response& res) {
  const std::string password = options_.password ? options_.password() : std::string();
  const bool required = !password.empty();
  // With no password set the cookie is not looked at and signed_in is false. Otherwise the
  // question counts as a use and restarts the session's idle time.
  const bool signedIn = required && signedInByCookie(req, sha256(password));
  res.setHeader("Cache-Control", "no-store");
  res.json(200, nlohmann::ordered_json{{"sign_in_required", required}, {"signed_in", signedIn}});
}

}  // namespace talvane::web
