/*
 * Parses minisign public keys and signature files, and checks payloads against them with
 * libsodium. Both parsers split the text with lines_of, decode each Base64 line to a fixed size
 * with decode_exact, and copy fields out at fixed offsets. MinisignVerifier::start refuses
 * non-prehashed signatures and mismatched key ids. update feeds a BLAKE2b-512 hash, and finish
 * judges the payload signature first, then the global one. verify_minisign runs these three steps
 * over one buffer.
 */
#include "support/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace tavro::support {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// A signature file is four short lines; anything far longer is not one.
constexpr std::size_t kMaxSignatureText = 64 * 1024;

// A function-local static, so sodium_init runs at most once even when several threads arrive
// together. decode_base64 and MinisignVerifier::start check the kept result before touching
// libsodium.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits at "\n", dropping a "\r" before it; a final line break ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // For "a\r\nb\n\n" the loop yields "a", "b" and "", and the trailing-empty pass leaves ["a",
  // "b"]. Blank lines in the middle are kept, so they count as lines.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Decodes a Base64 line that must hold exactly `size` bytes.
Result<std::vector<std::uint8_t>> decode_exact(std::string_view line, std::size_t size,
                                               std::string_view what) {
  auto bytes = decode_base64(line);
  if (!bytes) return make_error(std::string(what) + " is not Base64");
  // The decoded length is compared, not the text length, so a well-padded line of the wrong size
  // reports both counts, such as "has 41 bytes instead of 42".
  if (bytes->size() != size) {
    return make_error(std::string(what) + " has " + std::to_string(bytes->size()) +
                      " bytes instead of " + std::to_string(size));
  }
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return make_error("cannot initialise libsodium");
  if (text.empty()) return std::string();
  // Room for every full quad plus three spare bytes: a 56-character key line gets 45 bytes and
  // writes 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t written = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), nullptr, &written, &end, sodium_base64_VARIANT_ORIGINAL);
  // With no ignore set, whitespace is not skipped, and end must reach the text's end, so bytes
  // after a valid prefix are refused rather than dropped.
  if (rc != 0 || end != text.data() + text.size()) return make_error("not Base64");
  out.resize(written);
  return out;
}

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Stored little-endian; shown as the number it is.
  for (std::size_t i = key_id.size(); i-- > 0;) {
    out += hex[key_id[i] >> 4];
    out += hex[key_id[i] & 15];
  }
  const std::size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  // Only one leading untrusted comment is dropped, and what remains must be exactly the key line.
  if (!lines.empty() && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) {
    return make_error("public key must be a comment line and one key line");
  }
  // The 42 bytes hold a two-byte algorithm tag, the 8-byte key id and the 32-byte Ed25519 key, at
  // the offsets the memcpy calls use.
  auto bytes = decode_exact(lines[0], 42, "public key");
  if (!bytes) return make_error(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return make_error("public key is not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  // Checked on the raw size before any splitting or decoding.
  if (text.size() > kMaxSignatureText) return make_error("signature text is too long");
  std::vector<std::string_view> lines = lines_of(text);
  if (lines.empty() || !lines[0].starts_with(kUntrusted)) {
    return make_error("signature does not start with an untrusted comment line");
  }
  if (lines.size() < 2) return make_error("signature is cut short: no signature line");
  // The 74 bytes hold a two-byte tag, the 8-byte key id and the 64-byte signature. "ED" means the
  // signature covers the payload's BLAKE2b-512 digest; "Ed" means it covers the payload itself,
  // which start refuses.
  auto sig = decode_exact(lines[1], 74, "signature line");
  if (!sig) return make_error(sig.error());
  MinisignSignature out;
  std::string_view algorithm(reinterpret_cast<const char*>(sig->data()), 2);
  if (algorithm == "ED") {
    out.prehashed = true;
  } else if (algorithm == "Ed") {
    out.prehashed = false;
  } else {
    return make_error("signature uses an unknown algorithm");
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Lines are checked in order, so the error names the first line that is missing or wrong.
  if (lines.size() < 3) return make_error("signature is cut short: no trusted comment line");
  if (!lines[2].starts_with(kTrusted)) {
    return make_error("signature's third line is not a trusted comment");
  }
  // Kept byte for byte after the prefix, because the global signature covers exactly these bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (lines.size() < 4) return make_error("signature is cut short: no global signature line");
  auto global = decode_exact(lines[3], 64, "global signature line");
  if (!global) return make_error(global.error());
  std::memcpy(out.global_signature.data(), global->data(), 64);
  if (lines.size() > 4) return make_error("signature has text after the global signature");
  return out;
}

// finished makes a second finish fail and makes any later update a no-op.
struct MinisignVerifier::State {
  MinisignPublicKey key;
  MinisignSignature signature;
  crypto_generichash_state hash;
  bool finished = false;
};

MinisignVerifier::MinisignVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

Result<MinisignVerifier> MinisignVerifier::start(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature) {
  if (!sodium_ready()) return make_error("cannot initialise libsodium");
  // Both refusals happen before any hashing, and a key-id mismatch names both ids.
  if (!signature.prehashed) {
    return make_error("legacy minisign signatures (not prehashed) are not accepted");
  }
  if (signature.key_id != key.key_id) {
    return make_error("signature was made with key " + minisign_key_id_text(signature.key_id) +
                      ", not with the configured key " + minisign_key_id_text(key.key_id));
  }
  auto state = std::make_unique<State>();
  state->key = key;
  state->signature = signature;
  crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return MinisignVerifier(std::move(state));
}

void MinisignVerifier::update(std::span<const std::uint8_t> bytes) {
  // The digest therefore covers only the bytes fed before the single finish call.
  if (state_->finished || bytes.empty()) return;
  crypto_generichash_update(&state_->hash, bytes.data(), bytes.size());
}

void MinisignVerifier::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> MinisignVerifier::finish() {
  // Set before any check, so a failed verification cannot be retried on the same verifier.
  if (state_->finished) return make_error("verification has already finished");
  state_->finished = true;
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state_->hash, digest, sizeof digest);
  const MinisignSignature& sig = state_->signature;
  if (crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest,
                                  state_->key.key.data()) != 0) {
    return make_error("signature does not match the data");
  }
  // The global message is the 64 signature bytes followed by the trusted comment without its
  // prefix. It is checked only after the payload signature passes.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  state_->key.key.data()) != 0) {
    return make_error("global signature does not match the trusted comment");
  }
  return {};
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> payload) {
  auto verifier = MinisignVerifier::start(key, signature);
  if (!verifier) return make_error(verifier.error());
  verifier->update(payload);
  return verifier->finish();
}

}  // namespace tavro::support
