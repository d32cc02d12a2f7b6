// The certificates this system trusts as roots, for HTTPS peers: where the TLS library does
// not find them by itself (Windows keeps them in its certificate store).
#pragma once

#include <string>
#include <vector>

namespace platform {

// DER-encoded root certificates to trust beside the TLS library's own default paths; empty
// where those paths are the system's store already (Linux).
std::vector<std::string> trusted_root_certificates();

}  // namespace platform
