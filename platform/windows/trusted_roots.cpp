#include "platform/trusted_roots.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <wincrypt.h>

namespace platform {

// The "ROOT" system store: the machine's and the user's trusted roots together, the same
// certificates that Windows' own HTTPS clients trust.
std::vector<std::string> trusted_root_certificates() {
  std::vector<std::string> roots;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return roots;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
       cert = CertEnumCertificatesInStore(store, cert)) {
    if (cert->dwCertEncodingType & X509_ASN_ENCODING)
      roots.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return roots;
}

}  // namespace platform
