// HTTPS on Windows trusts the roots of the system's certificate store: a certificate the
// user's store holds is accepted, one it does not hold (or one for another name) is refused.
#include <windows.h>
// after windows.h, which it needs, and before OpenSSL, which undoes its clashing names
#include <wincrypt.h>
//
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "net/http_client.hpp"
#include "net/run_blocking.hpp"
#include "platform/trusted_roots.hpp"
#include "tests/support/loopback_server.hpp"

namespace {

using test_support::Answer;
using test_support::LoopbackServer;

std::string der_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return {};
  unsigned char* out = nullptr;
  int size = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<const char*>(out), size > 0 ? size : 0);
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

// The certificate in the current user's "ROOT" store for the life of the object.
class TrustedInUserStore {
 public:
  explicit TrustedInUserStore(const std::string& der) {
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    EXPECT_NE(store_, nullptr);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(
        store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added_));
    // Other openings of the store (Wine's among them) see the change once it is committed.
    if (store_) CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  ~TrustedInUserStore() {
    if (added_) CertDeleteCertificateFromStore(added_);  // frees the context as well
    if (store_) {
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
      CertCloseStore(store_, 0);
    }
  }
  TrustedInUserStore(const TrustedInUserStore&) = delete;
  TrustedInUserStore& operator=(const TrustedInUserStore&) = delete;

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

// The kind of the failure, or "" when the request was answered with `expected_body`.
LoopbackServer::Handler always(Answer answer) {
  return [answer](const test_support::RecordedRequest&) { return answer; };
}

std::string outcome(const std::string& url, const std::string& expected_body) {
  net::Request request;
  request.url = url;
  try {
    // A client of its own each time: the trust store is read when a client first needs it.
    auto response = net::run_blocking(net::HttpClient().send(request));
    return response.body == expected_body ? "" : "wrong body: " + response.body;
  } catch (const net::TransportError& e) {
    return e.kind();
  }
}

TEST(TrustedRoots, TheSystemsRootsAreOfferedAndAnUnknownServerIsRefused) {
  auto roots = platform::trusted_root_certificates();
  EXPECT_FALSE(roots.empty()) << "the system store offers no roots";
  for (const auto& der : roots) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    EXPECT_NE(cert, nullptr) << "a root that does not parse";
    X509_free(cert);
  }
  auto identity = test_support::make_self_signed_identity({"localhost"}, {"127.0.0.1"});
  LoopbackServer server(always(Answer::text("secure")), identity);
  EXPECT_EQ(outcome("https://localhost:" + std::to_string(server.port()) + "/", "secure"),
            "TlsError");
}

TEST(TrustedRoots, TheUserStoreDecidesWhichServerIsTrusted) {
  auto identity = test_support::make_self_signed_identity({"localhost"}, {"127.0.0.1"});
  auto other = test_support::make_self_signed_identity({"other.example"}, {});
  LoopbackServer server(always(Answer::text("secure")), identity);
  LoopbackServer impostor(always(Answer::text("x")), other);
  auto localhost = "https://localhost:" + std::to_string(server.port()) + "/";
  auto impostor_url = "https://localhost:" + std::to_string(impostor.port()) + "/";
  std::string der = der_of(identity.certificate_pem);
  ASSERT_FALSE(der.empty());

  EXPECT_EQ(outcome(localhost, "secure"), "TlsError") << "trusted before it was in the store";
  {
    TrustedInUserStore trusted(der);
    bool listed = false;
    for (const auto& root : platform::trusted_root_certificates()) listed |= root == der;
    EXPECT_TRUE(listed) << "the system store does not list the added root";
    EXPECT_EQ(outcome(localhost, "secure"), "");
    EXPECT_EQ(outcome(server.url(), "secure"), "") << "by its address";
    // Trusted for another name: refused.
    TrustedInUserStore trusted_other(der_of(other.certificate_pem));
    EXPECT_EQ(outcome(impostor_url, "x"), "TlsError");
  }
  EXPECT_EQ(outcome(localhost, "secure"), "TlsError") << "still trusted after its removal";
}

}  // namespace
