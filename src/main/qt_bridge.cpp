#include "main/qt_bridge.h"

#include "main/app_context.h"
#include "server/json_parse.h"

namespace kelmo {

ShellBridge::ShellBridge(App& app, std::string window_label, QWebEnginePage* page, QObject* parent)
    : QObject(parent), app_(app), window_label_(std::move(window_label)), page_(page) {}

QString ShellBridge::invoke(const QString& name, const QString& args) {
  json answer;
  // Commands are for the window's own embedded page, never for a page it was led away to.
  if (page_->url().scheme() != QLatin1String(ASSET_SCHEME)) {
    answer = {{"ok", false}, {"error", "commands are not available to this page"}};
  } else {
    json parsed = parse_json(args.toStdString());
    if (parsed.is_discarded()) parsed = json::object();
    CommandReply reply = app_.invoke_command(window_label_, name.toStdString(), std::move(parsed));
    if (reply.ok)
      answer = {{"ok", true}, {"value", std::move(reply.value)}};
    else
      answer = {{"ok", false}, {"error", reply.error}};
  }
  return QString::fromStdString(answer.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace kelmo
