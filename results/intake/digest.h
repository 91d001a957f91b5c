#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// SHA-256 digests and keys, as the service stores and signs them.
std::string sha256(std::string_view data);                               // 32 bytes
std::string hmac_sha256(std::string_view key, std::string_view message); // 32 bytes
std::string to_hex(std::string_view bytes);                              // lower case

// FNV-1a, 64 bits: a quick fingerprint where no secret is involved (validators, lock numbers).
std::uint64_t fnv1a_64(std::string_view data);
