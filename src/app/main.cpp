#include "app/application.h"

#if defined(__linux__)
// Linux builds of libcurl bring GnuTLS along (through their RTMP and LDAP support) although the
// agent speaks TLS through OpenSSL only. GnuTLS sets itself up as it loads unless the program
// defines this hook, and that set-up would keep about 1 MB resident for nothing; a library that
// does use GnuTLS sets it up itself. The executable exports the hook (see CMakeLists.txt).
extern "C" [[gnu::visibility("default"), gnu::used]] int _gnutls_global_init_skip() { return 1; }
#endif

int main() { return talvane::app::Application().run(); }
