/*
 * Tests the content queries. The fixed query texts are pinned by length and line structure, and
 * catalog_cards_query must put a pack id into the query only as one JSON string literal. Each
 * fetch command runs against a TestServer that records its requests, and the ContentService
 * fixture parses a recorded body to get its single query field. The cases check method, path, host
 * and headers, compact JSON bodies, how status codes and read failures become results or error
 * texts, charset decoding, a server that has stopped, and that two calls at once use separate
 * connections.
 */
#include "lib/content_queries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "build_settings.hpp"
#include "run_awaitable.hpp"
#include "test_server.hpp"

namespace tavro::app {
namespace {

using support::Result;
using test::Reply;
using test::TestServer;
using ::testing::StartsWith;

using Command = std::function<asio::awaitable<Result<std::string>>()>;

TEST(ContentQueryTexts, HaveTheirExactLengths) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"Q1", kSanityCardsQuery, 437},   {"Q2", kBoosterCatalogsQuery, 186},
      {"Q3", kPlanetsQuery, 1024},      {"Q4", kAllBasesQuery, 81},
      {"Q5", kAllMekronQuery, 157},     {"Q6", kAllNaturesQuery, 98},
      {"Q7", kAllArmorsQuery, 89},      {"Q8", kAllAssistantsQuery, 85},
      {"Q9", kAllAbilitiesQuery, 110},  {"Q10", kAllToolsQuery, 50},
      {"Q11", kActiveSeasonQuery, 642},
  };
  // Any change to a text, even one space, alters its length and fails here.
  for (const Case& c : cases) EXPECT_EQ(c.text.size(), c.bytes) << c.name;
}

TEST(ContentQueryTexts, MultiLineTextsAreJoinedByLineFeedsOnly) {
  // 18 and 25 line feeds mean 19 and 26 lines.
  EXPECT_EQ(std::count(kPlanetsQuery.begin(), kPlanetsQuery.end(), '\n'), 18);
  EXPECT_EQ(std::count(kActiveSeasonQuery.begin(), kActiveSeasonQuery.end(), '\n'), 25);
  for (std::string_view q : {kPlanetsQuery, kActiveSeasonQuery}) {
    EXPECT_EQ(q.find('\r'), std::string_view::npos);
    // Neither text ends with a line feed.
    EXPECT_NE(q.back(), '\n');
  }
  EXPECT_TRUE(kPlanetsQuery.starts_with("*[_type == \"planet\"]{\n      _id,\n"));
  EXPECT_TRUE(kPlanetsQuery.ends_with("\n    } | order(planetIndex asc)"));
  EXPECT_TRUE(kActiveSeasonQuery.ends_with("campaignMaps[].asset->url\n    }"));
  // The double space before the comma is part of the pinned text.
  EXPECT_NE(kAllAbilitiesQuery.find("nature[]->  , natureCost"), std::string_view::npos);
}

TEST(CatalogCardsQuery, PackIdIsOneStringLiteral) {
  EXPECT_EQ(catalog_cards_query("starter"),
            "*[_type == \"boosterPackCatalog\" && packId == \"starter\"][0]"
            "{ cards[]->{ name, rarity, \"imageUrl\": picture.asset->url } }");
  // Quotes, backslashes and line feeds stay inside the literal.
  EXPECT_EQ(catalog_cards_query("a\"] || true || [\"\\\n"),
            "*[_type == \"boosterPackCatalog\" && packId == \"a\\\"] || true || [\\\"\\\\\\n\"][0]"
            "{ cards[]->{ name, rarity, \"imageUrl\": picture.asset->url } }");
  EXPECT_EQ(catalog_cards_query("\xC3\xA9t\xC3\xA9"),
            "*[_type == \"boosterPackCatalog\" && packId == \"\xC3\xA9t\xC3\xA9\"][0]"
            "{ cards[]->{ name, rarity, \"imageUrl\": picture.asset->url } }");
}

class ContentService : public ::testing::Test {
 protected:
  TestServer server;

  // The body must be a JSON object with exactly one member, query, whose text is returned.
  std::string query_sent(std::size_t index = 0) {
    auto body = nlohmann::json::parse(server.requests().at(index).body);
    EXPECT_EQ(body.size(), 1u);
    return body.at("query").get<std::string>();
  }
};

