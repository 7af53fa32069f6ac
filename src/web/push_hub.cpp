#include "web/push_hub.h"

#include <array>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json_text.h"
#include "core/log.h"
#include "net/websocket_close.h"
#include "web/websocket_upgrade.h"

namespace talvane::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
using Message = std::shared_ptr<const std::string>;
}  // namespace

struct Client : std::enable_shared_from_this<Client> {
  explicit Client(beast::tcp_stream stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  // Touched only on the connection's strand (the stream's executor).
  std::deque<Message> queue;
  bool writing = false;
  bool closed = false;
};

struct WSManager::State : std::enable_shared_from_this<WSManager::State> {
  explicit State(WSManagerOptions options) : options(std::move(options)) {}
  WSManagerOptions options;

  mutable std::shared_mutex mu;  // guards clients
  std::set<std::shared_ptr<Client>> clients;

  std::mutex queueMutex;  // guards broadcast, started, handing and stopping
  std::deque<std::pair<Message, std::size_t>> broadcast;
  bool started = false;
  bool handing = false;  // a hand-out is scheduled or running: it takes what is queued, in order
  bool stopping = false;

  // queueMutex held. Starts a hand-out unless one is on its way; it sees every table queued
  // before it ends.
  void handOutLocked(std::unique_lock<std::mutex>& lock) {
    if (!started || handing || stopping || broadcast.empty()) return;
    handing = true;
    if (options.clock) {
      options.clock->callAfter(Clock::duration::zero(), [self = shared_from_this()] { self->handOut(); });
    } else {
      lock.unlock();
      handOut();
      lock.lock();
    }
  }

  void handOut() {
    for (;;) {
      std::pair<Message, std::size_t> table;
      {
        std::lock_guard lock(queueMutex);
        if (stopping || broadcast.empty()) {
          handing = false;
          return;
        }
        table = std::move(broadcast.front());
        broadcast.pop_front();
      }
      std::size_t count;
      {
        std::shared_lock lock(mu);
        for (const auto& client : clients) send(client, table.first);
        count = clients.size();
      }
      log::info("📡 Broadcasted miners data to {} clients", count);
    }
  }

  void registerClient(const std::shared_ptr<Client>& client) {
    std::size_t total;
    {
      std::unique_lock lock(mu);
      clients.insert(client);
      total = clients.size();
    }
    log::info("🔌 WebSocket client connected. Total: {}", total);
  }

  // Removes and closes a client. Holders of the set's lock only queue messages, so writers
  // calling this never wait long.
  void unregisterClient(const std::shared_ptr<Client>& client) {
    std::size_t total;
    {
      std::unique_lock lock(mu);
      clients.erase(client);
      total = clients.size();
    }
    closeClient(client);
    log::info("🔌 WebSocket client disconnected. Total: {}", total);
  }

