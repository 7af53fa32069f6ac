/*
 * Turns a JSON control document into fault and online settings for the miners of a farm.
 * parseControl checks the text and yields address ranges with optional settings; one bad entry
 * rejects the whole document. FarmController::apply matches those ranges against the farm's miners
 * and writes the merged result to the farm. It remembers the addresses it left in an abnormal
 * state, so that the next document can restore those it no longer mentions.
 */
#include "fakes/farm_control.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/miner_device.h"

namespace talvane::fakes {

namespace {

// Upper bound of one range entry, so a typo cannot make the farm walk four billion addresses.
constexpr std::uint32_t kMaxRange = 1u << 20;

bool parseRange(std::string_view key, ControlEntry& entry) {
  const auto dash = key.find('-');
  const auto first = detail::parseIpv4(key.substr(0, dash));
  const auto last = dash == std::string_view::npos ? first : detail::parseIpv4(key.substr(dash + 1));
  if (!first || !last || *last < *first || *last - *first >= kMaxRange) return false;
  entry.first = *first;
  entry.last = *last;
  return true;
}

}  // namespace

std::optional<ControlDocument> parseControl(std::string_view text, std::string& error) {
  // The false argument makes the parser report bad text as a discarded value instead of throwing.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  ControlDocument out;
  const auto miners = doc.find("miners");
  // A document without "miners" is valid and empty; applying it restores the miners remembered
  // from before.
  if (miners == doc.end()) return out;
  if (!miners->is_object()) {
    error = "\"miners\" must be an object";
    return std::nullopt;
  }
  for (const auto& [key, value] : miners->items()) {
    ControlEntry entry;
    if (!parseRange(key, entry)) {
      error = fmt::format("invalid address or range \"{}\"", key);
      return std::nullopt;
    }
    if (!value.is_object()) {
      error = fmt::format("entry \"{}\" must be an object", key);
      return std::nullopt;
    }
    if (const auto online = value.find("online"); online != value.end()) {
      if (!online->is_boolean()) {
        error = fmt::format("entry \"{}\": \"online\" must be true or false", key);
        return std::nullopt;
      }
      entry.online = online->get<bool>();
    }
    // Without these fields entry.fault stays empty, so an entry with only "online" leaves alone a
    // fault that another entry sets for the same miner.
    const bool hasFaultFields = value.contains("fault") || value.contains("delay_ms") || value.contains("status") || value.contains("path") || value.contains("bytes");
    if (hasFaultFields) {
      FaultSpec fault;
      if (const auto name = value.find("fault"); name != value.end()) {
        const auto mode = name->is_string() ? faultFromName(name->get<std::string>()) : std::nullopt;
        if (!mode) {
          error = fmt::format("entry \"{}\": unknown fault {}", key, name->dump());
          return std::nullopt;
        }
        fault.mode = *mode;
      }
      if (const auto delay = value.find("delay_ms"); delay != value.end()) {
        if (!delay->is_number_unsigned()) {
          error = fmt::format("entry \"{}\": \"delay_ms\" must be a non-negative integer", key);
          return std::nullopt;
        }
        fault.delay = std::chrono::milliseconds(delay->get<std::uint64_t>());
      }
      if (const auto status = value.find("status"); status != value.end()) {
        if (!status->is_number_integer() || status->get<int>() < 100 || status->get<int>() > 599) {
          error = fmt::format("entry \"{}\": \"status\" must be an HTTP status", key);
          return std::nullopt;
        }
        fault.status = status->get<int>();
        // Implies the mode only when "fault" is absent. If "status" and "bytes" are both given
        // without it, bytes is handled later and HugeBody wins.
        if (!value.contains("fault")) fault.mode = Fault::ErrorStatus;
      }
      if (const auto path = value.find("path"); path != value.end()) {
        if (!path->is_string()) {
          error = fmt::format("entry \"{}\": \"path\" must be a string", key);
          return std::nullopt;
        }
        fault.pathPrefix = path->get<std::string>();
      }
      if (const auto bytes = value.find("bytes"); bytes != value.end()) {
        if (!bytes->is_number_unsigned()) {
          error = fmt::format("entry \"{}\": \"bytes\" must be a non-negative integer", key);
          return std::nullopt;
        }
        fault.bodyBytes = bytes->get<std::uint64_t>();
        if (!value.contains("fault")) fault.mode = Fault::HugeBody;
      }
      // A delay needs no fault name: {"delay_ms": 500} becomes Slow.
      if (fault.mode == Fault::None && fault.delay.count() > 0) fault.mode = Fault::Slow;
      entry.fault = std::move(fault);
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

std::size_t FarmController::apply(const ControlDocument& document) {
  struct Wanted {
    FaultSpec fault;
    bool online = true;
  };
  std::map<std::uint32_t, Wanted> wanted;
  for (const auto& miner : farm_.miners()) {
    const auto address = detail::parseIpv4(miner.ip);
    if (!address) continue;
    for (const auto& entry : document.entries) {
      if (*address < entry.first || *address > entry.last) continue;
      auto& w = wanted[*address];
      // The two settings merge separately, but a fault is replaced whole. A slow entry followed by
      // one with only "online": false leaves the miner slow and offline; followed by a "status"
      // entry, it loses the earlier delay.
      if (entry.fault) w.fault = *entry.fault;
      if (entry.online) w.online = *entry.online;
    }
  }
  for (const auto address : named_) wanted.try_emplace(address);  // named before, not now: back to normal

  std::set<std::uint32_t> named;
  for (const auto& [address, w] : wanted) {
    const std::string ip = detail::formatIpv4(address);
    if (!farm_.contains(ip)) continue;
    // The fault is set before the online state, so a miner being switched on already has its new
    // fault.
    farm_.setFault(ip, w.fault);
    if (farm_.online(ip) != w.online) farm_.setOnline(ip, w.online);
    // Miners left normal need no restoring later, so they are not remembered.
    if (w.fault.mode != Fault::None || w.fault.delay.count() > 0 || !w.online) named.insert(address);
  }
  const std::size_t touched = wanted.size();
  named_ = std::move(named);
  return touched;
}

}  // namespace talvane::fakes
