// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104): enough to let the
// service prove that it holds the administrator token without showing it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tv {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  void block(const std::uint8_t* p);
  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  size_t used_ = 0;
  std::uint64_t length_ = 0;  // bytes hashed so far
};

Sha256Digest sha256(std::string_view data);
Sha256Digest hmacSha256(std::string_view key, std::string_view message);

// Lower-case hexadecimal, two characters a byte, high half first.
std::string hexText(std::span<const std::byte> bytes);
inline std::string hexText(const Sha256Digest& d) { return hexText(std::as_bytes(std::span(d))); }

}  // namespace tv
