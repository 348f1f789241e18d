/*
 * Runs published URL test data files against parse_url. urltestdata.json cases parse an input
 * against an optional base and compare each URL attribute the case lists. toascii.json hosts are
 * wrapped in an https URL and the resulting hostname is compared. Each of these tests keeps known
 * failures keyed by input and reports any other difference. It also flags listed cases that now
 * pass and requires the failure count to equal the list's size. A third test compares
 * domain_to_ascii run whole and label by label over every pair of inputs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/url.hpp"

namespace tavro::support {
namespace {

nlohmann::json load(const std::string& name) {
  std::ifstream in(std::string(TAVRO_TESTDATA_DIR) + "/wpt/" + name);
  // A missing file gives null, which each caller's array assertion reports.
  if (!in) return nlohmann::json();
  return nlohmann::json::parse(in);
}

// Cases the parser is known not to pass, with the reason. Keyed by input (and base).
const std::map<std::string, std::string>& known_url_failures() {
  // Empty, so every differing case fails the test.
  static const std::map<std::string, std::string> cases = {};
  return cases;
}

// ICU 72 carries the UTS #46 tables of Unicode 15.0; these expect the later tables (15.1, 16.0).
const std::map<std::string, std::string>& known_toascii_failures() {
  static const std::string newer = "needs UTS #46 tables newer than ICU 72's (Unicode 15.0): ";
  // Each key is a toascii.json input that must still fail; the value is only the reason shown.
  static const std::map<std::string, std::string> cases = {
      {"look\u180Eout.net", newer + "U+180E became ignored"},
      {"look\u206Bout.net", newer + "U+206B became ignored"},
      {"\u04C0.com", newer + "U+04C0 maps to U+04CF"},
      {"\U0002F868.com", newer + "U+2F868 maps to U+36FC"},
      {"\u2183.com", newer + "U+2183 maps to U+2184"},
      {"\u1E9E.com", newer + "U+1E9E maps to U+00DF, not \"ss\""},
      {"\u1E9E.foo.com", newer + "U+1E9E maps to U+00DF, not \"ss\""},
  };
  return cases;
}

std::string describe(const Url& u) {
  return "href=" + u.href() + " host=" + u.hostname() + " port=" + u.port_string() +
         " path=" + u.path + " search=" + u.search() + " hash=" + u.hash();
}

// Empty when the case passes, otherwise what differed.
std::string check_url_case(const nlohmann::json& c) {
  std::string input = c["input"];
  std::optional<Url> base;
  if (c.contains("base") && c["base"].is_string()) {
    auto b = parse_url(c["base"].get<std::string>());
    // A base that fails to parse passes the case when failure is expected; otherwise the case
    // reports the base error.
    if (!b) return c.value("failure", false) ? "" : "base failed: " + b.error();
    base = b.value();
  }
  // base outlives the call, so the address passed stays valid.
  auto r = parse_url(input, base ? &*base : nullptr);
  if (c.value("failure", false)) return r ? "expected failure, got " + describe(r.value()) : "";
  if (!r) return "failed: " + r.error();
  const Url& u = r.value();
  std::string diff;
  // Only keys the case supplies are compared, so a case listing few attributes checks just those.
  auto expect = [&](const char* key, const std::string& actual) {
    if (c.contains(key) && c[key].get<std::string>() != actual) {
      diff +=
          std::string(key) + ": got '" + actual + "' want '" + c[key].get<std::string>() + "'; ";
    }
  };
  expect("href", u.href());
  expect("protocol", u.protocol());
  expect("username", u.username);
  expect("password", u.password);
  expect("host", u.host_and_port());
  expect("hostname", u.hostname());
  expect("port", u.port_string());
  expect("pathname", u.path);
  expect("search", u.search());
  expect("hash", u.hash());
  expect("origin", u.origin());
  return diff;
}

TEST(UrlWpt, UrlTestData) {
  auto data = load("urltestdata.json");
  ASSERT_TRUE(data.is_array()) << "urltestdata.json missing";
  int total = 0, passed = 0;
  for (const auto& c : data) {
    // Non-object entries are skipped and not counted.
    if (!c.is_object()) continue;
    ++total;
    std::string key = c["input"].get<std::string>();
    // The key is the input, plus " @ " and the base when one is given, which is how
    // known_url_failures must be keyed.
    if (c["base"].is_string()) key += " @ " + c["base"].get<std::string>();
    std::string diff = check_url_case(c);
    auto known = known_url_failures().find(key);
    if (diff.empty()) {
      ++passed;
      // A listed case that passes fails here, keeping the list exact.
      EXPECT_TRUE(known == known_url_failures().end()) << "now passes, drop from list: " << key;
    } else if (known == known_url_failures().end()) {
      ADD_FAILURE() << "case <" << key << ">: " << diff;
    }
  }
  std::cout << "urltestdata.json: " << passed << " of " << total << " cases pass\n";
  // With unlisted failures already reported, this holds only if every listed case still fails.
  EXPECT_EQ(total - passed, static_cast<int>(known_url_failures().size()));
}

TEST(UrlWpt, ToAsciiData) {
  auto data = load("toascii.json");
  ASSERT_TRUE(data.is_array()) << "toascii.json missing";
  int total = 0, passed = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    ++total;
    std::string input = c["input"];
    auto r = parse_url("https://" + input + "/x");
    std::string diff;
    // A null output means the host must be rejected.
    if (c["output"].is_null()) {
      if (r) diff = "expected failure, got host " + r->hostname();
    } else if (!r) {
      diff = "failed: " + r.error();
    } else {
      if (r->hostname() != c["output"].get<std::string>()) diff = "host " + r->hostname();
      if (r->path != "/x") diff += " path " + r->path;
    }
    auto known = known_toascii_failures().find(input);
    if (diff.empty()) {
      ++passed;
      EXPECT_TRUE(known == known_toascii_failures().end()) << "now passes, drop: " << input;
    } else if (known == known_toascii_failures().end()) {
      ADD_FAILURE() << "case <" << input << ">: " << diff;
    }
  }
  std::cout << "toascii.json: " << passed << " of " << total << " cases pass\n";
  EXPECT_EQ(total - passed, static_cast<int>(known_toascii_failures().size()));
}

// Domains handed to ICU a few labels at a time convert exactly as when handed over whole:
// every pair of the published inputs (and some labels that exercise the Bidi rule across
// labels), one label per call against all at once.
TEST(UrlWpt, ToAsciiByLabelRunsEqualsWholeDomain) {
  auto data = load("toascii.json");
  ASSERT_TRUE(data.is_array()) << "toascii.json missing";
  // These fixed labels are joined with every input of the data file, so pairs mix both sets.
  std::vector<std::string> labels = {"\xD7\x90",
                                     "1",
                                     "1a",
                                     "a1",
                                     "\xC3\xA9",
                                     "xn--4db",
                                     "a\xE3\x80\x82"
                                     "b",
                                     "",
                                     "\xD9\xA0",
                                     "a\xD7\x90"};
  for (const auto& c : data) {
    if (c.is_object()) labels.push_back(c["input"]);
  }
  int compared = 0, differing = 0;
  for (const auto& a : labels) {
    for (const auto& b : labels) {
      // Each pair gives three domains: a.b, a.b followed by one more label, and a and b joined by
      // another byte sequence with a trailing dot. With n labels that is 3·n² comparisons, or 300
      // for the ten fixed labels alone.
      for (const std::string& domain :
           {a + "." + b, a + "." + b + ".\xC3\xA9", a + "\xEF\xBC\x8E" + b + "."}) {
        auto whole = detail::domain_to_ascii(domain, 0);
        auto split = detail::domain_to_ascii(domain, 1);
        ++compared;
        // Both calls must agree on success and, when both succeed, on the output.
        if (whole.ok() != split.ok() || (whole.ok() && *whole != *split)) {
          ++differing;
          ADD_FAILURE() << "<" << domain << ">: whole " << (whole ? *whole : whole.error())
                        << ", by labels " << (split ? *split : split.error());
        }
      }
    }
  }
  // Reaching this bound needs the data file's inputs, since the fixed labels give only 300
  // domains.
  EXPECT_GT(compared, 20000);
  EXPECT_EQ(differing, 0);
  // Right-to-left labels make every other label subject to the Bidi rule, across runs.
  EXPECT_FALSE(detail::domain_to_ascii("1a.\xC3\xA9.\xD7\x90", 1).ok());
  EXPECT_TRUE(detail::domain_to_ascii("a1.\xC3\xA9.\xD7\x90", 1).ok());
  EXPECT_TRUE(detail::domain_to_ascii("1a.\xC3\xA9.b", 1).ok());
}

}  // namespace
}  // namespace tavro::support
