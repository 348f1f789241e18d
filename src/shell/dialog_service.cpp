/*
 * Provides the "dialog" service and its two commands, "message" and "save". Each reads its
 * arguments through ServiceArgs into a dialog spec, rejects the request on the first bad argument
 * and then hands the spec to the backend. The request's Responder moves into a shared pointer, so
 * the backend's completion callback can answer whenever the dialog closes. Any other dialog
 * command is still claimed and rejected as not available, so it never falls through to "not
 * found".
 */
#include "shell/dialog_service.hpp"

#include <memory>
#include <string>
#include <utility>

#include "shell/app.hpp"
#include "shell/core.hpp"
#include "shell/service_args.hpp"

namespace tavro::shell {

namespace {

// Prefixes errors the backend reports when it cannot show a dialog.
constexpr std::string_view kUnavailablePrefix = "Dialogs are not available: ";

Result<MessageKind> read_kind(const ServiceArgs& args) {
  auto kind = args.optional_string("kind");
  if (!kind) return support::make_error(kind.error());
  // A missing or null kind means info; any other string gives an error that names the three
  // variants.
  if (!*kind || **kind == "info") return MessageKind::Info;
  if (**kind == "warning") return MessageKind::Warning;
  if (**kind == "error") return MessageKind::Error;
  return args.invalid("kind", "unknown variant " + to_json_text(Json(**kind)) +
                                  ", expected one of \"info\", \"warning\", \"error\"");
}

// Fills the labels of the OK-side and the cancel-side button.
Result<void> read_buttons(const ServiceArgs& args, MessageDialogSpec& spec) {
  constexpr std::string_view kExpected =
      "\"Ok\", \"OkCancel\", \"YesNo\" or {\"ok\": label, \"cancel\": label}";
  auto buttons = args.optional("buttons");
  if (!buttons) return support::make_error(buttons.error());
  const Json* value = *buttons;
  // The OK side always gets a label; for "Ok" or an absent value the cancel label is left as it
  // was.
  spec.ok_label = "OK";
  if (value == nullptr) return {};
  if (value->is_string()) {
    const auto& name = value->get_ref<const std::string&>();
    if (name == "Ok") return {};
    if (name == "OkCancel") {
      spec.cancel_label = "Cancel";
      return {};
    }
    if (name == "YesNo") {
      spec.ok_label = "Yes";
      spec.cancel_label = "No";
      return {};
    }
    return args.invalid("buttons", "unknown variant " + to_json_text(*value) + ", expected " +
                                       std::string(kExpected));
  }
  if (!value->is_object()) return args.wrong_type("buttons", *value, kExpected);
  // In the object form ok is required and cancel is optional, a null counts as absent, and a given
  // label must be a non-empty string, e.g. {"ok": "Send"} gives one Send button and no cancel
  // label.
  auto label = [&](const char* key, bool required) -> Result<std::optional<std::string>> {
    auto it = value->find(key);
    if (it == value->end() || it->is_null()) {
      if (!required) return std::optional<std::string>();
      return args.invalid("buttons", std::string("missing required key ") + key);
    }
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      return args.invalid("buttons",
                          std::string("the label `") + key + "` must be a text that is not empty");
    }
    return std::optional<std::string>(it->get<std::string>());
  };
  auto ok = label("ok", true);
  if (!ok) return support::make_error(ok.error());
  auto cancel = label("cancel", false);
  if (!cancel) return support::make_error(cancel.error());
  // Both labels are read before either is written, so a failure leaves the spec with the default
  // "OK".
  spec.ok_label = std::move(**ok);
  spec.cancel_label = std::move(*cancel);
  return {};
}

// Absent filters give an empty list. Otherwise each entry needs a string name and an array of
// non-empty string extensions, and the error names the first bad entry's index, e.g. "filter 1:
// ...".
Result<std::vector<FileFilter>> read_filters(const ServiceArgs& args) {
  auto filters = args.optional("filters");
  if (!filters) return support::make_error(filters.error());
  std::vector<FileFilter> out;
  if (*filters == nullptr) return out;
  const Json& list = **filters;
  if (!list.is_array()) {
    return args.wrong_type("filters", list, "a sequence of {\"name\", \"extensions\"}");
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& item = list[i];
    const std::string at = "filter " + std::to_string(i) + ": ";
    if (!item.is_object()) {
      return args.invalid(
          "filters", at + "expected {\"name\", \"extensions\"}, not " + describe_json_value(item));
    }
    FileFilter filter;
    auto name = item.find("name");
    if (name == item.end() || !name->is_string()) {
      return args.invalid("filters", at + "`name` must be a text");
    }
    filter.name = name->get<std::string>();
    auto extensions = item.find("extensions");
    if (extensions == item.end() || !extensions->is_array()) {
      return args.invalid("filters", at + "`extensions` must be a sequence of texts");
    }
    for (const Json& e : *extensions) {
      if (!e.is_string() || e.get_ref<const std::string&>().empty()) {
        return args.invalid("filters", at + "every extension must be a text that is not empty");
      }
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

class DialogService : public Service {
 public:
  std::string_view name() const override { return "dialog"; }

  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    if (command == "message") {
      message(app, command, request);
    } else if (command == "save") {
      save(app, command, request);
    } else {
      request.responder.reject("Command plugin:dialog|" + std::string(command) +
                               " is not available in this build");
    }
    // Always true: every dialog command is answered here.
    return true;
  }

 private:
  static void message(App& app, std::string_view command, InvokeRequest& request) {
    ServiceArgs args(request, command);
    MessageDialogSpec spec;
    spec.window_label = request.window_label;
    auto text = args.string("message");
    if (!text) return request.responder.reject(text.error());
    spec.message = std::move(*text);
    auto title = args.optional_string("title");
    if (!title) return request.responder.reject(title.error());
    // Without a title the app's name is used.
    spec.title = title->value_or(app.info().name);
    auto kind = read_kind(args);
    if (!kind) return request.responder.reject(kind.error());
    spec.kind = *kind;
    if (auto buttons = read_buttons(args, spec); !buttons)
      return request.responder.reject(buttons.error());

    // The Responder moves into a shared pointer so the callback, which the backend keeps, can
    // answer after this returns.
    auto responder = std::make_shared<Responder>(std::move(request.responder));
    std::string ok = spec.ok_label;
    // Closing without a button answers the cancel side, or the only button there is.
    std::string cancel = spec.cancel_label.value_or(spec.ok_label);
    detail::core_of(app)->backend->show_message_dialog(
        std::move(spec),
        [responder, ok = std::move(ok), cancel = std::move(cancel)](Result<MessageChoice> choice) {
          if (!choice) {
            responder->reject(std::string(kUnavailablePrefix) + choice.error());
          } else {
            // Ok resolves to the OK-side label and any other choice to the cancel side, e.g. "Yes"
            // or "No" for a YesNo dialog.
            responder->resolve(*choice == MessageChoice::Ok ? ok : cancel);
          }
        });
  }

  static void save(App& app, std::string_view command, InvokeRequest& request) {
    ServiceArgs args(request, command);
    SaveDialogSpec spec;
    spec.window_label = request.window_label;
    auto title = args.optional_string("title");
    if (!title) return request.responder.reject(title.error());
    // Without a title the dialog is titled "Save", and without a default path the spec gets an
    // empty text.
    spec.title = title->value_or("Save");
    auto path = args.optional_string("defaultPath");
    if (!path) return request.responder.reject(path.error());
    spec.default_path = path->value_or("");
    auto filters = read_filters(args);
    if (!filters) return request.responder.reject(filters.error());
    spec.filters = std::move(*filters);

    auto responder = std::make_shared<Responder>(std::move(request.responder));
    detail::core_of(app)->backend->show_save_dialog(
        std::move(spec), [responder](Result<std::optional<std::string>> chosen) {
          if (!chosen) {
            responder->reject(std::string(kUnavailablePrefix) + chosen.error());
          } else if (!*chosen) {
            responder->resolve(nullptr);
          } else {
            responder->resolve(**chosen);
          }
        });
  }
};

}  // namespace

std::unique_ptr<Service> make_dialog_service() { return std::make_unique<DialogService>(); }

}  // namespace tavro::shell
