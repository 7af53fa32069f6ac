/*
 * Serves registered content over HTTP and misbehaves on demand, per path and per request. The
 * listener hands an accepted socket to serve(), which reads request heads in a loop; answer() has
 * plan() settle the reply first, then waits, sends the head and streams the body. plan() gets the
 * file and any due faults from lookup(), which also logs the request. One mutex guards the file
 * table, the log and the counters, shared by the test's thread and the io threads. Table entries
 * are replaced as a whole, so a reply under way keeps the entry it started with.
 */
#include "fakes/firmware_source.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "fakes/loopback_server.h"

namespace talvane::fakes {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// EVP_Digest sets length to the digest's real size, 32 bytes for SHA-256, so the result has 64
// digits although the array has room for the largest digest.
std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

namespace {

// Upper limit for one read and write of a body, so a large file on disk is never held in memory as
// a whole.
constexpr std::size_t kPiece = 1024 * 1024;

const char* const kHtmlPage =
    "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>\n<body><form action=\"/login\">"
    "<input name=\"user\"></form></body></html>\n";

// The sizes are compared first because this form of std::equal takes b's length on trust. The
// casts matter too: std::tolower is undefined for negative char values.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Accepts a whole string of digits only: empty text, trailing characters, a negative value or one
// beyond 64 bits all give nullopt.
std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < 0) return std::nullopt;
  return value;
}

using Request = HttpHead;

// A byte range of a file of `size` bytes, from "bytes=a-b", "bytes=a-" or "bytes=-n" (the
// first range of a list). nullopt: not satisfiable.
std::optional<std::pair<std::int64_t, std::int64_t>> parseRange(std::string_view value, std::int64_t size) {
  // Malformed text gives nullopt as well, so plan() answers it with 416 just like a range beyond
  // the end.
  if (value.substr(0, 6) != "bytes=") return std::nullopt;
  std::string_view spec = value.substr(6);
  spec = trim(spec.substr(0, spec.find(',')));
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto fromText = trim(spec.substr(0, dash));
  const auto toText = trim(spec.substr(dash + 1));
  // With size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is cut to the whole file, 0
  // to 999.
  if (fromText.empty()) {  // suffix
    const auto n = number(toText);
    if (!n || *n == 0 || size == 0) return std::nullopt;
    return std::make_pair(std::max<std::int64_t>(0, size - *n), size - 1);
  }
  const auto from = number(fromText);
  // The start must lie inside the file, so an empty file satisfies no range at all.
  if (!from || *from >= size) return std::nullopt;
  std::int64_t to = size - 1;
  if (!toText.empty()) {
    const auto n = number(toText);
    if (!n || *n < *from) return std::nullopt;
    // An end past the file is cut, not refused: "bytes=500-4999" of 1000 bytes gives 500 to 999.
    // Both ends are inclusive.
    to = std::min(to, *n);
  }
  return std::make_pair(*from, to);
}

}  // namespace

struct FirmwareSource::Impl {
  // One table entry: content in memory, a file on disk, or a redirect. Once it is in the table
  // only concerned changes, under the mutex, which is why plan() and sendBody() can read the rest
  // without the lock.
  struct File {
    std::shared_ptr<const std::string> memory;  // or
    std::filesystem::path disk;
    std::int64_t size = 0;
    FileOptions options;
    int concerned = 0;  // requests the faults concerned so far
    int redirectStatus = 0;  // answer this redirect instead of a file
    std::string location;
  };

  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<File>, std::less<>> files;  // guarded by mutex
  std::vector<SourceRequest> log;                                    // guarded by mutex
  int accepted = 0;                                                  // guarded by mutex

  // Declared before the listener, which runs on its context; members are destroyed in reverse, so
  // the context outlives the listener.
  IoThreads threads;
  Listener listener;