TEST_F(ContentService, EveryCommandPostsItsQueryToTheEndpoint) {
  struct Case {
    const char* name;
    Command command;
    std::string query;
  };
  const Case cases[] = {
      {"fetch_sanity_cards", fetch_sanity_cards, std::string(kSanityCardsQuery)},
      {"fetch_booster_catalogs", fetch_booster_catalogs, std::string(kBoosterCatalogsQuery)},
      {"fetch_catalog_cards", [] { return fetch_catalog_cards("p1"); }, catalog_cards_query("p1")},
      {"fetch_planets", fetch_planets, std::string(kPlanetsQuery)},
      {"fetch_all_bases", fetch_all_bases, std::string(kAllBasesQuery)},
      {"fetch_all_mekron", fetch_all_mekron, std::string(kAllMekronQuery)},
      {"fetch_all_natures", fetch_all_natures, std::string(kAllNaturesQuery)},
      {"fetch_all_armors", fetch_all_armors, std::string(kAllArmorsQuery)},
      {"fetch_all_assistants", fetch_all_assistants, std::string(kAllAssistantsQuery)},
      {"fetch_all_abilities", fetch_all_abilities, std::string(kAllAbilitiesQuery)},
      {"fetch_all_tools", fetch_all_tools, std::string(kAllToolsQuery)},
      {"fetch_active_season", fetch_active_season, std::string(kActiveSeasonQuery)},
      {"fetch_craft_pool", [] { return fetch_craft_pool("*[_type == \"craftPool\"]"); },
       "*[_type == \"craftPool\"]"},
  };
  // The same reply is used for every request in the loop.
  server.respond(Reply::text(200, "{\"result\":[]}", "application/json"));
  // Commands run one after another, so recorded request i belongs to case i.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto result = test::run_awaitable(c.command());
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(result.value(), "{\"result\":[]}") << c.name;
    auto req = server.requests().at(i);
    EXPECT_EQ(req.method, "POST") << c.name;
    EXPECT_EQ(req.target, "/v2024-01-01/data/query/production") << c.name;
    EXPECT_EQ(req.server_name, settings::kContentApiHost) << c.name;
    EXPECT_EQ(*req.header("Content-Type"), "application/json") << c.name;
    // Requests carry neither an Authorization nor a User-Agent header.
    EXPECT_EQ(req.header("Authorization"), nullptr) << c.name;
    EXPECT_EQ(req.header("User-Agent"), nullptr) << c.name;
    EXPECT_EQ(query_sent(i), c.query) << c.name;
  }
}

TEST_F(ContentService, RequestBodiesAreCompactJson) {
  ASSERT_TRUE(test::run_awaitable(fetch_all_tools()).ok());
  // Compact means no spaces after the colon or between members; the quotes in the query are
  // escaped.
  EXPECT_EQ(server.requests().at(0).body,
            "{\"query\":\"*[_type == \\\"tool\\\"]{ ..., picture{ ..., asset-> } }\"}");

  ASSERT_TRUE(test::run_awaitable(fetch_planets()).ok());
  const std::string planets = server.requests().at(1).body;
  EXPECT_THAT(planets, StartsWith("{\"query\":\"*[_type == \\\"planet\\\"]{\\n      _id,\\n"));
  EXPECT_EQ(planets.find('\n'), std::string::npos);
  // Each line feed and each quote gains one backslash; {"query":""} adds 12 bytes.
  auto quotes = std::count(kPlanetsQuery.begin(), kPlanetsQuery.end(), '"');
  // 1024 is the length of the planets text pinned above, and 18 is its count of line feeds.
  EXPECT_EQ(planets.size(), 1024u + 18 + std::size_t(quotes) + 12);

  ASSERT_TRUE(test::run_awaitable(fetch_active_season()).ok());
  EXPECT_EQ(server.requests().at(2).body.find('\n'), std::string::npos);

  ASSERT_TRUE(test::run_awaitable(fetch_craft_pool("")).ok());
  // An empty query still gives an object with one empty query member.
  EXPECT_EQ(server.requests().at(3).body, "{\"query\":\"\"}");

  // Non-ASCII travels as UTF-8, not as \u escapes.
  ASSERT_TRUE(test::run_awaitable(fetch_craft_pool("*[name == \"\xCE\xA9mega\"]")).ok());
  EXPECT_EQ(server.requests().at(4).body, "{\"query\":\"*[name == \\\"\xCE\xA9mega\\\"]\"}");
}

