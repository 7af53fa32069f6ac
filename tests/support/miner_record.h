// A discovered miner as a sweep records it, with every field the listing shows filled in.
#pragma once

#include <string>
#include <utility>

#include "miners/miner_types.h"

namespace talvane::testsupport {

struct MinerRecordFields {
  std::string version = "2.4.1";
  std::string build = "zelmar";
};

inline miners::DiscoveredASIC minerRecord(std::string ip, std::string mac, MinerRecordFields fields = {}) {
  miners::DiscoveredASIC r;
  r.IP = std::move(ip);
  r.MAC = std::move(mac);
  r.FwName = "Tarko";
  r.FwVersion = std::move(fields.version);
  r.Model = "S19";
  r.Platform = "aml";
  r.BuildName = std::move(fields.build);
  r.Hostname = "rig";
  return r;
}

}  // namespace talvane::testsupport