  // start() waits for work done on the io threads, so they must be running by then. Once it
  // returns, the port is bound and port() gives the real number.
  explicit Impl(const FirmwareSourceOptions& options)
      : threads(std::max(1u, options.threads)),
        listener(threads.context(), {.address = options.address, .port = options.port}, [this](tcp::socket socket) {
          {
            std::lock_guard lock(mutex);
            ++accepted;
          }
          // The socket's executor is the strand the accept loop made for it, so one connection's
          // steps run one at a time while other connections proceed on other threads.
          asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
        }) {
    if (const auto ec = listener.start()) throw boost::system::system_error(ec, "firmware source");
  }

  ~Impl() {
    // The listener goes first because its stop() waits for an io thread to close the acceptor;
    // with the threads already joined, nobody would run that step.
    listener.stop();
    threads.stop();
  }

  // The file and whether this request meets its faults (counted here).
  std::pair<std::shared_ptr<File>, std::optional<SourceFaults>> lookup(const Request& request) {
    std::lock_guard lock(mutex);
    // Logged before the table is searched, so requests for unknown paths are recorded too.
    log.push_back({request.method, request.target, request.header("Range").value_or("")});
    const auto it = files.find(request.path());
    if (it == files.end()) return {nullptr, std::nullopt};
    File& file = *it->second;
    const SourceFaults& f = file.options.faults;
    // An entry without any fault set is not counted, nor is a HEAD unless status or announceLength
    // is set. Such a HEAD before a GET therefore does not use up one of the times.
    const bool any = f.status != 0 || f.htmlPage || f.htmlAsOctets || f.dropAfter || f.wholeForRange ||
                     f.shortBy > 0 || f.bytesPerSecond > 0 || f.delay.count() > 0 || f.holdUntil || f.rangeTotal ||
                     f.announceLength;
    const bool concerns =
        request.method == "GET" || (request.method == "HEAD" && (f.status != 0 || f.announceLength));
    if (!any || !concerns) return {it->second, std::nullopt};
    // The counter moves even for requests answered normally. With after = 1 and times = 2, request
    // 0 is normal, 1 and 2 get the faults, and 3 onwards are normal again. A negative times has no
    // upper end.
    const int seen = file.concerned++;
    if (seen < f.after || (f.times >= 0 && seen - f.after >= f.times)) return {it->second, std::nullopt};
    // The faults are returned as a copy, so the rest of the request works without the lock.
    return {it->second, f};
  }

  // Runs one connection until the client closes it, a head cannot be parsed, or the reply or the
  // client asks for a close. Requests on a connection are answered strictly in turn.
  awaitable<void> serve(tcp::socket socket) {
    try {
      std::string buffer;
      for (;;) {
        const std::size_t headLength =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", use_awaitable);
        const auto request = parseHttpHead(std::string_view(buffer).substr(0, headLength));
        // The read may have taken in bytes past the blank line, such as the start of the next
        // request. Only the head is dropped, after parsing, because the parser looks at a view
        // into this buffer.
        buffer.erase(0, headLength);
        if (!request) break;
        const bool keep = co_await answer(socket, *request);
        if (!keep || equalsIgnoreCase(request->header("Connection").value_or(""), "close") || request->version == "HTTP/1.0") break;
      }
    } catch (const std::exception&) {
      // the client went away
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Only a view is passed on, so the caller must keep the bytes alive and unchanged until the
  // co_await returns.
  static awaitable<void> send(tcp::socket& socket, std::string_view data) {
    co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), use_awaitable);
  }

  // headers must be empty or end in CRLF; the CRLF added here is then the blank line that ends the
  // head.
  static std::string head(int status, std::string_view reason, std::string_view headers) {
    return fmt::format("HTTP/1.1 {} {}\r\n{}\r\n", status, reason, headers);
  }

  // What to send for one request, worked out before anything is sent. (Kept out of the
  // coroutines: g++ 12 mishandles temporaries and structured bindings inside them.)
  struct Reply {
    std::chrono::milliseconds delay{0};
    Hold holdUntil;
    std::string head;   // status line and headers with the blank line, or a whole small answer
    std::shared_ptr<File> file;  // then bytes [from, from + count) of it follow
    std::int64_t from = 0;
    std::int64_t count = 0;
    bool chunked = false;
    std::int64_t bytesPerSecond = 0;
    bool close = false;  // end the connection afterwards
  };

