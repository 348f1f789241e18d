/*
 * Checks the two bridge scripts built from a global name, an invoke key and page scripts: only the
 * isolated half may contain the key, make_invoke_key gives long distinct keys, and both halves are
 * run together in Node.js through a harness script.
 */
#include "shell/bridge_script.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/services.hpp"

namespace tavro::shell {
namespace {

TEST(BridgeScript, OnlyTheIsolatedHalfCarriesTheKey) {
  BridgeScripts scripts = build_bridge_scripts("__X__", "k123", {"function (api) {}"});
  EXPECT_EQ(invoke_key_of(scripts.isolated), "k123");
  EXPECT_EQ(scripts.page.find("k123"), std::string::npos);
  // invoke_key_of returns an empty string when the text holds no key.
  EXPECT_EQ(invoke_key_of(scripts.page), "");
  EXPECT_NE(scripts.page.find("\"__X__\""), std::string::npos);
  EXPECT_EQ(invoke_key_of("no key here"), "");
}

TEST(BridgeScript, KeysAreFreshAndLong) {
  std::string a = make_invoke_key(), b = make_invoke_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
}

// Runs both halves in Node.js against a fake page: invoke, listen, the link rule,
// and that the page's own hooks never see the key.
TEST(BridgeScript, BehavesInAPage) {
  // Skipped rather than failed when no node binary is on the PATH.
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
  const std::string key = make_invoke_key();
  BridgeScripts scripts = build_bridge_scripts("__TEST_BRIDGE__", key, {link_opener_page_script()});
  // The seed and key prefix give each run its own directory, removed after node exits.
  auto dir = std::filesystem::temp_directory_path() /
             ("bridge-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
              key.substr(0, 8));
  std::filesystem::create_directories(dir);
  auto page = dir / "page.js";
  auto isolated = dir / "isolated.js";
  // Each temporary stream is flushed and closed at the end of its statement, before node reads the
  // file.
  std::ofstream(page) << scripts.page;
  std::ofstream(isolated) << scripts.isolated;
  // stderr is merged into the captured output so it shows on failure; the harness reports success
  // with "ALL OK".
  std::string command = "node " TAVRO_SOURCE_DIR "/tests/shell/bridge_harness.js " +
                        isolated.string() + " " + page.string() + " " + key + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  int status = pclose(pipe);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("ALL OK"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavro::shell
