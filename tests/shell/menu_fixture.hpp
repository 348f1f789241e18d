/*
 * start grants every menu and tray command plus three single commands, optionally registers a
 * setup step, and starts the shell with fixed app details. It must run before page() is used. ok
 * and error make one call each and flag the wrong outcome without stopping the test, so a test
 * goes on with whatever value came back. make, listen and events are built on these calls and on
 * the driver's record of page deliveries.
 */
#pragma once

// A running shell whose page may call every command of the menu, tray, event and
// resources services, with helpers that answer a call's value or error.

#include <gtest/gtest.h>

#include <string>

#include "shell_fixture.hpp"

namespace tavro::shell::testing {

class MenuFixture : public ::testing::Test {
 protected:
  // setup defaults to null, and then no setup step is registered.
  void start(SetupStep setup = nullptr) {
    for (const char* c : {"append",
                          "create_default",
                          "get",
                          "insert",
                          "is_checked",
                          "is_enabled",
                          "items",
                          "new",
                          "popup",
                          "prepend",
                          "remove",
                          "remove_at",
                          "set_accelerator",
                          "set_as_app_menu",
                          "set_as_help_menu_for_nsapp",
                          "set_as_window_menu",
                          "set_as_windows_menu_for_nsapp",
                          "set_checked",
                          "set_enabled",
                          "set_icon",
                          "set_text",
                          "text"})
      grants.granted.insert(std::string("plugin:menu|") + c);
    for (const char* c : {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"})
      grants.granted.insert(std::string("plugin:tray|") + c);
    for (const char* c : {"plugin:event|listen", "plugin:resources|close", "plugin:image|new"})
      grants.granted.insert(c);
    // The step is handed to the builder before start is called.
    if (setup) shell.builder->setup(std::move(setup));
    ShellConfig config;
    // The menu tests expect texts such as "About Product" and "Product 2.3.4", which come from
    // this name and version.
    config.app = {"Product", "2.3.4", "org.example.product", ""};
    config.access = grants.access();
    shell.start(std::move(config));
  }
  headless::Driver& page() { return *shell.driver; }

  // The answer of a call that must succeed.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto reply = page().invoke(command, args);
    EXPECT_TRUE(reply.ok()) << command << " " << args.dump() << " -> " << reply.text;
    return reply.value();
  }
  // The error text of a call that must fail.
  std::string error(const std::string& command, const Json& args = Json::object()) {
    auto reply = page().invoke(command, args);
    EXPECT_TRUE(reply.answered() && !reply.ok())
        << command << " " << args.dump() << " -> " << reply.text;
    // A string error is answered as it is; any other error value falls back to the raw reply text.
    return reply.value().is_string() ? reply.value().get<std::string>() : reply.text;
  }
  // The rid of a new menu resource.
  std::uint64_t make(const std::string& kind, const Json& options = Json::object()) {
    Json answer = ok("plugin:menu|new", {{"kind", kind}, {"options", options}});
    // new answers [rid, id]. If the answer is not a non-empty array, 0 is answered instead.
    return answer.is_array() && !answer.empty() ? answer[0].get<std::uint64_t>() : 0;
  }
  void listen(const std::string& event, std::uint64_t handler) {
    // The page is registered for the event under the given handler number; the menu tests all use
    // 1.
    ok("plugin:event|listen", {{"event", event}, {"handler", handler}});
  }
  // The events the page has received, as { event, payload } objects.
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& text : page().page_deliveries("main")) {
      // Parsing with no callback and exceptions off turns a delivery that is not JSON into a
      // discarded value, and the is_object check then skips it.
      Json value = Json::parse(text, nullptr, false);
      if (value.is_object() && value.contains("event"))
        out.push_back({{"event", value["event"]}, {"payload", value["payload"]}});
    }
    return out;
  }
  // The driver's menu entries carry this id, "menu:" followed by the rid, and click_menu_item
  // takes it back.
  static std::string item_id(std::uint64_t rid) { return "menu:" + std::to_string(rid); }

  FakeGrants grants;
  RunningShell shell;
};

}  // namespace tavro::shell::testing
