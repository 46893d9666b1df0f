/*
 * Signs and verifies whole messages with OpenSSL's one-shot EVP calls. Each call parses its key
 * anew through readKey, which lets only Ed25519 keys through, and the owning pointers free key and
 * context on return, so nothing is kept between calls. OpenSSL's error queue belongs to the thread
 * and outlives a call, so failures are cleared from it before they can be taken for those of later
 * work.
 */
#include "Ed25519.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace lumo::Ed25519 {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

enum class KeyKind { privateKey, publicKey };

Key readKey(std::string_view pem, KeyKind kind) {
    // The BIO reads pem in place without copying it, so it must be freed while pem is still valid.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) {
        return nullptr;
    }
    EVP_PKEY* key = kind == KeyKind::privateKey
                        ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                        : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    // The PEM readers accept other algorithms too, such as RSA. The key has no owning pointer yet,
    // so it is freed by hand here.
    if (key && EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return Key(key);
}

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

Result<std::string> sign(std::string_view privateKeyPem, std::string_view message) {
    Key key = readKey(privateKeyPem, KeyKind::privateKey);
    if (!key) {
        return Error{"not an Ed25519 private key in PEM form"};
    }
    Context ctx(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Ed25519 hashes internally, so the digest argument must stay null. length goes in as the room
    // available, 64, and comes back as the bytes written.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       bytes(message), message.size()) != 1 ||
        length != signature.size()) {
        ERR_clear_error();
        return Error{"signing failed"};
    }
    return signature;
}

bool verify(std::string_view publicKeyPem, std::string_view message, std::string_view signature) {
    Key key = readKey(publicKeyPem, KeyKind::publicKey);
    Context ctx(EVP_MD_CTX_new());
    if (!key || !ctx || signature.size() != 64 ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    // Only 1 means a match: a mismatch gives 0 and other errors may give a negative value, which a
    // plain truth test would take for success.
    bool ok = EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                               message.size()) == 1;
    ERR_clear_error();
    return ok;
}

bool isPublicKey(std::string_view publicKeyPem) {
    return readKey(publicKeyPem, KeyKind::publicKey) != nullptr;
}

} // namespace lumo::Ed25519
