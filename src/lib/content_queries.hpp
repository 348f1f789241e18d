#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tavro::app {

// The fixed GROQ texts of the content commands.
extern const std::string_view kSanityCardsQuery;
extern const std::string_view kBoosterCatalogsQuery;
extern const std::string_view kPlanetsQuery;
extern const std::string_view kAllBasesQuery;
extern const std::string_view kAllMekronQuery;
extern const std::string_view kAllNaturesQuery;
extern const std::string_view kAllArmorsQuery;
extern const std::string_view kAllAssistantsQuery;
extern const std::string_view kAllAbilitiesQuery;
extern const std::string_view kAllToolsQuery;
extern const std::string_view kActiveSeasonQuery;

// The query for the cards of one booster-pack catalog. The pack id enters as a GROQ string
// literal, so whatever it holds it is compared as one string.
std::string catalog_cards_query(std::string_view pack_id);

// POSTs {"query": text} to the content service's query endpoint; the response body unchanged.
asio::awaitable<support::Result<std::string>> query_content_service(std::string query);

asio::awaitable<support::Result<std::string>> fetch_sanity_cards();
asio::awaitable<support::Result<std::string>> fetch_booster_catalogs();
asio::awaitable<support::Result<std::string>> fetch_catalog_cards(std::string pack_id);
asio::awaitable<support::Result<std::string>> fetch_planets();
asio::awaitable<support::Result<std::string>> fetch_all_bases();
asio::awaitable<support::Result<std::string>> fetch_all_mekron();
asio::awaitable<support::Result<std::string>> fetch_all_natures();
asio::awaitable<support::Result<std::string>> fetch_all_armors();
asio::awaitable<support::Result<std::string>> fetch_all_assistants();
asio::awaitable<support::Result<std::string>> fetch_all_abilities();
asio::awaitable<support::Result<std::string>> fetch_all_tools();
asio::awaitable<support::Result<std::string>> fetch_active_season();
// The client's own query text, passed on unchanged.
asio::awaitable<support::Result<std::string>> fetch_craft_pool(std::string query);

}  // namespace tavro::app
