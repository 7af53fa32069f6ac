#include "core/strings.h"
#include "web/api/api_handler.h"
#include "web/websocket_upgrade.h"

namespace talvane::web::api {

void APIHandler::GetMiners(Request&, Response& res) {
  // The listing's bytes are shared with the registry and written as they are, without a copy
  // per request; the response keeps them alive until they are sent.
  std::shared_ptr<const miners::MinersListing> listing = asicService_.getMinersListing();
  res.file(200, "application/json; charset=utf-8", listing->json);
  res.staticBodyOwner = std::move(listing);
}

void APIHandler::MinersWebSocket(Request& req, Response& res) {
  // Pages of other sites never get here: the cross-origin guard refuses their upgrades.
  auto upgrade = req.header("Upgrade");
  if (!wsManager_ || !upgrade || !text::iequals(text::trim(*upgrade), "websocket")) {
    res.text(400, "text/plain; charset=utf-8", "Bad Request");
    return;
  }
  res.status = 101;
  res.handled = true;
  res.upgrade = [this](WebSocketUpgrade&& connection) {
    wsManager_->accept(std::move(connection), [this] {
      std::shared_ptr<const miners::MinersListing> listing = asicService_.getMinersListing();
      const std::string* json = &listing->json;
      const std::size_t rows = listing->rows;
      return MinerSnapshot{std::shared_ptr<const std::string>(std::move(listing), json), rows};
    });
  };
}

}  // namespace talvane::web::api