  // Picks the answer by precedence: unknown path, wrong method, redirect, status fault, HTML
  // fault, then the file itself. An earlier case hides the later ones, so a redirect entry never
  // shows a status fault.
  Reply plan(const Request& request) {
    auto found = lookup(request);
    const std::shared_ptr<File> file = found.first;
    const SourceFaults f = found.second.value_or(SourceFaults{});
    const bool isHead = request.method == "HEAD";
    Reply reply;
    // Taken over before any case is chosen, so a delay or hold also applies to redirects and error
    // answers.
    reply.delay = f.delay;
    reply.holdUntil = f.holdUntil;
    // A HEAD gets the same Content-Length as a GET but no body; sending one would be read by the
    // client as the start of the next answer.
    auto small = [&](int status, std::string_view reason, std::string_view type, const std::string& body) {
      reply.head = head(status, reason, fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", type, body.size()));
      if (!isHead) reply.head += body;
    };
    if (!file) {
      small(404, "Not Found", "text/plain", "not found");
      return reply;
    }
    if (request.method != "GET" && !isHead) {
      small(405, "Method Not Allowed", "text/plain", "method not allowed");
      return reply;
    }
    if (file->redirectStatus != 0) {
      reply.head = head(file->redirectStatus, "Found", fmt::format("Location: {}\r\nContent-Length: 0\r\n", file->location));
      return reply;
    }
    if (f.status != 0) {
      small(f.status, "Fault", f.statusContentType, f.statusBody);
      return reply;
    }
    if (f.htmlPage || f.htmlAsOctets) {
      small(200, "OK", f.htmlPage ? "text/html; charset=utf-8" : "application/octet-stream", kHtmlPage);
      return reply;
    }

    const FileOptions& options = file->options;
    const std::int64_t size = file->size;
    std::string headers = fmt::format("Content-Type: {}\r\n", options.contentType);
    if (options.serving == Serving::Ranges) headers += "Accept-Ranges: bytes\r\n";
    reply.file = file;
    reply.bytesPerSecond = f.bytesPerSecond;

    // Without a length the body ends at the last chunk, so this branch returns before Range,
    // announceLength and dropAfter are looked at. Of the size faults only shortBy applies.
    if (options.serving == Serving::NoLength) {
      headers += "Transfer-Encoding: chunked\r\n";
      reply.head = head(200, "OK", headers);
      reply.chunked = true;
      reply.count = isHead ? 0 : std::max<std::int64_t>(0, size - f.shortBy);
      if (isHead) reply.file = nullptr;
      return reply;
    }

    int status = 200;
    reply.count = size;
    const std::string range = request.header("Range").value_or("");
    if (!range.empty() && !f.wholeForRange) {
      const auto r = parseRange(range, size);
      if (!r) {
        reply.head = head(416, "Range Not Satisfiable", fmt::format("Content-Range: bytes */{}\r\nContent-Length: 0\r\n", size));
        reply.file = nullptr;
        return reply;
      }
      reply.from = r->first;
      // Both ends count: 500 to 999 is 999 - 500 + 1 = 500 bytes.
      reply.count = r->second - r->first + 1;
      status = 206;
      headers += fmt::format("Content-Range: bytes {}-{}/{}\r\n", r->first, r->second,
                             f.rangeTotal ? *f.rangeTotal : std::to_string(size));
    }
    // Applied after Content-Range is written, so only the length shrinks. With 1000 bytes,
    // "bytes=0-499" and shortBy = 10, the answer says 0-499/1000 but announces and sends 490
    // bytes. The limit at 0 covers a shortBy larger than the body.
    reply.count = std::max<std::int64_t>(0, reply.count - f.shortBy);
    if (f.announceLength && status == 200) {
      headers += fmt::format("Content-Length: {}\r\n", *f.announceLength);
      reply.close = true;  // the rest of the announced body never comes
    } else {
      headers += fmt::format("Content-Length: {}\r\n", reply.count);
    }
    reply.head = head(status, status == 206 ? "Partial Content" : "OK", headers);
    if (isHead) {
      reply.file = nullptr;
      return reply;
    }
    // Comes after the head is built, so the full length stays announced: of 1000 bytes with
    // dropAfter = 300, the client is promised 1000, gets 300 and then sees the connection end.
    if (f.dropAfter) {
      reply.count = std::min(reply.count, *f.dropAfter);
      reply.close = true;
    }
    return reply;
  }

  // Answers one request; false when the connection is to be closed afterwards.
  awaitable<bool> answer(tcp::socket& socket, const Request& request) {
    // Planning comes before the waits, so a held request already shows up in requests() and its
    // faults are settled, whatever the test changes meanwhile.
    const Reply reply = plan(request);
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), reply.delay);
      co_await timer.async_wait(use_awaitable);
    }
    co_await waitForRelease(reply.holdUntil);
    co_await send(socket, reply.head);
    if (reply.file) co_await sendBody(socket, reply);
    co_return !reply.close;
  }

  // Sends the file's bytes of a reply (as chunks when chunked), paced when a rate is given.
  static awaitable<void> sendBody(tcp::socket& socket, const Reply& reply) {
    const File& file = *reply.file;
    std::ifstream disk;
    if (!file.memory) {
      disk.open(file.disk, std::ios::binary);
      // The head is already sent at this point, so no error answer is possible. The exception
      // reaches serve(), which closes the connection and leaves the body incomplete.
      if (!disk) throw std::runtime_error("cannot read " + file.disk.string());
      disk.seekg(reply.from);
    }
    std::string piece;
    std::string frame;
    std::int64_t pieceSize = static_cast<std::int64_t>(kPiece);
    // A twentieth of a second's worth per piece gives a steady trickle: 100000 bytes per second
    // means 5000 bytes, then a 50 ms pause. Below 20 the division gives 0, and the lower limit of
    // 1 keeps the loop moving.
    if (reply.bytesPerSecond > 0) pieceSize = std::clamp<std::int64_t>(reply.bytesPerSecond / 20, 1, pieceSize);
    const std::int64_t end = reply.from + reply.count;
    for (std::int64_t at = reply.from; at < end;) {
      const std::int64_t n = std::min(pieceSize, end - at);
      std::string_view data;
      if (file.memory) {
        data = std::string_view(*file.memory).substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
      } else {
        piece.resize(static_cast<std::size_t>(n));
        disk.read(piece.data(), n);
        // The size was taken when the file was registered; a file that has shrunk since ends the
        // connection here.
        if (disk.gcount() != n) throw std::runtime_error("short read of " + file.disk.string());
        data = piece;
      }
      if (reply.chunked) {
        // The chunk size is hexadecimal: 5000 bytes are announced as "1388". The loop never sends
        // an empty chunk, as a size of 0 would end the body.
        frame = fmt::format("{:x}\r\n", n);
        co_await send(socket, frame);
      }
      co_await send(socket, data);
      if (reply.chunked) co_await send(socket, std::string_view("\r\n"));
      at += n;
      if (reply.bytesPerSecond > 0) {
        asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(n * 1000 / reply.bytesPerSecond));
        co_await timer.async_wait(use_awaitable);
      }
    }
    if (reply.chunked) co_await send(socket, std::string_view("0\r\n\r\n"));
  }
};