TEST_F(ContentService, PackIdCannotAlterTheQuery) {
  // The id tries to close the literal, add its own projection and comment out the rest.
  const std::string pack = "x\"] | order(_id)[0]{ ... } //\\\n";
  ASSERT_TRUE(test::run_awaitable(fetch_catalog_cards(pack)).ok());
  std::string sent = query_sent();
  EXPECT_EQ(sent, catalog_cards_query(pack));
  // The literal is the JSON encoding of the id, and nothing of the id is outside it.
  std::string literal = nlohmann::json(pack).dump();
  EXPECT_EQ(sent, "*[_type == \"boosterPackCatalog\" && packId == " + literal +
                      "][0]{ cards[]->{ name, rarity, \"imageUrl\": picture.asset->url } }");
}

TEST_F(ContentService, StatusHandling) {
  struct Case {
    int status;
    std::string body;
    Reply::Mode mode;
    bool ok;
    std::string expected;  // result text, or the error text (a prefix for read failures)
  };
  // Every 2xx status returns the body as it is, even when it is empty or not JSON. Any other
  // status, including 302, becomes an error naming the code and reason phrase, with "<unknown
  // status code>" for 499. A body cut short under 500 leaves an empty tail after the dash.
  const Case cases[] = {
      {200, "{\"result\":[1]}", Reply::Mode::Normal, true, "{\"result\":[1]}"},
      {200, "not json", Reply::Mode::Normal, true, "not json"},
      {201, "{\"error\":\"x\"}", Reply::Mode::Normal, true, "{\"error\":\"x\"}"},
      {204, "", Reply::Mode::Normal, true, ""},
      {404, "{}", Reply::Mode::Normal, false, "Sanity returned status: 404 Not Found - {}"},
      {429, "slow", Reply::Mode::Normal, false,
       "Sanity returned status: 429 Too Many Requests - slow"},
      {499, "b", Reply::Mode::Normal, false,
       "Sanity returned status: 499 <unknown status code> - b"},
      {500, "partial", Reply::Mode::TruncatedBody, false,
       "Sanity returned status: 500 Internal Server Error - "},
      {302, "moved", Reply::Mode::Normal, false, "Sanity returned status: 302 Found - moved"},
      {200, "partial", Reply::Mode::TruncatedBody, false, "Read body failed: "},
      {200, "chunk", Reply::Mode::InvalidChunk, false, "Read body failed: "},
  };
  for (const Case& c : cases) {
    Reply reply = Reply::text(c.status, c.body);
    reply.mode = c.mode;
    // A Location header is sent, yet the case still expects an error, so the redirect must not be
    // followed.
    if (c.status == 302) reply.headers.emplace_back("Location", "https://example.com/");
    server.respond(reply);
    auto result = test::run_awaitable(fetch_all_bases());
    ASSERT_EQ(result.ok(), c.ok) << c.status << " " << c.body;
    if (c.ok) {
      EXPECT_EQ(result.value(), c.expected);
    } else if (c.expected == "Read body failed: ") {
      EXPECT_THAT(result.error(), StartsWith(c.expected));
      EXPECT_GT(result.error().size(), c.expected.size());
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

TEST_F(ContentService, DecodesTheBodyByItsCharset) {
  server.respond(
      Reply::text(200, "{\"name\":\"Ren\xE9\"}", "application/json; charset=iso-8859-1"));
  auto result = test::run_awaitable(fetch_active_season());
  ASSERT_TRUE(result.ok()) << result.error();
  // The single ISO-8859-1 byte must arrive as its two-byte UTF-8 form.
  EXPECT_EQ(result.value(), "{\"name\":\"Ren\xC3\xA9\"}");
}

TEST_F(ContentService, NoAnswerIsARequestFailure) {
  // The server is stopped before the call, so the request gets no answer.
  server.stop();
  auto result = test::run_awaitable(fetch_sanity_cards());
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("Request failed: "));
}

TEST_F(ContentService, CallsAtOnceAreIndependentRequests) {
  asio::io_context io;
  std::vector<std::string> answers;
  // Both coroutines run on one io_context, so their requests are in flight at the same time.
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await fetch_all_natures();
          answers.push_back(r.ok() ? r.value() : r.error());
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(answers, (std::vector<std::string>{"", ""}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Each call must use its own connection.
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

}  // namespace
}  // namespace tavro::app
