/*
 * Checks the minisign parsing and verification code against real output of the minisign tool.
 * Signature files are parsed, verified whole or streamed in pieces, and rejected with specific
 * error text when the payload, a line, the key or the format is wrong. A shared fixture makes two
 * key pairs and one signature of a 100000-byte payload per test program. The tests derive altered
 * signature texts from it by splitting it into lines, replacing one and joining again. Public-key
 * parsing, key id printing and the Base64 decoder are tested directly.
 */
#include "support/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "minisign_keys.hpp"

namespace tavro::support {
namespace {

using test::MinisignKeys;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  // Views the string's bytes as unsigned bytes without copying; the span is valid only while s
  // lives.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string base64(std::string_view bin) {
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL, which is dropped here; 3 input bytes give 4
  // characters plus 1, resized to 4.
  out.resize(out.size() - 1);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // On a last line with no newline, nl is npos and nl - start covers the rest. A text ending in
    // a newline yields no trailing empty line, so "a\nb\n" and "a\nb" both give {"a", "b"}.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& ls) {
  std::string out;
  // Puts a newline after every line, so joined(lines(t)) gives back t whenever t ends with a
  // newline.
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Signs once per test program: the tool is slow next to the checks.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new MinisignKeys();
    other_ = new MinisignKeys();
    payload_ = new std::string();
    // Letters step by 7 modulo 26: a, h, o, v, c, and so on.
    for (int i = 0; i < 100000; ++i) *payload_ += char('a' + (i * 7) % 26);
    signature_ = new std::string(keys_->sign(*payload_, "timestamp:1 file:package"));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
    delete payload_;
    delete signature_;
  }
  static MinisignPublicKey key() {
    return parse_minisign_public_key(keys_->public_key_text()).value();
  }
  static Result<void> check(const std::string& signature_text, const std::string& payload) {
    auto sig = parse_minisign_signature(signature_text);
    // A parse error is returned as the result, so tests can match text from either the parser or
    // the verifier.
    if (!sig) return make_error(sig.error());
    return verify_minisign(key(), *sig, bytes_of(payload));
  }

  static MinisignKeys* keys_;
  static MinisignKeys* other_;
  static std::string* payload_;
  static std::string* signature_;
};
MinisignKeys* Minisign::keys_ = nullptr;
MinisignKeys* Minisign::other_ = nullptr;
std::string* Minisign::payload_ = nullptr;
std::string* Minisign::signature_ = nullptr;

TEST_F(Minisign, AcceptsThePrehashedSignatureWholeOrInPieces) {
  auto sig = parse_minisign_signature(*signature_);
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:package");
  EXPECT_TRUE(check(*signature_, *payload_).ok());

  auto verifier = MinisignVerifier::start(key(), *sig);
  ASSERT_TRUE(verifier.ok()) << verifier.error();
  std::string_view rest = *payload_;
  // Piece sizes 1, 4, 13, 40, 121, and so on (n * 3 + 1) sum to 44281 after ten pieces, and the
  // eleventh takes the remaining 55719 bytes, so the verifier is fed uneven boundaries.
  for (std::size_t n = 1; !rest.empty(); n = n * 3 + 1) {
    std::size_t take = std::min(n, rest.size());
    verifier->update(rest.substr(0, take));
    rest.remove_prefix(take);
  }
  auto done = verifier->finish();
  EXPECT_TRUE(done.ok()) << done.error();
  EXPECT_FALSE(verifier->finish().ok()) << "a verifier judges once";
}

TEST_F(Minisign, EmptyPayloadAndCrLfLineEnds) {
  std::string sig = keys_->sign("");
  EXPECT_TRUE(check(sig, "").ok());
  EXPECT_FALSE(check(sig, "x").ok());
  std::string crlf;
  // Rebuilds the shared signature with CRLF line ends; the parser must accept it as the same
  // signature.
  for (const auto& l : lines(*signature_)) crlf += l + "\r\n";
  EXPECT_TRUE(check(crlf, *payload_).ok());
}

// Shown as the tool shows it: the little-endian number in hexadecimal, no leading zeros.
TEST(MinisignKeyId, IsTheNumberWithoutLeadingZeros) {
  using Id = std::array<std::uint8_t, 8>;
  // The last byte is most significant, so bytes 47 ... DF read as DFF780849FBBA147. With a top
  // byte of 0D the leading zero is dropped, and all zeros print as 0.
  EXPECT_EQ(minisign_key_id_text(Id{0x47, 0xA1, 0xBB, 0x9F, 0x84, 0x80, 0xF7, 0xDF}),
            "DFF780849FBBA147");
  EXPECT_EQ(minisign_key_id_text(Id{0x47, 0xA1, 0xBB, 0x9F, 0x84, 0x80, 0xF7, 0x0D}),
            "DF780849FBBA147");
  EXPECT_EQ(minisign_key_id_text(Id{0x01, 0, 0, 0, 0, 0, 0, 0}), "1");
  EXPECT_EQ(minisign_key_id_text(Id{}), "0");
}

