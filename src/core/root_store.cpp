// Parsing PEM roots into one X509_STORE that every connection of the client shares.
#include "root_store.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace brevlo {

X509_STORE* make_root_store(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    X509_STORE* store = X509_STORE_new();
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++count;
        X509_free(cert);
    }
    BIO_free(bio);
    if (count == 0) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

}  // namespace brevlo