FirmwareSource::FirmwareSource(FirmwareSourceOptions options) : impl_(std::make_unique<Impl>(options)) {}

FirmwareSource::~FirmwareSource() = default;

std::string FirmwareSource::url(const std::string& path) const {
  return fmt::format("http://{}:{}{}", address(), port(), path);
}

std::uint16_t FirmwareSource::port() const { return impl_->listener.port(); }

const std::string& FirmwareSource::address() const { return impl_->listener.address(); }

void FirmwareSource::addFile(const std::string& path, std::string content, FileOptions options) {
  auto file = std::make_shared<Impl::File>();
  // The size must be read before content is moved away on the next line.
  file->size = static_cast<std::int64_t>(content.size());
  file->memory = std::make_shared<const std::string>(std::move(content));
  file->options = std::move(options);
  std::lock_guard lock(impl_->mutex);
  impl_->files[path] = std::move(file);
}

void FirmwareSource::addRedirect(const std::string& path, const std::string& location, int status) {
  auto file = std::make_shared<Impl::File>();
  file->memory = std::make_shared<const std::string>();
  file->redirectStatus = status;
  file->location = location;
  std::lock_guard lock(impl_->mutex);
  impl_->files[path] = std::move(file);
}

void FirmwareSource::addFileFromDisk(const std::string& path, const std::filesystem::path& disk, FileOptions options) {
  auto file = std::make_shared<Impl::File>();
  file->disk = disk;
  // Throws when the file cannot be found, before anything is registered. Only the size is kept;
  // the content is opened anew for each body sent, so the file must stay in place.
  file->size = static_cast<std::int64_t>(std::filesystem::file_size(disk));
  file->options = std::move(options);
  std::lock_guard lock(impl_->mutex);
  impl_->files[path] = std::move(file);
}

