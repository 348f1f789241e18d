// Writes the program's bridge scripts, as its GTK backend installs them, into a
// header for the floor: the floor's "project scripts" mode runs them on its own
// native side, so that what the scripts cost in the engine shows apart from
// what the program's native side costs.
// Usage: tavro_bridge_js <header>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "shell/backends/gtk/gtk_bridge.hpp"
#include "shell/bridge_script.hpp"
#include "shell/services.hpp"

namespace {

constexpr std::string_view kEnd = ")TAVROJS\"";

bool write_text(std::ofstream& out, const char* name, const std::string& text) {
  if (text.find(kEnd) != std::string::npos) return false;
  out << "inline constexpr char " << name << "[] = R\"TAVROJS(" << text << kEnd << ";\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <header>\n", argv[0]);
    return 2;
  }
  using namespace tavro::shell;
  // The program's global and its one page service; a key of the real length,
  // which the floor does not check.
  BridgeScripts scripts =
      build_bridge_scripts("__TAVRO__", std::string(64, '0'), {link_opener_page_script()});
  std::ofstream out(argv[1]);
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  out << "// Made by tavro_bridge_js: the program's bridge scripts.\n#pragma once\n"
      << "namespace floor_project_js {\n"
      << "inline constexpr char kHandler[] = \"" << gtk::kBridgeHandlerName << "\";\n"
      << "inline constexpr char kWorld[] = \"" << gtk::kBridgeWorldName << "\";\n";
  if (!write_text(out, "kPage", scripts.page) ||
      !write_text(out, "kIsolated", gtk::isolated_world_script(scripts.isolated))) {
    std::fprintf(stderr, "a bridge script holds the header's delimiter\n");
    return 1;
  }
  out << "}  // namespace floor_project_js\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
