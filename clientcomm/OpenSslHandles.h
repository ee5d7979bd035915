// Move-only owners of the OpenSSL objects that the app link's TLS set-up
// makes, and a string that is wiped when it goes away. Not synchronised: one
// thread at a time per object.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>

namespace quarn {
namespace ssl {

struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* cms) const noexcept { CMS_ContentInfo_free(cms); }
};

using UniqueBio = std::unique_ptr<BIO, BioFree>;
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using UniqueX509 = std::unique_ptr<X509, X509Free>;
using UniqueCms = std::unique_ptr<CMS_ContentInfo, CmsFree>;

/// Text that holds key material: its bytes are overwritten before its
/// memory is given back.
class SecretText {
public:
    SecretText() noexcept = default;
    explicit SecretText(std::string text) noexcept : text_(std::move(text)) {}
    ~SecretText() { wipe(); }

    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.wipe();
        }
        return *this;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    const std::string& text() const noexcept { return text_; }
    std::string& text() noexcept { return text_; }

private:
    void wipe() noexcept {
        if (!text_.empty()) {
            OPENSSL_cleanse(text_.data(), text_.size());
            text_.clear();
        }
    }

    std::string text_;
};

}  // namespace ssl
}  // namespace quarn
