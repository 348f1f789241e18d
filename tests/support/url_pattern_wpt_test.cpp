/*
 * Runs the published URL pattern test data against UrlPattern. The JSON file is loaded with lone
 * surrogate escapes rewritten so it parses. Each entry is compiled, and its component pattern
 * strings are compared with those expected; default_expected derives them when the data gives
 * none. When inputs are given, exec() and test() are checked against the expected match. Entries
 * whose call shapes this API cannot make are counted and skipped, and a short table of patterns
 * must fail to compile with a named reason. check_case returns a text of differences, and the test
 * passes only when every counted case passes or is refused as listed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "support/url_pattern.hpp"

namespace tavro::support {
namespace {

using nlohmann::json;

// The data holds lone UTF-16 surrogates, which a string in a URL pattern API receives as U+FFFD.
std::string replace_lone_surrogates(const std::string& text) {
  auto surrogate_at = [&](std::size_t i, char lo, char hi) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    char a = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 2])));
    char b = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 3])));
    return a == 'D' && b >= lo && b <= hi;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (surrogate_at(i, '8', 'B')) {
      if (surrogate_at(i + 6, 'C', 'F')) {
        out += text.substr(i, 12);
        i += 11;
      } else {
        out += "\\uFFFD";
        // Skips the rest of the six-character escape; the loop's ++i consumes its last character.
        i += 5;
      }
      continue;
    }
    // A low surrogate reached here had no high surrogate just before it, so it is lone as well.
    if (surrogate_at(i, 'C', 'F')) {
      out += "\\uFFFD";
      i += 5;
      continue;
    }
    out += text[i];
  }
  return out;
}

json load() {
  std::ifstream in(std::string(TAVRO_TESTDATA_DIR) + "/wpt/urlpatterntestdata.json");
  // A missing file yields a null value, which the test's array assertion then reports as missing.
  if (!in) return json();
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Surrogates are rewritten before parsing because the JSON parser rejects lone surrogate
  // escapes.
  return json::parse(replace_lone_surrogates(buffer.str()));
}

const char* const kComponents[] = {"protocol", "username", "password", "hostname",
                                   "port",     "pathname", "search",   "hash"};

// Copies only the keys present in the object, so absent components stay empty optionals rather
// than empty strings. Keys such as ignoreCase are not read here.
UrlPatternInit to_init(const json& j) {
  UrlPatternInit init;
  auto set = [&](const char* key, std::optional<std::string>& field) {
    if (j.contains(key)) field = j[key].get<std::string>();
  };
  set("protocol", init.protocol);
  set("username", init.username);
  set("password", init.password);
  set("hostname", init.hostname);
  set("port", init.port);
  set("pathname", init.pathname);
  set("search", init.search);
  set("hash", init.hash);
  set("baseURL", init.base_url);
  return init;
}

// Any name not matched earlier falls through to hash, so callers pass only names from kComponents.
const std::string& component_string(const UrlPattern& p, std::string_view name) {
  if (name == "protocol") return p.protocol();
  if (name == "username") return p.username();
  if (name == "password") return p.password();
  if (name == "hostname") return p.hostname();
  if (name == "port") return p.port();
  if (name == "pathname") return p.pathname();
  if (name == "search") return p.search();
  return p.hash();
}

// Mirrors component_string for exec results, with the same fall-through to hash.
const UrlPatternComponentResult& component_result(const UrlPatternResult& r,
                                                  std::string_view name) {
  if (name == "protocol") return r.protocol;
  if (name == "username") return r.username;
  if (name == "password") return r.password;
  if (name == "hostname") return r.hostname;
  if (name == "port") return r.port;
  if (name == "pathname") return r.pathname;
  if (name == "search") return r.search;
  return r.hash;
}

// Pattern constructions that this API has no call for (they are TypeErrors of the JavaScript
// binding's overloads, not of the standard's algorithms).
bool construction_not_expressible(const json& args) {
  if (args.size() == 2 && args[0].is_object() && args[1].is_string()) return true;
  if (args.size() == 3 && args[1].is_object()) return true;
  return false;
}

// Reads ignoreCase from any object argument, then picks the overload. No arguments compile an
// empty init, and an object first argument compiles as an init. Otherwise the first string
// compiles with an optional base taken from a string second argument.
Result<UrlPattern> construct(const json& args) {
  UrlPatternOptions options;
  for (const auto& a : args) {
    if (a.is_object() && a.contains("ignoreCase")) options.ignore_case = a["ignoreCase"];
  }
  if (args.empty()) return UrlPattern::compile(UrlPatternInit{}, options);
  if (args[0].is_object()) return UrlPattern::compile(to_init(args[0]), options);
  std::optional<std::string> base;
  // A second argument that is an options object leaves the base unset.
  if (args.size() > 1 && args[1].is_string()) base = args[1].get<std::string>();
  std::optional<std::string_view> base_view;
  // The view points into base, which lives until compile returns.
  if (base) base_view = *base;
  return UrlPattern::compile(args[0].get<std::string>(), base_view, options);
}

// The expected pattern string of a component when the data gives none (as the published
// harness derives it).
std::string default_expected(const json& entry, const std::string& component) {
  // The rules apply in order. A component listed as exactly empty gives "". A non-empty value in
  // the init gives itself. Any earlier component present in the init gives "*". A base URL gives
  // its own component. Otherwise the result is "*". For example, {"pathname":"/a"} expects hash
  // "*" because pathname precedes hash.
  const json& args = entry["pattern"];
  if (entry.contains("exactly_empty_components")) {
    for (const auto& c : entry["exactly_empty_components"]) {
      if (c == component) return "";
    }
  }
  if (!args.empty() && args[0].is_object() && args[0].contains(component) &&
      !args[0][component].get<std::string>().empty()) {
    return args[0][component];
  }
  // Lists which components, when present, make a later unset one a wildcard; username and password
  // depend on none.
  static const std::map<std::string, std::vector<std::string>> earlier = {
      {"protocol", {}},
      {"hostname", {"protocol"}},
      {"port", {"protocol", "hostname"}},
      {"username", {}},
      {"password", {}},
      {"pathname", {"protocol", "hostname", "port"}},
      {"search", {"protocol", "hostname", "port", "pathname"}},
      {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
  };
  if (!args.empty() && args[0].is_object()) {
    for (const auto& c : earlier.at(component)) {
      // Presence alone is enough, so {"protocol":""} still makes hostname "*".
      if (args[0].contains(c)) return "*";
    }
  }
  // The base comes from baseURL in an init, or else from a string second argument, as in
  // construct.
  std::optional<std::string> base;
  if (!args.empty() && args[0].is_object() && args[0].contains("baseURL")) {
    base = args[0]["baseURL"];
  } else if (args.size() > 1 && args[1].is_string()) {
    base = args[1];
  }
  if (base && component != "username" && component != "password") {
    auto url = parse_url(*base);
    // An unparsable base yields a marker string, so the mismatch shows up in the diff.
    if (!url) return "<bad base>";
    if (component == "protocol") return url->scheme;
    if (component == "hostname") return url->hostname();
    if (component == "port") return url->port_string();
    if (component == "pathname") return url->path;
    if (component == "search") return url->query.value_or("");
    if (component == "hash") return url->fragment.value_or("");
  }
  return "*";
}

// Builds exec arguments the way construct builds compile arguments: an object first input is an
// init, and a second input, when present, is read as a base string.
std::optional<UrlPatternResult> run_exec(const UrlPattern& p, const json& inputs) {
  if (inputs.empty()) return p.exec(UrlPatternInit{});
  if (inputs[0].is_object()) return p.exec(to_init(inputs[0]));
  std::optional<std::string> base;
  if (inputs.size() > 1) base = inputs[1].get<std::string>();
  std::optional<std::string_view> base_view;
  if (base) base_view = *base;
  return p.exec(inputs[0].get<std::string>(), base_view);
}

// Empty when the case passes, otherwise what differed.
std::string check_case(const json& entry) {
  auto pattern = construct(entry["pattern"]);
  // An expected_obj of "error" makes the case a construction test only: it passes exactly when
  // compile fails.
  if (entry.contains("expected_obj") && entry["expected_obj"] == "error") {
    return pattern ? "expected a construction error" : "";
  }
  if (!pattern) return "construction failed: " + pattern.error();
  std::string diff;
  // Every component's compiled pattern string is compared, with the expected value taken from
  // expected_obj or, when that is absent, from default_expected.
  for (const char* c : kComponents) {
    std::string expected;
    if (entry.contains("expected_obj") && entry["expected_obj"].contains(c)) {
      expected = entry["expected_obj"][c];
    } else {
      expected = default_expected(entry, c);
    }
    if (component_string(pattern.value(), c) != expected) {
      diff += std::string(c) + " '" + component_string(pattern.value(), c) + "' want '" + expected +
              "'; ";
    }
  }
  // Missing inputs run exec with an empty init. A non-object expected_match (null or absent) means
  // no match is wanted.
  const json inputs = entry.value("inputs", json::array());
  const json expected = entry.value("expected_match", json());
  auto result = run_exec(pattern.value(), inputs);
  if (!expected.is_object()) {
    if (result) diff += "unexpected match; ";
    return diff;
  }
  if (!result) return diff + "no match";
  // test() must agree with exec(). Object or empty inputs rerun exec on a fresh init. Two string
  // inputs reuse the exec result, already known to match. A lone string goes through test().
  const bool test_result =
      inputs.empty() || inputs[0].is_object()
          ? pattern->exec(to_init(inputs.empty() ? json::object() : inputs[0])).has_value()
      : inputs.size() > 1 ? result.has_value()
                          : pattern->test(inputs[0].get<std::string>());
  if (!test_result) diff += "test() disagrees with exec(); ";
  for (const char* c : kComponents) {
    json want;
    if (expected.contains(c)) {
      want = expected[c];
    } else {
      // An omitted component defaults to an empty input with group "0" equal to "". A component
      // listed as exactly empty expects no groups at all.
      want = {{"input", ""}, {"groups", json::object()}};
      bool empty = false;
      if (entry.contains("exactly_empty_components")) {
        for (const auto& e : entry["exactly_empty_components"]) empty = empty || e == c;
      }
      if (!empty) want["groups"]["0"] = "";
    }
    const auto& got = component_result(*result, c);
    if (got.input != want["input"].get<std::string>()) {
      diff += std::string(c) + " input '" + got.input + "'; ";
    }
    // Unmatched optional groups become JSON null so they compare against null in the data.
    json got_groups = json::object();
    for (const auto& [name, value] : got.groups) {
      got_groups[name] = value ? json(*value) : json();
    }
    if (got_groups != want["groups"]) {
      diff +=
          std::string(c) + " groups " + got_groups.dump() + " want " + want["groups"].dump() + "; ";
    }
  }
  return diff;
}

// Patterns (as JSON) whose custom groups need a construct of the Unicode-sets mode that the
// linear-time engine does not run; they are refused when compiled, and the error names the
// construct (the value here), where the published data expects a pattern.
const std::map<std::string, std::string>& refused_patterns() {
  // Keys must equal entry["pattern"].dump() byte for byte, because the test looks entries up by
  // that text.
  static const std::map<std::string, std::string> cases = {
      // class subtraction, written with a nested class
      {R"x([{"pathname":"/([[a-z]--a])"}])x", "nested character classes"},
      // class intersection
      {R"x([{"pathname":"/([\\d&&[0-1]])"}])x", "class set operations"},
  };
  return cases;
}

TEST(UrlPatternWpt, PublishedCases) {
  json data = load();
  ASSERT_TRUE(data.is_array()) << "urlpatterntestdata.json missing";
  // total counts only cases this API can express; refused_seen records which table entries were
  // hit.
  int total = 0, passed = 0, refused = 0, not_expressible = 0;
  std::set<std::string> refused_seen;
  for (const auto& entry : data) {
    // Exec inputs of an init object plus a second argument are skipped too, since run_exec would
    // pass the init alone.
    if (construction_not_expressible(entry["pattern"]) ||
        (entry.contains("inputs") && entry["inputs"].size() == 2 &&
         entry["inputs"][0].is_object())) {
      ++not_expressible;
      continue;
    }
    ++total;
    // Identifies the case in failure messages by its pattern and inputs JSON.
    std::string key = entry["pattern"].dump() + " " + entry.value("inputs", json::array()).dump();
    if (auto r = refused_patterns().find(entry["pattern"].dump()); r != refused_patterns().end()) {
      auto pattern = construct(entry["pattern"]);
      if (pattern) {
        ADD_FAILURE() << key << ": compiled, expected a refusal naming " << r->second;
      } else {
        // The compile error must name the construct given in the table.
        EXPECT_NE(pattern.error().find(r->second), std::string::npos)
            << key << ": " << pattern.error();
        ++refused;
        refused_seen.insert(r->first);
      }
      continue;
    }
    std::string diff = check_case(entry);
    if (diff.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << key << ": " << diff;
    }
  }
  std::cout << "urlpatterntestdata.json: " << passed << " of " << total << " cases pass, "
            << refused << " refused by design (" << not_expressible
            << " use call shapes this API does not have)\n";
  // Every counted case must either pass or be refused as listed, and every listed refusal must
  // occur, so an entry that no longer matches any case fails the test.
  EXPECT_EQ(passed + refused, total);
  EXPECT_EQ(refused_seen.size(), refused_patterns().size());
}

}  // namespace
}  // namespace tavro::support
