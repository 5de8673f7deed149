// The tray icon on Qt: a QSystemTrayIcon (StatusNotifierItem over D-Bus, or XEmbed) and its
// menu. Lives on the main thread; the setters hand their change to it and wait.
#pragma once

#include <memory>
#include <mutex>

#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>

#include "main/shell.h"

namespace kelmo {

QImage to_qimage(const Image& image);

class QtTrayIcon final : public TrayIcon {
 public:
  QtTrayIcon(App& app, TrayIconBuilder builder);
  ~QtTrayIcon() override;

  std::string id() const override { return id_; }
  bool set_icon(const Image& image) override;
  bool set_tooltip(const std::string& text) override;
  std::string tooltip() const override;
  Menu menu() const override;

 private:
  void on_activated(QSystemTrayIcon::ActivationReason reason);

  App& app_;
  const std::string id_;
  const Menu menu_model_;
  const bool show_menu_on_left_click_;
  TrayMenuCallback on_menu_event_;
  TrayEventCallback on_tray_icon_event_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  mutable std::mutex mutex_;
  std::string tooltip_;
};

}  // namespace kelmo
