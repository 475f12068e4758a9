// Test tool for the Windows end-to-end run: adds a PEM certificate (the test
// relay's CA) to the current user's trusted root store, so that Schannel and
// WinHTTP accept the test relay. The run's Wine prefix is temporary, so the
// trust lasts for that run only. Usage: trust_test_ca.exe ca.pem
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_test_ca ca.pem\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string pem = ss.str();
  DWORD size = 0;
  if (pem.empty() ||
      !CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    std::fprintf(stderr, "trust_test_ca: not a PEM certificate: %s\n", argv[1]);
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                       nullptr, nullptr);
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!root) {
    std::fprintf(stderr, "trust_test_ca: cannot open the root store (%lu)\n", GetLastError());
    return 1;
  }
  BOOL ok = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                             nullptr);
  DWORD err = GetLastError();
  CertCloseStore(root, 0);
  if (!ok) {
    std::fprintf(stderr, "trust_test_ca: cannot add the certificate (%lu)\n", err);
    return 1;
  }
  return 0;
}
