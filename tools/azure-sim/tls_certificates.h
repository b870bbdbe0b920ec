// The simulator's HTTPS identity: a certificate authority made at start and
// the server certificate it issues for the loopback names (localhost and
// 127.0.0.1 in subjectAltName), so that a client can be made to trust the
// simulator exactly as it trusts a company's own CA, through its CA file.
//
// Thread-safety: the function keeps no state.
#pragma once

#include <string>

#include "base/error.h"

namespace azd::sim {

struct TlsIdentity {
  std::string caCertificatePem;  // what clients trust
  std::string certificatePem;    // the server's certificate, issued by the CA
  std::string privateKeyPem;     // the server's key
};

// A new CA (valid for a day either side of now) and a server certificate for
// localhost and 127.0.0.1 signed by it; ECDSA P-256 keys.
Result<TlsIdentity> MakeLoopbackTlsIdentity();

}  // namespace azd::sim
