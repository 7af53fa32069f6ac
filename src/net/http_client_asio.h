// Coroutine front of HttpClient for code running on an asio::io_context:
//   auto result = co_await asyncSend(client, std::move(request));
// The completion is posted back to the awaiting coroutine's executor, so the engine
// thread never runs coroutine code. While the request runs it counts as work of that
// executor (io_context::run does not return under it). Asio cancellation (for example
// `co_await (asyncSend(...) || timer.async_wait(use_awaitable))`) cancels the request through
// a child of its context; it then completes with HttpErrorKind::Cancelled.
#pragma once

#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client.h"

namespace talvane::net {

template <typename CompletionToken = boost::asio::use_awaitable_t<>>
auto asyncSend(HttpClient& client, HttpRequest request, CompletionToken&& token = {}) {
  return boost::asio::async_initiate<CompletionToken, void(HttpResult)>(
      [&client](auto handler, HttpRequest req) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          req.context = req.context.withCancel();
          slot.assign([context = req.context](boost::asio::cancellation_type type) {
            if (type != boost::asio::cancellation_type::none) context.cancel();
          });
        }
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        client.start(std::move(req), [handler = std::move(handler), work = std::move(work)](HttpResult result) mutable {
          auto executor = work.get_executor();
          boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            // The operation is over: its cancellation handler must not outlive it.
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(result));
          });
          work.reset();
        });
      },
      token, std::move(request));
}

}  // namespace talvane::net
