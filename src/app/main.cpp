#include <iostream>
#include <string_view>
#include <vector>

#include "app/application.h"
#include "app/command_line.h"
#include "core/build_settings.h"
#include "platform/allocator.h"

#if defined(__linux__)
// Linux builds of libcurl bring GnuTLS along (through their RTMP and LDAP support) although the
// agent speaks TLS through OpenSSL only. GnuTLS sets itself up as it loads unless the program
// defines this hook, and that set-up would keep about 1 MB resident for nothing; a library that
// does use GnuTLS sets it up itself. The executable exports the hook (see CMakeLists.txt).
extern "C" [[gnu::visibility("default"), gnu::used]] int _gnutls_global_init_skip() { return 1; }
#endif

int main(int argc, char** argv) {
  talvane::platform::tuneAllocator();  // before any thread starts
  // Arguments are answered before anything starts: no socket, no settings file, no scan.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto status = talvane::app::handleCommandLine(args, talvane::build::kVersion, std::cout, std::cerr)) {
    std::cout.flush();
    return *status;
  }
  return talvane::app::Application().run();
}
