#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trov::Ed25519 {

// Raw keys and signatures are byte strings: a public key is 32 bytes, a
// signature 64. Private keys travel as PEM (PKCS #8), as `openssl genpkey
// -algorithm ed25519` writes them.
inline constexpr std::size_t publicKeySize = 32;
inline constexpr std::size_t signatureSize = 64;

class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new private key, as PEM.
std::string generatePrivateKey();
// The raw public half of a PEM private key. Throws KeyError.
std::string publicKeyOf(std::string_view privateKeyPem);
// The 64-byte signature of `message`. Throws KeyError.
std::string sign(std::string_view privateKeyPem, std::string_view message);
// Whether `signature` is a valid signature of `message` by `publicKey`; a key
// or signature of the wrong size is simply false.
bool verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// Lower-case hexadecimal and back; fromHex gives nothing for anything else.
std::string toHex(std::string_view bytes);
std::optional<std::string> fromHex(std::string_view hex);

}  // namespace trov::Ed25519
