/*
 * Sends queries to the content service and returns its raw JSON response text. Every fetch_*
 * function either passes a fixed query constant through fixed, or builds or takes a query and
 * passes it to query_content_service, which wraps it as {"query": ...}, POSTs it and maps
 * transport failures, non-2xx statuses and unreadable bodies to error texts. The response is never
 * parsed here.
 */
#include "lib/content_queries.hpp"

#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "support/http.hpp"
#include "support/http_status.hpp"

namespace tavro::app {

using support::make_error;
using support::Result;

// Cards of the seven listed types, with nature and cost references expanded and the picture
// reduced to its URL as "imageUrl".
const std::string_view kSanityCardsQuery =
    "*[_type in [\"character\", \"base\", \"nature\", \"armor\", \"assistant\", \"ability\", "
    "\"tool\"]]{ _id, _type, name, rarity, category, value, valueMode, targetType, attribute, "
    "fieldAttribute, sourceZone, sourceOwner, returnZone, isTemporary, attack, defense, life, "
    "attackPlus, defensePlus, lifePlus, attackBonus, attackPlusBonus, nature[]->{ value }, "
    "natureCost[]->{ value, anyType }, evolvesTo->{ _id, name, level }, \"imageUrl\": "
    "picture.asset->url }";

// Catalogs ordered by sortOrder; "cardsPerPack" is the count of a catalog's card references, not
// the cards themselves.
const std::string_view kBoosterCatalogsQuery =
    "*[_type == \"boosterPackCatalog\"] | order(sortOrder asc){ packId, name, packType, costCT, "
    "enabled, sortOrder, \"cardsPerPack\": count(cards), \"imageUrl\": packImage.asset->url, "
    "shadowColor }";

// Planets in planetIndex order, with boss, boss player, reward pool and next planets expanded
// inline.
const std::string_view kPlanetsQuery =
    "*[_type == \"planet\"]{\n"
    "      _id,\n"
    "      name,\n"
    "      \"slug\": slug.current,\n"
    "      planetIndex,\n"
    "      mapIndex,\n"
    "      tier,\n"
    "      tierLabel,\n"
    "      position,\n"
    "      tavroPosition,\n"
    "      planetCentral,\n"
    "      \"centralMapImage\": centralMapImage.asset->url,\n"
    "      \"imageUnlocked\": imageUnlocked.asset->url,\n"
    "      \"imageLocked\": imageLocked.asset->url,\n"
    "      boss->{ _id, name, life, defense, attack, level, description, \"picture\": "
    "picture.asset->url },\n"
    "      bossPlayer->{ _id, name, agentId, activeDeckId, difficulty, description, \"avatar\": "
    "avatar.asset->url, \"dialogImage\": dialogImage.asset->url, robotRef->{ _id, name, life, "
    "defense, attack, level, description, \"picture\": picture.asset->url }, rewardPool->{ _id, "
    "name, techScrap, tavroCrystal, guaranteedCards, \"cards\": cards[]->{ _id, _type, name, "
    "\"picture\": picture.asset->url } } },\n"
    "      \"seasonIds\": seasons[]->_id,\n"
    "      \"nextPlanets\": nextPlanets[]->{ _id, planetIndex, name, \"slug\": slug.current, "
    "\"imageUnlocked\": imageUnlocked.asset->url }\n"
    "    } | order(planetIndex asc)";

const std::string_view kAllBasesQuery =
    "*[_type == \"base\"] | order(sequencia){ ..., picture{ ..., asset-> }, nature[]-> }";

// Only characters with status "published", ordered by level and then nature.
const std::string_view kAllMekronQuery =
    "*[_type == \"character\" && status == \"published\"] | order(level asc, nature){ ..., "
    "evolvesTo->{ _id, name, level }, picture{ ..., asset-> }, self, honeycomb }";

// Natures whose anyType is true are left out.
const std::string_view kAllNaturesQuery =
    "*[_type == \"nature\" && anyType != true] | order(name){ ..., picture{ ..., asset-> }, "
    "energyIcone }";

const std::string_view kAllArmorsQuery =
    "*[_type == \"armor\"] | order(type){ ..., picture{ ..., asset-> }, armorIcone, nature[]-> }";

const std::string_view kAllAssistantsQuery =
    "*[_type == \"assistant\"] | order(name){ ..., picture{ ..., asset-> }, assistantIcone }";

const std::string_view kAllAbilitiesQuery =
    "*[_type == \"ability\"] | order(name){ ..., picture{ ..., asset-> }, energyIcone, nature[]->  "
    ", natureCost[]-> }";

const std::string_view kAllToolsQuery = "*[_type == \"tool\"]{ ..., picture{ ..., asset-> } }";

// The "[0]" yields the first active season as one object, not an array.
const std::string_view kActiveSeasonQuery =
    "*[_type == \"season\" && active == true][0]{\n"
    "      _id,\n"
    "      name,\n"
    "      nameColor,\n"
    "      \"slug\": slug.current,\n"
    "      description,\n"
    "      quote,\n"
    "      accent,\n"
    "      \"bannerImage\": bannerImage.asset->url,\n"
    "      startDate,\n"
    "      endDate,\n"
    "      active,\n"
    "      messageIcon,\n"
    "      messagePart1,\n"
    "      messagePart1Color,\n"
    "      messagePart2,\n"
    "      messagePart2Color,\n"
    "      messagePart3,\n"
    "      messagePart3Color,\n"
    "      messagePart4,\n"
    "      messagePart4Color,\n"
    "      messagePart5,\n"
    "      messagePart5Color,\n"
    "      \"rewardPoolCards\": rewardPoolCards[]->{ _id, _type, name, \"picture\": "
    "picture.asset->url },\n"
    "      \"campaignMaps\": campaignMaps[].asset->url\n"
    "    }";

namespace {

// JSON text of a string, quotes included; non-ASCII stays as UTF-8.
std::string json_text(const nlohmann::json& value) {
  // Indentation -1 gives compact text and ensure_ascii false keeps non-ASCII as UTF-8; invalid
  // UTF-8 is replaced with U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The view is copied before the first suspension, since query_content_service owns its query; the
// constants passed here have static storage.
asio::awaitable<Result<std::string>> fixed(std::string_view query) {
  co_return co_await query_content_service(std::string(query));
}

}  // namespace

// The id is inserted as a JSON string, so an id such as a"b becomes "a\"b" and cannot end the
// literal early.
std::string catalog_cards_query(std::string_view pack_id) {
  return "*[_type == \"boosterPackCatalog\" && packId == " + json_text(std::string(pack_id)) +
         "][0]{ cards[]->{ name, rarity, \"imageUrl\": picture.asset->url } }";
}

asio::awaitable<Result<std::string>> query_content_service(std::string query) {
  nlohmann::json body = nlohmann::json::object();
  body["query"] = std::move(query);

  support::HttpRequest request;
  request.method = "POST";
  // Its host is one of the five hosts allowed in numbered scope 1.
  request.url =
      "https://" + std::string(settings::kContentApiHost) + "/v2024-01-01/data/query/production";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json_text(body);

  Result<support::HttpResponse> answer = co_await support::http_exchange(std::move(request));
  if (!answer) co_return make_error("Request failed: " + answer.error());
  support::HttpResponse& response = answer.value();
  // Any status outside 200 to 299 is an error, e.g. 404 gives "Sanity returned status: 404 "
  // followed by the reason phrase, or "<unknown status code>" when none is known, then " - " and
  // the body when it could be read.
  if (response.status < 200 || response.status > 299) {
    auto phrase = support::http_reason_phrase(response.status);
    std::string text = "Sanity returned status: " + std::to_string(response.status) + " " +
                       std::string(phrase ? *phrase : "<unknown status code>") + " - ";
    if (response.body.ok()) text += response.body.value();
    co_return make_error(std::move(text));
  }
  // Reached only for 2xx statuses; a body that failed to read is an error even on success.
  if (!response.body) co_return make_error("Read body failed: " + response.body.error());
  co_return std::move(response.body).value();
}

asio::awaitable<Result<std::string>> fetch_sanity_cards() { return fixed(kSanityCardsQuery); }
asio::awaitable<Result<std::string>> fetch_booster_catalogs() {
  return fixed(kBoosterCatalogsQuery);
}
// pack_id is taken by value and the query is built before the call, so nothing refers to the
// caller's string.
asio::awaitable<Result<std::string>> fetch_catalog_cards(std::string pack_id) {
  return query_content_service(catalog_cards_query(pack_id));
}
asio::awaitable<Result<std::string>> fetch_planets() { return fixed(kPlanetsQuery); }
asio::awaitable<Result<std::string>> fetch_all_bases() { return fixed(kAllBasesQuery); }
asio::awaitable<Result<std::string>> fetch_all_mekron() { return fixed(kAllMekronQuery); }
asio::awaitable<Result<std::string>> fetch_all_natures() { return fixed(kAllNaturesQuery); }
asio::awaitable<Result<std::string>> fetch_all_armors() { return fixed(kAllArmorsQuery); }
asio::awaitable<Result<std::string>> fetch_all_assistants() { return fixed(kAllAssistantsQuery); }
asio::awaitable<Result<std::string>> fetch_all_abilities() { return fixed(kAllAbilitiesQuery); }
asio::awaitable<Result<std::string>> fetch_all_tools() { return fixed(kAllToolsQuery); }
asio::awaitable<Result<std::string>> fetch_active_season() { return fixed(kActiveSeasonQuery); }
// The caller's query is sent unchanged; building and escaping it is up to the caller.
asio::awaitable<Result<std::string>> fetch_craft_pool(std::string query) {
  return query_content_service(std::move(query));
}

}  // namespace tavro::app
