// Packs a front-end folder into the embedded asset index:
//   tavro_pack_assets <folder> <output-folder> <name> [--embedded]
// writes <name>.bin (the Brotli streams), <name>.S (links the blob), <name>.cpp and
// <name>.hpp (the tables). Any error stops the build with a message naming the file.

#include <cstdio>
#include <string>
#include <string_view>

#include "pack_core.hpp"

namespace pack = tavro::manifest::pack;

int main(int argc, char** argv) {
  bool embedded = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--embedded") {
      embedded = true;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: tavro_pack_assets <folder> <output-folder> <name> [--embedded]\n");
    return 2;
  }
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "tavro_pack_assets: error: %s\n", message.c_str());
    return 1;
  };
  auto files = pack::collect_files(args[0]);
  if (!files) return fail(files.error());
  auto packed = pack::pack_files(*files);
  if (!packed) return fail(packed.error());
  auto outputs = pack::generate(*packed, args[2], embedded);
  if (!outputs) return fail(outputs.error());
  if (auto r = pack::write_outputs(args[1], args[2], *outputs); !r) return fail(r.error());
  return 0;
}
