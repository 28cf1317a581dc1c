// Native dialogs: the folder (or file) picker and the message box. Both are
// shown without a nested main loop; the answer comes from the response.
#include <nlohmann/json.hpp>

#include "desktop/src/lib/framework/internal.hpp"

namespace korvane::shell::framework {
namespace {

std::string text_or(const Json& object, const char* name, std::string fallback) {
  return object.is_object() && object.contains(name) && object[name].is_string() ? object[name].get<std::string>()
                                                                                  : fallback;
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  if (response != GTK_RESPONSE_ACCEPT) {
    answer->resolve(nullptr);
  } else if (gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog))) {
    Json paths = Json::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item; item = item->next) {
      paths.push_back(static_cast<const char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(files);
    answer->resolve(paths);
  } else {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    answer->resolve(path ? Json(path) : Json(nullptr));
    g_free(path);
  }
  g_object_unref(dialog);
}

void open_chooser(App& app, const Json& args, const Answer& answer) {
  const Json options = args.contains("options") ? args["options"] : Json::object();
  const bool directory = options.value("directory", false);
  const bool multiple = options.value("multiple", false);
  const std::string title = text_or(options, "title", directory ? "Choose a folder" : "Choose a file");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(app.impl().window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  if (const auto start = text_or(options, "defaultPath", ""); !start.empty()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), new Answer(answer));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  answer->resolve(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message(App& app, const Json& args, const Answer& answer) {
  const std::string kind = text_or(args, "kind", "info");
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  const std::string message = text_or(args, "message", "");
  const std::string title = text_or(args, "title", app.context().product_name);
  // As GTK's own message boxes read: the title as the bold primary line, the
  // message beneath it as secondary text; the window title says the same for
  // a window manager that shows one.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(app.impl().window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                             "%s", title.c_str());
  if (!message.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  const bool asks = args.contains("cancelLabel") && args["cancelLabel"].is_string();
  if (asks) gtk_dialog_add_button(GTK_DIALOG(dialog), text_or(args, "cancelLabel", "Cancel").c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text_or(args, "okLabel", "OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), asks ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new Answer(answer));
  gtk_widget_show_all(dialog);
}

}  // namespace

Plugin dialog_plugin() {
  return {"dialog", {"open", "message"}, [](App& app, std::string_view command, const Json& args, const Answer& answer) {
            if (command == "open") {
              open_chooser(app, args, answer);
            } else {
              show_message(app, args, answer);
            }
          }, nullptr};
}

}  // namespace korvane::shell::framework
