// The trusted roots of the shared client: the Mozilla set embedded at build, parsed once.
#pragma once

#include <string_view>

#include <openssl/x509_vfy.h>

namespace brevlo {

// The embedded PEM text (generated from Debian's ca-certificates at build).
std::string_view builtin_roots_pem();

// A store holding every certificate of the PEM text, or nullptr when it holds none.
X509_STORE* make_root_store(std::string_view pem);

}  // namespace brevlo