TEST_F(Minisign, ReadsThePublicKeyWithOrWithoutItsComment) {
  auto full = parse_minisign_public_key(keys_->public_key_text());
  ASSERT_TRUE(full.ok()) << full.error();
  auto bare = parse_minisign_public_key(keys_->public_key_line());
  ASSERT_TRUE(bare.ok()) << bare.error();
  // Both forms must give the same key and id, so the comment line is optional.
  EXPECT_EQ(full->key, bare->key);
  EXPECT_EQ(full->key_id, bare->key_id);
  // The tool names the key id in the comment line the way we print it.
  std::string comment = lines(keys_->public_key_text())[0];
  EXPECT_EQ(comment,
            "untrusted comment: minisign public key " + minisign_key_id_text(full->key_id));

  // Each of these must fail: nothing, a comment alone, non-Base64 text, a key line cut to 40
  // characters, two key lines, and 42 decoded bytes led by Ex.
  const std::string bad_keys[] = {
      "",
      "untrusted comment: only a comment\n",
      "not base64 at all\n",
      keys_->public_key_line().substr(0, 40),
      "untrusted comment: x\n" + keys_->public_key_line() + "\n" + keys_->public_key_line(),
      base64(std::string("Ex") + std::string(40, 'k')),
  };
  for (const auto& text : bad_keys) {
    SCOPED_TRACE(text);
    auto k = parse_minisign_public_key(text);
    ASSERT_FALSE(k.ok());
    EXPECT_NE(k.error().find("public key"), std::string::npos) << k.error();
  }
}

TEST_F(Minisign, RefusesTamperedPayloads) {
  std::string flipped = *payload_;
  // Flips the low bit of the middle byte; the other cases add a byte or drop the first or last
  // one.
  flipped[flipped.size() / 2] ^= 1;
  const std::string payloads[] = {flipped, *payload_ + "x", payload_->substr(1),
                                  payload_->substr(0, payload_->size() - 1)};
  for (const auto& p : payloads) {
    auto r = check(*signature_, p);
    ASSERT_FALSE(r.ok());
    // The exact message is expected because these texts parse and only the signature check fails.
    EXPECT_EQ(r.error(), "signature does not match the data");
  }
}

TEST_F(Minisign, RefusesSignaturesItMustNot) {
  auto ls = lines(*signature_);
  // The lines are the untrusted comment, signature line, trusted comment and global signature, in
  // that order; with_line and the cases index them.
  ASSERT_EQ(ls.size(), 4u);

  auto with_line = [&](std::size_t i, std::string line) {
    auto copy = ls;
    copy[i] = std::move(line);
    return joined(copy);
  };
  // The signature line with its key id bytes replaced by the configured key's, so the id
  // matches but the signature is another key's.
  auto other_sig_lines = lines(other_->sign(*payload_));
  std::string other_bin = decode_base64(other_sig_lines[1]).value();
  std::string our_bin = decode_base64(ls[1]).value();
  // Bytes 0-1 and bytes 10 onward come from the other key's signature, while bytes 2-9 come from
  // ours, so the key id matches but the signature bytes are the other key's.
  std::string forged = other_bin.substr(0, 2) + our_bin.substr(2, 8) + other_bin.substr(10);
  std::string sig_bin = decode_base64(ls[1]).value();
  std::string trusted_tampered = ls[2];
  // Flips the low bit of the comment's last character so only the global signature can catch the
  // change.
  trusted_tampered.back() ^= 1;

  struct Case {
    const char* what;
    std::string text;
    std::string error_part;
  };
  // Each case must fail with error text containing error_part. The cut cases drop whole lines or
  // trailing characters, and the Base64 cases either swap the first two bytes or use characters
  // outside the alphabet.
  const Case cases[] = {
      {"legacy form", keys_->sign(*payload_, "tc", true), "legacy"},
      {"another key", other_->sign(*payload_), "not with the configured key"},
      {"another key under our key id", with_line(1, base64(forged)),
       "signature does not match the data"},
      {"tampered trusted comment", with_line(2, trusted_tampered),
       "global signature does not match the trusted comment"},
      {"trusted comment dropped", with_line(2, "trusted comment: "),
       "global signature does not match the trusted comment"},
      {"global signature of another file",
       with_line(3, lines(keys_->sign("other", "timestamp:1 file:package"))[3]),
       "global signature does not match"},
      {"unknown algorithm", with_line(1, base64("Xx" + sig_bin.substr(2))), "unknown algorithm"},
      {"cut after the untrusted comment", ls[0] + "\n", "cut short: no signature line"},
      {"cut after the signature line", ls[0] + "\n" + ls[1] + "\n",
       "cut short: no trusted comment line"},
      {"cut after the trusted comment", ls[0] + "\n" + ls[1] + "\n" + ls[2] + "\n",
       "cut short: no global signature line"},
      {"cut inside the global signature", joined(ls).substr(0, joined(ls).size() - 20),
       "global signature line"},
      {"cut inside the signature line", ls[0] + "\n" + ls[1].substr(0, 50), "signature line"},
      {"no untrusted comment", ls[1] + "\n" + ls[2] + "\n" + ls[3] + "\n", "untrusted comment"},
      {"second line not a trusted comment", with_line(2, "comment: x"), "trusted comment"},
      {"signature line not Base64", with_line(1, std::string(100, '*')), "not Base64"},
      {"text after the global signature", joined(ls) + "more\n", "after the global signature"},
      {"empty", "", "untrusted comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check(c.text, *payload_);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

TEST(Base64, DecodesStandardBase64Only) {
  EXPECT_EQ(decode_base64("aGVsbG8=").value(), "hello");
  EXPECT_EQ(decode_base64("").value(), "");
  EXPECT_EQ(decode_base64("AP8A").value(), std::string("\0\xff\0", 3));
  // Padding is required and only the standard alphabet without whitespace is accepted: missing =,
  // text after padding, a space, a newline, - and _, padding alone and a lone character all fail.
  for (const char* bad :
       {"aGVsbG8", "aGVsbG8=x", "aGV sbG8=", "aGVs\nbG8=", "aGVsbG8-", "_w==", "====", "a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_base64(bad).ok());
  }
}

}  // namespace
}  // namespace tavro::support
