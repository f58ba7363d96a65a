/*
 * Loads the certificates of a PEM file into an in-memory store and checks a server's chain against
 * that store. LoadCaBundle cuts each BEGIN/END block out of the text, decodes it and adds it.
 * ChainEndsInBundle builds the chain, tolerates only an untrusted root, requires the root to be in
 * the bundle, and then runs the SSL policy for the host name.
 */
#include "platform/win32/ca_bundle.h"

#include <winhttp.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/win32/wide_text.h"

namespace tarnwick::platform::win32 {

namespace {

struct ChainFreer {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// Reads in 4096-byte pieces. A file that cannot be opened gives an empty string, so LoadCaBundle
// ends up with nothing added.
std::string readWholeFile(const std::string& path) {
  HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string data;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) data.append(buffer, got);
  CloseHandle(file);
  return data;
}

}  // namespace

CaBundle LoadCaBundle(const std::string& path) {
  CaBundle store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return store;
  const std::string pem = readWholeFile(path);
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  // Each search restarts one past the current BEGIN, so every block is visited once; a BEGIN
  // without a matching END ends the scan.
  for (auto begin = pem.find(kBegin); begin != std::string::npos;
       begin = pem.find(kBegin, begin + 1)) {
    const auto end = pem.find(kEnd, begin);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(begin, end + kEnd.size() - begin);
    // This first call only asks for the decoded size. A block that does not decode is skipped
    // without failing the whole bundle.
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                             CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  }
  // A store with no certificate is released, so a missing, empty or unreadable file yields a null
  // bundle.
  if (added == 0) store.reset();
  return store;
}

bool ChainEndsInBundle(PCCERT_CONTEXT server, HCERTSTORE bundle, const std::wstring& host,
                       std::string* error) {
  // The collection lets the chain engine find both the bundle's roots and any intermediates the
  // server sent.
  CaBundle extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!extra || !CertAddStoreToCollection(extra.get(), bundle, 0, 0) ||
      !CertAddStoreToCollection(extra.get(), server->hCertStore, 0, 0)) {
    *error = "cannot check the server's certificate";
    return false;
  }
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof(chainPara);
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT rawChain = nullptr;
  if (!CertGetCertificateChain(nullptr, server, nullptr, extra.get(), &chainPara, 0, nullptr,
                               &rawChain)) {
    *error = "cannot build the server's certificate chain";
    return false;
  }
  Chain chain(rawChain);
  // A root that comes only from the bundle is unknown to the system, so that one flag is cleared;
  // any other problem, such as expiry or a bad signature, still fails here.
  const DWORD problems = chain->TrustStatus.dwErrorStatus & ~CERT_TRUST_IS_UNTRUSTED_ROOT;
  const CERT_SIMPLE_CHAIN* simple = chain->cChain ? chain->rgpChain[0] : nullptr;
  if (problems != 0 || !simple || simple->cElement == 0) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%lx", problems);
    *error = std::string("the server's certificate chain is not valid (") + code + ")";
    return false;
  }
  // The last element of the first simple chain is its root. It must be found in the bundle itself;
  // being trusted by the system is not enough.
  PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  Cert known(
      CertFindCertificateInStore(bundle, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr));
  if (!known) {
    *error = "the server's certificate is not issued by a trusted authority";
    return false;
  }
  std::wstring serverName = host;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // The unknown-CA flags again let the bundle's root through, so the policy's verdict rests on the
  // host name and the chain's soundness.
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  ssl.pwszServerName = serverName.data();
  CERT_CHAIN_POLICY_PARA policyPara{};
  policyPara.cbSize = sizeof(policyPara);
  policyPara.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
  policyPara.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policyPara, &status) ||
      status.dwError != 0) {
    *error = "the server's certificate does not match the host name or is not valid";
    return false;
  }
  return true;
}

}  // namespace tarnwick::platform::win32