std::string FirmwareSource::partName(const std::string& path, int index) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is used.
  const std::string base = path.substr(path.rfind('/') + 1);
  return fmt::format("{}.part{:03}", base, index);
}

// Builds manifest and parts in one pass; 2500 bytes with partSize 1000 give parts of 1000, 1000
// and 500. The undivided content is not registered under path itself.
std::string FirmwareSource::addChunkSet(const std::string& path, const std::string& content, std::int64_t partSize,
                                        ChunkSetOptions options) {
  if (partSize <= 0) throw std::invalid_argument("part size must be positive");
  const std::string folder = path + ".parts";
  nlohmann::ordered_json manifest;
  manifest["original_file"] = path.substr(path.rfind('/') + 1);
  manifest["total_size"] = content.size();
  manifest["chunk_size"] = partSize;
  manifest["parts"] = nlohmann::ordered_json::array();
  const auto total = static_cast<std::int64_t>(content.size());
  int index = 0;
  // The second condition lets empty content through once, so that it still gets one part of size
  // 0.
  for (std::int64_t at = 0; at < total || (total == 0 && index == 0); at += partSize, ++index) {
    const std::int64_t n = std::min(partSize, total - at);
    std::string part = content.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
    nlohmann::ordered_json entry;
    entry["index"] = index;
    entry["name"] = partName(path, index);
    entry["size"] = n;
    if (options.withSha256) {
      std::string digest = sha256Hex(part);
      // A real digest of other data, so it has the right form and fails only when compared.
      if (index == options.wrongShaPart) digest = sha256Hex(part + "x");
      entry["sha256"] = digest;
    }
    manifest["parts"].push_back(entry);
    // Done after size and digest went into the manifest, so the stored part disagrees with both.
    if (index == options.shortPart && !part.empty()) part.pop_back();
    addFile(folder + "/" + partName(path, index), std::move(part));
    if (total == 0) break;
  }
  std::string text = manifest.dump(2);
  // Registered last, so a client that finds the manifest finds every part it names.
  addFile(folder + "/manifest.json", text, {.contentType = "application/json"});
  return text;
}

void FirmwareSource::setFaults(const std::string& path, SourceFaults faults) {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->files.find(path);
  if (it == impl_->files.end()) throw std::invalid_argument("no file at " + path);
  // Works on a copy because replies under way still read the old entry. The content itself is
  // shared, not duplicated, and the counter restarts so that after and times count from this call.
  auto copy = std::make_shared<Impl::File>(*it->second);
  copy->options.faults = std::move(faults);
  copy->concerned = 0;
  it->second = std::move(copy);
}

void FirmwareSource::remove(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  // An unknown path is ignored. A reply under way holds its own reference to the entry and still
  // finishes.
  impl_->files.erase(path);
}

std::vector<SourceRequest> FirmwareSource::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

int FirmwareSource::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const SourceRequest& r) {
    // Without a query find gives npos and substr keeps the whole target.
    return r.method == method && r.target.substr(0, r.target.find('?')) == path;
  }));
}

void FirmwareSource::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  // Leaves the connection count and the fault counters as they are.
  impl_->log.clear();
}

int FirmwareSource::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace talvane::fakes