  static void closeClient(const std::shared_ptr<Client>& client) {
    asio::post(client->ws.get_executor(), [client] {
      if (client->closed) return;
      client->closed = true;
      beast::error_code ignored;
      beast::get_lowest_layer(client->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(client->ws).close();
    });
  }

  // Queues one message for one browser; its writer sends the queue in order.
  void send(const std::shared_ptr<Client>& client, Message message) {
    auto self = shared_from_this();
    asio::post(client->ws.get_executor(), [self, client, message = std::move(message)]() mutable {
      if (client->closed) return;
      if (client->queue.size() >= self->options.maxQueuedMessages) {
        log::info("❌ WebSocket write error: {}", "send queue full, browser is not reading");
        self->unregisterClient(client);
        return;
      }
      client->queue.push_back(std::move(message));
      if (!client->writing) {
        client->writing = true;
        asio::co_spawn(client->ws.get_executor(), self->writeLoop(client), asio::detached);
      }
    });
  }

  // One message under the write deadline: a browser that stops reading has its connection
  // closed instead of holding the writer.
  asio::awaitable<beast::error_code> writeOne(const std::shared_ptr<Client>& client, const std::string& bytes) {
    asio::steady_timer deadline(client->ws.get_executor(), options.writeDeadline);
    deadline.async_wait([client](beast::error_code ec) {
      if (!ec) beast::get_lowest_layer(client->ws).close();
    });
    client->ws.text(true);
    auto [ec, n] = co_await client->ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    deadline.cancel();
    co_return ec;
  }

  asio::awaitable<void> writeLoop(std::shared_ptr<Client> client) {
    while (!client->queue.empty() && !client->closed) {
      Message message = client->queue.front();
      if (auto ec = co_await writeOne(client, *message)) {
        log::info("❌ WebSocket write error: {}", ec.message());
        client->queue.clear();
        client->writing = false;
        unregisterClient(client);
        co_return;
      }
      client->queue.pop_front();
    }
    client->writing = false;
  }

  asio::awaitable<void> session(std::shared_ptr<Client> client,
                                boost::beast::http::request<boost::beast::http::string_body> request,
                                std::function<MinerSnapshot()> snapshot) {
    auto& ws = client->ws;
    // What browsers send is read in pieces and thrown away, so a message of any size costs
    // one small buffer and never ends the channel.
    ws.read_message_max(0);
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    beast::get_lowest_layer(ws).expires_never();
    auto [acceptError] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (acceptError) {
      log::info("❌ WebSocket upgrade error: {}", acceptError.message());
      co_return;
    }
    // Registered before the snapshot so that no table is missed in between; broadcasts
    // queue up behind the snapshot because the writer is marked busy.
    client->writing = true;
    registerClient(client);
    log::info("✅ New WebSocket client connected");
    MinerSnapshot first = snapshot();
    if (auto ec = co_await writeOne(client, *first.json)) {
      log::info("❌ Failed to send initial data: {}", ec.message());
      client->writing = false;
      unregisterClient(client);
      co_return;
    }
    log::info("📤 Sent initial miners data to new client ({} miners)", first.rows);
    client->writing = false;
    if (!client->queue.empty()) {
      client->writing = true;
      asio::co_spawn(ws.get_executor(), writeLoop(client), asio::detached);
    }

    std::array<char, 1024> scrap;
    for (;;) {
      auto [ec, n] = co_await ws.async_read_some(asio::buffer(scrap), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == websocket::error::closed) {
          auto code = ws.reason().code;
          if (code != websocket::close_code::going_away && code != 1006) log::info("⚠️ WebSocket error: {}", net::closeText(ws.reason()));
        }
        break;
      }
    }
    unregisterClient(client);
  }
};

WSManager::WSManager(WSManagerOptions options) : state_(std::make_shared<State>(std::move(options))) {}

// A hand-out still on its way keeps the state alive and finds the hub stopping.
WSManager::~WSManager() {
  std::lock_guard lock(state_->queueMutex);
  state_->stopping = true;
}

void WSManager::Start() {
  std::unique_lock lock(state_->queueMutex);
  state_->started = true;
  state_->handOutLocked(lock);
}

void WSManager::BroadcastMiners(const std::vector<miners::MinerData>& rows) {
  auto message = std::make_shared<const std::string>(miners::serializeMinersResponse(rows));
  std::unique_lock lock(state_->queueMutex);
  if (state_->broadcast.size() >= state_->options.broadcastCapacity) {
    log::info("⚠️ Broadcast channel full, skipping");
    return;
  }
  state_->broadcast.emplace_back(std::move(message), rows.size());
  log::info("✅ Queued miners data for broadcast ({} miners)", rows.size());
  state_->handOutLocked(lock);
}

void WSManager::BroadcastJSON(const nlohmann::json& value) {
  // Push messages carry text from miners and firmware hosts: never a reason to drop one.
  Message message = std::make_shared<const std::string>(jsonText(value));
  std::shared_lock lock(state_->mu);
  for (const auto& client : state_->clients) state_->send(client, message);
}

void WSManager::closeAll() {
  std::vector<std::shared_ptr<Client>> open;
  {
    std::shared_lock lock(state_->mu);
    open.assign(state_->clients.begin(), state_->clients.end());
  }
  // Each session's reader then sees its socket end and unregisters it as for any browser.
  for (const auto& client : open) State::closeClient(client);
}

int WSManager::GetClientCount() const {
  std::shared_lock lock(state_->mu);
  return static_cast<int>(state_->clients.size());
}

void WSManager::accept(WebSocketUpgrade&& upgrade, std::function<MinerSnapshot()> snapshot) {
  auto client = std::make_shared<Client>(std::move(upgrade.stream));
  auto executor = client->ws.get_executor();
  asio::co_spawn(executor, state_->session(client, std::move(upgrade.request), std::move(snapshot)), asio::detached);
}

}  // namespace talvane::web
