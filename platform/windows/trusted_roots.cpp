#include "platform/trusted_roots.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <wincrypt.h>

namespace platform {

// The "ROOT" system stores of the user and of the machine, the roots that Windows' own HTTPS
// clients trust. Each is opened by itself: not every system's combined view lists the user's
// additions.
std::vector<std::string> trusted_root_certificates() {
  std::vector<std::string> roots;
  for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_READONLY_FLAG, L"ROOT");
    if (!store) continue;
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
         cert = CertEnumCertificatesInStore(store, cert)) {
      if (cert->dwCertEncodingType & X509_ASN_ENCODING)
        roots.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
    CertCloseStore(store, 0);
  }
  return roots;
}

}  // namespace platform
