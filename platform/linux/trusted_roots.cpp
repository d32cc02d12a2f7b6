#include "platform/trusted_roots.hpp"

namespace platform {

// OpenSSL's default paths are Debian's certificate store.
std::vector<std::string> trusted_root_certificates() { return {}; }

}  // namespace platform
