// The firmware the demo's mock monitoring service offers: a few versions for the simulated
// miners' models, each file served by a loopback stand-in for GitHub's file hosting, so that a
// local download in the demo goes through the service's proxy (or straight to the stand-in)
// without leaving the machine.
#pragma once

#include <optional>
#include <string>

namespace talvane::fakes {

class FirmwareSource;
class MockFirmwareApi;

// The first of the build's GitHub host names that is a loopback address, if any: where the
// stand-in listens so that the agent treats its files as GitHub's.
std::optional<std::string> loopbackGitHubHost();

// Lists versions 1.2.5, 1.2.6-rc5 and 1.2.6 for the models "s19jpro" and "official" (board
// "aml", memory "nand"), update and install packagings, with files of a few MiB added to source.
// Each file starts with the manifest line of its version (firmwareManifest), so a simulated
// miner that installs it comes back running that version.
void addDemoFirmware(MockFirmwareApi& firmware, FirmwareSource& source);

}  // namespace talvane::fakes
