#include "main/shell.h"

#include "main/app_context.h"
#include "main/permissions.h"

namespace kelmo {

CommandReply App::invoke_command(std::string_view window_label, const std::string& name,
                                 json args) {
  if (is_plugin_command(name)) {
    if (!registrations_.clipboard || !is_command_allowed(context_.grants, window_label, name))
      return {false, nullptr, name + " not allowed"};
    if (name == CLIPBOARD_READ_TEXT) {
      std::optional<std::string> text = read_clipboard_text();
      if (!text) return {false, nullptr, "clipboard unavailable"};
      return {true, *text, {}};
    }
    // clipboard.write_text
    if (!args.is_object() || !args.contains("text") || !args["text"].is_string())
      return {false, nullptr, "clipboard.write_text needs a text"};
    if (!write_clipboard_text(args["text"].get<std::string>()))
      return {false, nullptr, "clipboard unavailable"};
    return {true, nullptr, {}};
  }
  CommandCall call{name, std::move(args), *this, std::nullopt};
  if (!registrations_.command_handler || !registrations_.command_handler(call))
    return {false, nullptr, "command " + name + " not found"};
  return {true, call.reply.value_or(nullptr), {}};
}

AppBuilder& AppBuilder::plugin_single_instance(SecondInstanceCallback callback) {
  registrations_.on_second_instance = std::move(callback);
  return *this;
}

AppBuilder& AppBuilder::plugin_clipboard() {
  registrations_.clipboard = true;
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  registrations_.command_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupCallback callback) {
  registrations_.setup = std::move(callback);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventCallback callback) {
  registrations_.on_window_event = std::move(callback);
  return *this;
}

}  // namespace kelmo
