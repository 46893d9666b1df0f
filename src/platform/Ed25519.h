#pragma once
// Ed25519 signatures (OpenSSL) over whole byte strings, with keys as PEM text (what
// `openssl genpkey -algorithm ed25519` and `openssl pkey -pubout` write).

#include "Result.h"

#include <string>
#include <string_view>

namespace lumo::Ed25519 {

// The 64-byte signature of message with the PEM private key, or why there is none (the key cannot
// be read or is not an Ed25519 key).
Result<std::string> sign(std::string_view privateKeyPem, std::string_view message);

// True when signature is a valid signature of message under the PEM public key.
bool verify(std::string_view publicKeyPem, std::string_view message, std::string_view signature);

// True when publicKeyPem holds an Ed25519 public key.
bool isPublicKey(std::string_view publicKeyPem);

} // namespace lumo::Ed25519
