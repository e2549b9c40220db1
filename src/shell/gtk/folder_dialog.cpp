#include "shell/gtk/folder_dialog.hpp"

#include "shell/gtk/gobject_ptr.hpp"

namespace kv::shell::gtk {
namespace {

struct Pending {
  std::function<void(std::optional<std::filesystem::path>)> done;
};

std::optional<std::filesystem::path> chosen_folder(GtkFileChooser* chooser) {
  GObjectPtr<GFile> file(gtk_file_chooser_get_file(chooser));
  if (!file) return std::nullopt;
  // A folder without a local path (a remote location) cannot hold the game.
  GString path(g_file_get_path(file.get()));
  if (!path) return std::nullopt;
  return std::filesystem::path(path.get());
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer user_data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(user_data));
  std::optional<std::filesystem::path> folder;
  if (response == GTK_RESPONSE_ACCEPT) folder = chosen_folder(GTK_FILE_CHOOSER(dialog));
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);  // the reference taken by gtk_file_chooser_native_new
  pending->done(std::move(folder));
}

}  // namespace

void NativeFolderDialog::choose(const FolderRequest& request,
                                std::function<void(std::optional<std::filesystem::path>)> done) {
  // The title and both buttons are ours; the places, columns and path bar are the
  // toolkit's, translated by its own catalogue for the desktop's language.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, request.accept.c_str(),
      request.cancel.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // GTK's own chooser (used where no desktop portal answers) keeps its Select button
  // disabled until some folder is shown, so there is always one: where the game folder
  // lies, else the home folder.
  const std::string start = request.start.empty() ? g_get_home_dir() : request.start.string();
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
  auto* pending = new Pending{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace kv::shell::gtk
