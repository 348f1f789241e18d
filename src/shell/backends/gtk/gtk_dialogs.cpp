// The desktop services of the GTK backend: opening an address with the user's
// default handler (GIO, which goes through the desktop portal inside a sandbox),
// the native save chooser (portal-aware) and modal message dialogs. All of them are
// asynchronous: the main loop keeps running and answers other requests meanwhile.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "shell/backends/gtk/gtk_backend.hpp"

namespace tavro::shell::gtk {

namespace {

// Callbacks from C must not let an exception through.
template <class F>
void guarded(const char* what, F&& f) {
  // Runs f and reports any exception on stderr under the given label instead of letting it escape.
  // The C caller therefore always sees a normal return.
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] %s failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "[shell] %s failed\n", what);
  }
}

// Takes ownership of the error and frees it. A null error, or one without a message, gives
// "unknown error".
std::string error_text(GError* error) {
  std::string out =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return out;
}

// Button labels are mnemonic texts: a single "_" would underline the next letter.
std::string literal_label(const std::string& label) {
  // Doubles every underscore: "Save_As" becomes "Save__As", which GTK shows as "Save_As" with no
  // mnemonic.
  std::string out;
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

bool is_folder(const std::string& path) {
  // An empty path is never a folder and is not looked up at all.
  return !path.empty() && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}

// The user's Downloads folder as the export check knows it: XDG_DOWNLOAD_DIR, else
// ~/Downloads; empty when neither exists.
std::string downloads_folder() {
  // The configured download directory counts only if it exists as a folder. Otherwise "Downloads"
  // under the home directory is checked the same way.
  if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && is_folder(dir))
    return dir;
  gchar* fallback = g_build_filename(g_get_home_dir(), "Downloads", nullptr);
  std::string out = fallback;
  g_free(fallback);
  return is_folder(out) ? out : std::string();
}

// Splits the default path into a starting folder and a proposed name. "/home/u/report.pdf" gives
// folder "/home/u" and name "report.pdf". An existing folder gives only the folder. A relative
// "report.pdf" gives only the name, so the folder comes from Downloads.
void offer_default_path(GtkFileChooser* chooser, const std::string& path) {
  std::string folder;
  std::string name;
  if (!path.empty() && g_path_is_absolute(path.c_str())) {
    if (is_folder(path)) {
      folder = path;
    } else {
      gchar* dir = g_path_get_dirname(path.c_str());
      gchar* base = g_path_get_basename(path.c_str());
      folder = dir;
      name = base;
      g_free(dir);
      g_free(base);
    }
  } else if (!path.empty()) {
    gchar* base = g_path_get_basename(path.c_str());
    name = base;
    g_free(base);
  }
  // A folder that does not exist falls back to Downloads. If that is empty as well, the chooser
  // keeps its own starting folder.
  if (!is_folder(folder)) folder = downloads_folder();
  if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  // The basename of a path such as "." or "/" is itself, and neither is a usable file name, so no
  // name is proposed.
  if (!name.empty() && name != "." && name != G_DIR_SEPARATOR_S)
    gtk_file_chooser_set_current_name(chooser, name.c_str());
}

