#include "main/qt_tray.h"

#include <QBuffer>
#include <QCursor>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>

#include <cstring>

namespace kelmo {

std::optional<Image> decode_png(std::span<const std::uint8_t> bytes, std::string& error) {
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "png");
  QImage decoded;
  if (!reader.read(&decoded)) {
    error = reader.errorString().toStdString();
    return std::nullopt;
  }
  QImage rgba = decoded.convertToFormat(QImage::Format_RGBA8888);
  Image image;
  image.width = static_cast<std::uint32_t>(rgba.width());
  image.height = static_cast<std::uint32_t>(rgba.height());
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  for (int y = 0; y < rgba.height(); ++y)
    std::memcpy(image.rgba.data() + std::size_t(y) * image.width * 4, rgba.constScanLine(y),
                std::size_t{image.width} * 4);
  return image;
}

QImage to_qimage(const Image& image) {
  if (image.rgba.size() < std::size_t{image.width} * image.height * 4) return {};
  return QImage(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888)
      .copy();
}

QtTrayIcon::QtTrayIcon(App& app, TrayIconBuilder builder)
    : app_(app),
      id_(builder.id),
      menu_model_(builder.menu.value_or(Menu{})),
      show_menu_on_left_click_(builder.show_menu_on_left_click),
      on_menu_event_(std::move(builder.on_menu_event)),
      on_tray_icon_event_(std::move(builder.on_tray_icon_event)),
      tooltip_(builder.tooltip.value_or("")) {
  tray_ = std::make_unique<QSystemTrayIcon>();
  if (builder.icon) tray_->setIcon(QIcon(QPixmap::fromImage(to_qimage(*builder.icon))));
  tray_->setToolTip(QString::fromStdString(tooltip_));
  if (builder.menu) {
    menu_ = std::make_unique<QMenu>();
    for (const MenuItem& item : builder.menu->items) {
      QAction* action = menu_->addAction(QString::fromStdString(item.text));
      action->setEnabled(item.enabled);
      if (item.accelerator) action->setShortcut(QKeySequence(QString::fromStdString(*item.accelerator)));
      QObject::connect(action, &QAction::triggered, [this, id = item.id] {
        if (on_menu_event_) on_menu_event_(app_, id);
      });
    }
    tray_->setContextMenu(menu_.get());
  }
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated,
                   [this](QSystemTrayIcon::ActivationReason reason) { on_activated(reason); });
  tray_->show();
}

QtTrayIcon::~QtTrayIcon() {
  tray_.reset();  // before its menu
}

void QtTrayIcon::on_activated(QSystemTrayIcon::ActivationReason reason) {
  TrayIconEvent event;
  switch (reason) {
    case QSystemTrayIcon::Trigger:  // a left click, reported at its release
      event = {TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up};
      if (show_menu_on_left_click_ && menu_) menu_->popup(QCursor::pos());
      break;
    case QSystemTrayIcon::DoubleClick:
      event = {TrayIconEvent::Kind::DoubleClick, MouseButton::Left, MouseButtonState::Up};
      break;
    case QSystemTrayIcon::MiddleClick:
      event = {TrayIconEvent::Kind::Click, MouseButton::Middle, MouseButtonState::Up};
      break;
    case QSystemTrayIcon::Context:  // Qt opens the menu itself
      event = {TrayIconEvent::Kind::Click, MouseButton::Right, MouseButtonState::Up};
      break;
    default:
      return;
  }
  if (on_tray_icon_event_) on_tray_icon_event_(app_, event);
}

bool QtTrayIcon::set_icon(const Image& image) {
  QImage qimage = to_qimage(image);
  if (qimage.isNull()) return false;
  return app_.run_on_main_thread([this, qimage] { tray_->setIcon(QIcon(QPixmap::fromImage(qimage))); });
}

bool QtTrayIcon::set_tooltip(const std::string& text) {
  return app_.run_on_main_thread([this, text] {
    tray_->setToolTip(QString::fromStdString(text));
    std::lock_guard lock(mutex_);
    tooltip_ = text;
  });
}

std::string QtTrayIcon::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

Menu QtTrayIcon::menu() const { return menu_model_; }

}  // namespace kelmo
