#include "shell/backends/gtk/asset_stream.hpp"

namespace tavro::shell::gtk {

GInputStream* new_asset_stream(std::shared_ptr<const std::string> body) {
  auto* keep = new std::shared_ptr<const std::string>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      (*keep)->data(), (*keep)->size(),
      [](gpointer data) { delete static_cast<std::shared_ptr<const std::string>*>(data); }, keep);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

}  // namespace tavro::shell::gtk
