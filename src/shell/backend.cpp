#include "shell/backend.hpp"

namespace tavro::shell {

namespace {
support::Error unsupported(const char* what) {
  return support::make_error(std::string(what) + " are not supported by this backend");
}
}  // namespace

void Backend::open_uri(std::string, OpenUriDone done) {
  post([done = std::move(done)] { done(unsupported("links")); });
}

void Backend::show_message_dialog(MessageDialogSpec, MessageDialogDone done) {
  post([done = std::move(done)] { done(unsupported("message dialogs")); });
}

void Backend::show_save_dialog(SaveDialogSpec, SaveDialogDone done) {
  post([done = std::move(done)] { done(unsupported("save dialogs")); });
}

}  // namespace tavro::shell
