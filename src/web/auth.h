// Optional sign-in for the local API. With a web password set, the API, the push channel and
// the metrics page answer only a caller that shows a session cookie (issued by
// POST /api/v1/login) or the password itself as a bearer token (scripts, Prometheus). Health,
// the browser application's files and the API viewer stay open, so that a signed-out browser
// can load the sign-in screen and a monitor can see the agent is up.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "web/http_types.h"

namespace talvane::web {

class Router;

// Name of the session cookie.
inline constexpr std::string_view kSessionCookie = "talvane_session";

using Digest = std::array<unsigned char, 32>;

// SHA-256 of the text.
Digest sha256(std::string_view text);

// True when `given` is the password. The time taken depends on neither the content nor the
// length of either text, so that an attacker timing answers learns nothing about it.
bool passwordMatches(std::string_view given, std::string_view password);

// True for the paths that need a signed-in caller when a password is set: everything under
// /api/v1 and /metrics, except health, sign-in and sign-out.
bool requiresSignIn(std::string_view path);

// The value of the cookie `name` in a Cookie header ("a=1; talvane_session=…"); nullopt when
// the header does not carry it.
std::optional<std::string_view> cookieValue(std::string_view cookieHeader, std::string_view name);

// The token of an "Authorization: Bearer <token>" header; nullopt for any other scheme.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// Failed sign-in attempts per client address. After each failure the address must wait before
// its next attempt is even checked: firstDelay after the first, twice as long after each
// further one, at most maxDelay. A success, or forgetAfter without a failure, clears the
// address. The table holds at most maxAddresses; beyond that the address whose last failure is
// oldest is forgotten first.
class LoginThrottle {
 public:
  struct Options {
    Clock::duration firstDelay = std::chrono::seconds(1);
    Clock::duration maxDelay = std::chrono::seconds(60);
    Clock::duration forgetAfter = std::chrono::minutes(15);
    std::size_t maxAddresses = 4096;
  };
  LoginThrottle(std::shared_ptr<Clock> clock, Options options);

  // How long `address` must still wait before an attempt is checked; zero when it may try.
  [[nodiscard]] Clock::duration waitFor(const std::string& address) const;
  void failed(const std::string& address);
  void succeeded(const std::string& address);
  [[nodiscard]] std::size_t trackedAddresses() const;

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point lastFailure;
    Clock::time_point nextAttempt;
  };
  void forgetStale(Clock::time_point now);

  std::shared_ptr<Clock> clock_;
  Options options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Signed-in browser sessions. A token is 32 random bytes in hex; only its SHA-256 is kept, so
// a lookup's timing says nothing about live tokens. A session ends when it has not been used
// for `idle`, when it is closed, or when the password it was opened under is no longer the
// password in force. At most maxSessions live at once; a new one beyond that ends the one used
// least recently.
class SessionStore {
 public:
  struct Options {
    Clock::duration idle = std::chrono::minutes(30);
    std::size_t maxSessions = 256;
  };
  SessionStore(std::shared_ptr<Clock> clock, Options options);

  // Opens a session under the password with this digest; returns its token, or "" when no
  // random bytes could be had.
  std::string open(const Digest& passwordDigest);
  // True when the token names a live session opened under this password digest; the use
  // restarts its idle time.
  bool touch(std::string_view token, const Digest& passwordDigest);
  void close(std::string_view token);
  [[nodiscard]] std::size_t size() const;

 private:
  struct Session {
    Digest password;
    Clock::time_point lastUsed;
  };
  void endIdle(Clock::time_point now);

  std::shared_ptr<Clock> clock_;
  Options options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;  // key: SHA-256 of the token
};

struct WebAccessOptions {
  // The web password in force, read at every request so that a change made through the
  // settings applies at once; "" leaves the API open.
  std::function<std::string()> password;
  std::shared_ptr<Clock> clock;
  SessionStore::Options sessions;
  LoginThrottle::Options throttle;
};

// The sign-in guard and its routes.
class WebAccess {
 public:
  explicit WebAccess(WebAccessOptions options);

  // Runs after the cross-origin guard: a request for a path that needs a signed-in caller
  // goes on only with a live session cookie or the bearer password; otherwise 401, or 429
  // while the caller's address has to wait after failed attempts.
  [[nodiscard]] Middleware guard();
  // POST /api/v1/login {"password": "..."}, POST /api/v1/logout, and GET /api/v1/login
  // (whether sign-in is on and whether this caller is signed in).
  void mountRoutes(Router& router);

 private:
  bool signedInByCookie(const Request& req, const Digest& passwordDigest);
  void login(Request& req, Response& res);
  void logout(Request& req, Response& res);
  void status(Request& req, Response& res);

  WebAccessOptions options_;
  SessionStore sessions_;
  LoginThrottle throttle_;
};

}  // namespace talvane::web
