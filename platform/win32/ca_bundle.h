#pragma once

// A CA bundle (PEM file) that HTTPS trusts instead of the system's store, and the check of a
// server's certificate against it. WinHTTP is told to overlook only an unknown root; this check
// then insists that the root is one of the bundle's.

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <memory>
#include <string>

namespace tarnwick::platform::win32 {

struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using CaBundle = std::unique_ptr<void, StoreCloser>;
struct CertFreer {
  void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFreer>;

// The certificates of the PEM file in a store of their own; empty when none could be read.
CaBundle LoadCaBundle(const std::string& path);

// The server's chain must end at a certificate of the bundle, be otherwise sound (dates,
// signatures, usage) and name the host. False with error set otherwise.
bool ChainEndsInBundle(PCCERT_CONTEXT server, HCERTSTORE bundle, const std::wstring& host,
                       std::string* error);

}  // namespace tarnwick::platform::win32
