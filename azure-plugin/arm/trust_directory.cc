#include "azure-plugin/arm/trust_directory.h"

#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "azure-plugin/arm/trust.h"
#include "certificates/certificates.h"
#include "os/os_services.h"

namespace azd::arm {
namespace {

struct Directories {
  std::vector<std::string> paths;
};

Directories* DirectoriesOf(X509_LOOKUP* lookup) { return static_cast<Directories*>(X509_LOOKUP_get_method_data(lookup)); }

void FreeDirectories(X509_LOOKUP* lookup) {
  delete DirectoriesOf(lookup);
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

// The store's certificate of that subject, into ret.
bool Retrieve(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
  if (X509_STORE_lock(store) != 1) return false;
  X509_OBJECT* found =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, const_cast<X509_NAME*>(name));
  const bool copied = found != nullptr && X509_OBJECT_set1_X509(ret, X509_OBJECT_get0_X509(found)) == 1;
  X509_STORE_unlock(store);
  return copied;
}

// Called by the verification for an issuer the store does not hold yet: adds
// the certificates of every "<hash>.<n>" file of that subject, n from 0 up to
// the first name that is missing, from each directory. A file that is not a
// regular file, is too large or cannot be read is passed over.
int GetBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  const Directories* directories = DirectoriesOf(lookup);
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (directories == nullptr || store == nullptr) return 0;
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (ok != 1) return 0;
  for (const std::string& directory : directories->paths) {
    for (int n = 0;; ++n) {
      char file[32];
      std::snprintf(file, sizeof file, "%08lx.%d", hash, n);
      auto content = ReadRegularFile(JoinPath(directory, file), kMaxTrustedRootsFileBytes);
      if (!content && content.error().code == ErrorCode::NotFound) break;
      if (!content) continue;
      std::string ignored;
      AddCertificates(store, ignored, *content);
    }
  }
  return Retrieve(store, name, ret) ? 1 : 0;
}

X509_LOOKUP_METHOD* Method() {
  // Made once and kept for the life of the process, as OpenSSL's own methods are.
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("azd hashed directories, regular files only");
    if (made != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(made, &GetBySubject);
      X509_LOOKUP_meth_set_free(made, &FreeDirectories);
    }
    return made;
  }();
  return method;
}

}  // namespace

bool AddHashedDirectoryLookup(X509_STORE* store, const std::string& directories) {
  X509_LOOKUP_METHOD* method = Method();
  if (method == nullptr) return false;
  auto data = std::make_unique<Directories>();
  // A list as PATH is written, as OpenSSL takes it.
  data->paths = SplitPathList(directories);
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  if (lookup == nullptr) return false;
  return X509_LOOKUP_set_method_data(lookup, data.release()) == 1;
}

}  // namespace azd::arm
