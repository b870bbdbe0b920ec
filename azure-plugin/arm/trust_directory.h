// Trusted roots looked up by subject in directories of hashed names (as
// `openssl rehash` makes them), the way OpenSSL's own directory lookup does,
// except that each file is read as the other files a user names are: a
// regular file of at most kMaxTrustedRootsFileBytes. OpenSSL's lookup opens
// whatever stands at the name, so a FIFO there would hold a connection, and
// the transport's one I/O thread with it, for ever.
//
// Thread-safety: a store with this lookup may verify connections on several
// threads at once; the lookup adds what it reads under the store's lock.
#pragma once

#include <string>

#include <openssl/x509_vfy.h>

namespace azd::arm {

// Adds the lookup to store, over directories (':'-separated, empty elements
// skipped). False when OpenSSL cannot make the lookup.
bool AddHashedDirectoryLookup(X509_STORE* store, const std::string& directories);

}  // namespace azd::arm