// Shared by the response and destroy handlers. finish runs the callback at most once, and clears
// it before calling, so a later or re-entrant finish finds nothing to do.
struct MessageState {
  MessageDialogDone done;
  void finish(MessageChoice choice) {
    if (!done) return;
    MessageDialogDone f = std::move(done);
    done = nullptr;
    guarded("message dialog answer", [&] { f(choice); });
  }
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<MessageState*>(data);
  // Only the two buttons map to Ok and Cancel. Any other response code, such as closing the
  // window, counts as Closed.
  const MessageChoice choice = response == GTK_RESPONSE_OK       ? MessageChoice::Ok
                               : response == GTK_RESPONSE_CANCEL ? MessageChoice::Cancel
                                                                 : MessageChoice::Closed;
  state->finish(choice);
  // Destroying the dialog emits "destroy", whose handler finds the callback already used. The
  // state is deleted by that connection's destroy notify, not here.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog that goes away without a response (its window was destroyed) counts as closed.
void on_message_destroy(GtkWidget*, gpointer data) {
  static_cast<MessageState*>(data)->finish(MessageChoice::Closed);
}

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the callback allocated in show_save_dialog, so it is deleted on every path. A
  // response other than accept leaves an empty optional, meaning cancelled.
  std::unique_ptr<SaveDialogDone> done(static_cast<SaveDialogDone*>(data));
  Result<std::optional<std::string>> chosen = std::optional<std::string>();
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name == nullptr) {
      chosen = support::make_error("the chosen file is not on a local file system");
    } else if (!g_utf8_validate(name, -1, nullptr)) {
      chosen = support::make_error("the chosen path is not valid UTF-8");
    } else {
      chosen = std::optional<std::string>(name);
    }
    g_free(name);
  }
  // Drops the only reference, the one from gtk_file_chooser_native_new. The answer was read before
  // this, and the callback gets only the copied result.
  g_object_unref(dialog);
  guarded("save dialog answer", [&] { (*done)(std::move(chosen)); });
}

}  // namespace

void GtkBackend::open_uri(std::string uri, OpenUriDone done) {
  GAppLaunchContext* context = nullptr;
  if (GdkDisplay* display = gdk_display_get_default())
    context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
  // The callback moves to the heap so it survives until the asynchronous answer. The completion
  // lambda takes it back and deletes it.
  auto* heap = new OpenUriDone(std::move(done));
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), context, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<OpenUriDone> finish(static_cast<OpenUriDone*>(data));
        GError* error = nullptr;
        Result<void> outcome;
        if (!g_app_info_launch_default_for_uri_finish(result, &error))
          outcome = support::make_error(error_text(error));
        guarded("open answer", [&] { (*finish)(std::move(outcome)); });
      },
      heap);
  if (context != nullptr) g_object_unref(context);
}

void GtkBackend::show_message_dialog(MessageDialogSpec spec, MessageDialogDone done) {
  // An unknown label gives a null parent. The dialog is then modal but not tied to any window's
  // lifetime.
  GtkWindow* parent = window_handle(spec.window_label);
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (spec.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
  if (spec.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
  const auto flags = static_cast<GtkDialogFlags>(
      GTK_DIALOG_MODAL | (parent != nullptr ? GTK_DIALOG_DESTROY_WITH_PARENT : 0));
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, flags, type, GTK_BUTTONS_NONE, "%s", spec.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  // Cancel is added before OK, so the OK button comes last in the button row.
  if (spec.cancel_label) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), literal_label(*spec.cancel_label).c_str(),
                          GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), literal_label(spec.ok_label).c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  // One state shared by both signal handlers. Only the destroy connection's notify deletes it, so
  // it outlives the response handler.
  auto* state = new MessageState{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), state);
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(on_message_destroy), state,
      [](gpointer data, GClosure*) { delete static_cast<MessageState*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
  // Enter answers the OK side, whatever GTK would focus first.
  if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK))
    gtk_widget_grab_focus(ok);
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkBackend::show_save_dialog(SaveDialogSpec spec, SaveDialogDone done) {
  GtkWindow* parent = window_handle(spec.window_label);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      spec.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  // GTK asks the user before an existing file is replaced.
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  // Local files only, so that on_save_response can normally get a file system path.
  gtk_file_chooser_set_local_only(files, TRUE);
  for (const FileFilter& filter : spec.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      // "*" stays the match-all pattern; any other extension such as "png" becomes "*.png".
      const std::string pattern = extension == "*" ? "*" : "*." + extension;
      gtk_file_filter_add_pattern(f, pattern.c_str());
    }
    gtk_file_chooser_add_filter(files, f);  // takes the floating reference
  }
  offer_default_path(files, spec.default_path);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The chooser keeps its reference until its answer; on_save_response drops it.
  g_signal_connect(chooser, "response", G_CALLBACK(on_save_response),
                   new SaveDialogDone(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace tavro::shell::gtk
