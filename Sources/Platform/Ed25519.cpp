/*
 * Makes Ed25519 keys, signs and verifies with OpenSSL, and converts bytes to and from hex. Private
 * keys travel as PEM text and are parsed anew at each use; public keys and signatures are raw
 * bytes of fixed size. No state is kept between calls. Making keys and signing throw KeyError on
 * failure, while verify answers false.
 */
#include "Platform/Ed25519.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace trov::Ed25519 {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The BIO reads the caller's text in place, without a copy, so `pem` must stay valid until the key
// is parsed. A key of another type, such as RSA, parses but is refused by the type check.
Key privateKey(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw KeyError("out of memory");
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key || !EVP_PKEY_is_a(key.get(), "ED25519")) {
    throw KeyError("not an Ed25519 private key");
  }
  return key;
}

}  // namespace

std::string generatePrivateKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) throw KeyError("cannot make an Ed25519 key");
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw KeyError("cannot write the key");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // Copied out, because the data belongs to the BIO and goes with it on return.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string publicKeyOf(std::string_view privateKeyPem) {
  const Key key = privateKey(privateKeyPem);
  std::string raw(publicKeySize, '\0');
  // Goes in as the room in the buffer and comes back as the length written, which must match
  // exactly.
  std::size_t n = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &n) !=
          1 ||
      n != publicKeySize) {
    throw KeyError("cannot read the public key");
  }
  return raw;
}

// Ed25519 in OpenSSL 3.0 signs in one shot only, with no digest named.
std::string sign(std::string_view privateKeyPem, std::string_view message) {
  const Key key = privateKey(privateKeyPem);
  Context ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(signatureSize, '\0');
  std::size_t n = signature.size();
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &n,
                     bytes(message), message.size()) != 1 ||
      n != signatureSize) {
    throw KeyError("cannot sign");
  }
  return signature;
}

bool verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // Wrong lengths are refused before OpenSSL sees them.
  if (publicKey.size() != publicKeySize || signature.size() != signatureSize) return false;
  Key key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, bytes(publicKey),
                                         publicKey.size()),
          EVP_PKEY_free);
  Context ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The order matters: a key or context that could not be made stops the chain before it is used.
  // EVP_DigestVerify can return a negative value on an error, so only exactly 1 counts as a match.
  return key && ctx &&
         EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                 nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                          message.size()) == 1;
}

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // Read as unsigned, or bytes from 0x80 up would be negative and give an index outside the
  // digits. The byte 0x0a becomes "0a", so each one takes two characters.
  for (const unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 0x0f];
  }
  return text;
}

// Accepts both letter cases; one bad character refuses the whole text, and an empty text gives an
// empty result. For "4f", 4 * 16 + 15 = 79. The even length checked first keeps hex[i + 1] in
// range.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace trov::Ed25519
