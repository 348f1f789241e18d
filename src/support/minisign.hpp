#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tavro::support {

// A minisign public key: the key id and the Ed25519 key.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A minisign signature file: the signature over the payload (prehashed with
// BLAKE2b-512 when `prehashed`), the trusted comment and the global signature over
// signature + trusted comment.
struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The key text: "untrusted comment: ..." and the Base64 key line, or the key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The signature file text: untrusted comment, signature line, trusted comment, global
// signature line.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Standard Base64 (padding required, no line breaks inside).
Result<std::string> decode_base64(std::string_view text);

// The key id as minisign prints it: the number in upper-case hexadecimal, without leading
// zeros.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks a payload fed in pieces against one signature. Made only for a prehashed
// signature whose key id is the key's; the payload and the trusted comment are
// judged by finish().
class MinisignVerifier {
 public:
  static Result<MinisignVerifier> start(const MinisignPublicKey& key,
                                        const MinisignSignature& signature);
  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
  ~MinisignVerifier();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Once: the signature over the payload fed so far, then the global signature.
  Result<void> finish();

 private:
  struct State;
  explicit MinisignVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The whole payload at once.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> payload);

}  // namespace tavro::support
