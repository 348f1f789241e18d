/*
 * Checks http_reason_phrase. Each listed registered code must give its current phrase. Unassigned
 * or unused codes, including negatives, zero and anything from 600 up, must give an empty
 * optional.
 */
#include "support/http_status.hpp"

#include <gtest/gtest.h>

namespace tavro::support {
namespace {

TEST(HttpReasonPhrase, RegisteredCodes) {
  struct Case {
    int code;
    const char* phrase;
  };
  const Case cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {226, "IM Used"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {413, "Content Too Large"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Case& c : cases) {
    auto phrase = http_reason_phrase(c.code);
    ASSERT_TRUE(phrase.has_value()) << c.code;
    EXPECT_EQ(*phrase, c.phrase) << c.code;
  }
}

TEST(HttpReasonPhrase, UnassignedAndUnusedCodesHaveNone) {
  // 306 and 418 sit among the codes without a phrase, so the lookup must not return one for them.
  for (int code : {-1, 0, 99, 104, 199, 209, 299, 306, 309, 418, 420, 427, 430, 499, 509, 512, 599,
                   600, 999}) {
    EXPECT_FALSE(http_reason_phrase(code).has_value()) << code;
  }
}

}  // namespace
}  // namespace tavro::support
