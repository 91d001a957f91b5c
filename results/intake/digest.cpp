/*
 * Computes plain and keyed SHA-256 digests with OpenSSL's one-shot calls, which return raw bytes
 * for to_hex to turn into text, and a non-cryptographic fingerprint by hand.
 */
#include "results/intake/digest.h"

#include <openssl/evp.h>

std::string sha256(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    // The length is passed along because a digest may contain zero bytes.
    return std::string(reinterpret_cast<char *>(digest), length);
}

std::string hmac_sha256(std::string_view key, std::string_view message)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
              reinterpret_cast<const unsigned char *>(message.data()), message.size(), mac,
              sizeof mac, &length);
    return std::string(reinterpret_cast<char *>(mac), length);
}

std::string to_hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that the shift gives 0 to 15 for bytes above 127 too: 0xAF becomes "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::uint64_t fnv1a_64(std::string_view data)
{
    std::uint64_t h = 14695981039346656037ull;
    for (char c : data) {
        // Without the cast a negative char would sign-extend and flip the upper bits as well.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}
