/*
 * Shows a GTK file chooser without blocking and delivers the choice through a callback. show
 * builds the chooser, stores it with the callback in a heap record and returns at once; the
 * response signal later brings that record to on_response, which reads the path, releases
 * everything and calls back. The backup name is plain string work and shares nothing with the
 * dialogs.
 */
#include "dialogs.hpp"

#include <gtk/gtk.h>

namespace kyv_desktop::dialogs {
namespace {

using kyv_app::shell::Dialog;

// Lives from show to the response. It holds the one reference to the chooser, which GTK does not
// keep alive by itself as it does a toplevel window.
struct Pending {
  GtkFileChooserNative* chooser;
  std::function<void(Chosen)> done;
};

void on_response(GtkNativeDialog* native_dialog, gint response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  Chosen chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native_dialog));
    if (file) {
      if (char* path = g_file_get_path(file)) {  // none for a file that is not local
        chosen = std::filesystem::path(path);
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  // The callback is moved out and runs last, after the record and the chooser reference are gone,
  // so it may show another dialog.
  auto done = std::move(p->done);
  g_object_unref(p->chooser);
  delete p;
  done(std::move(chosen));
}

class NativeDialogs final : public DialogService {
 public:
  void show(const Dialog& d, std::function<void(Chosen)> done) override {
    const GtkFileChooserAction action = d.kind == Dialog::Kind::ChooseFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                        : d.kind == Dialog::Kind::SaveFile   ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(d.title.c_str(), nullptr, action, nullptr, nullptr);
    auto* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_local_only(fc, TRUE);
    if (d.kind == Dialog::Kind::SaveFile) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    for (const auto& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions come without their dot: "kyv" gives the pattern "*.kyv".
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(fc, filter);  // takes the reference
    }
    if (d.file_name) gtk_file_chooser_set_current_name(fc, d.file_name->c_str());
    if (d.start_dir && !d.start_dir->empty()) gtk_file_chooser_set_current_folder(fc, d.start_dir->c_str());
    auto* p = new Pending{chooser, std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), p);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }
};

}  // namespace

std::shared_ptr<DialogService> native() { return std::make_shared<NativeDialogs>(); }

std::string backup_file_name(const std::optional<std::string>& email) {
  if (!email) return "kyv-account.kyvbackup";
  std::string name;
  for (char c : *email) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name.push_back(keep ? c : '-');
  }
  return "kyv-" + name + ".kyvbackup";
}

}  // namespace kyv_desktop::dialogs
