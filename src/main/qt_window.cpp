#include "main/qt_window.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineNavigationRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "main/interface_script.h"
#include "main/qt_bridge.h"

namespace kelmo {

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const AssetEntry* entry = lookup_asset(table_, job->requestUrl().path().toStdString());
  if (!entry) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  std::optional<std::string> plain = decompress_asset(*entry);
  if (!plain) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  auto* body = new QBuffer(job);  // freed with the job
  body->setData(plain->data(), static_cast<qsizetype>(plain->size()));
  job->reply(QByteArray(content_type_for(entry->key).data()), body);
}

void ShellWindowWidget::closeEvent(QCloseEvent* event) { owner_.close_requested(event); }

QtWindow::QtWindow(App& app, const WindowConfig& config, QWebEngineProfile* profile,
                   const QString& interface_script, WindowEventCallback on_event)
    : label_(config.label), on_event_(std::move(on_event)), widget_(new ShellWindowWidget(*this)) {
  const QColor background(QRgb(0xff000000u | config.background_rgb));
  widget_->setWindowTitle(QString::fromStdString(config.title));
  widget_->setMinimumSize(config.min_width, config.min_height);
  QPalette palette = widget_->palette();
  palette.setColor(QPalette::Window, background);
  widget_->setPalette(palette);
  widget_->setAutoFillBackground(true);

  view_ = new QWebEngineView(widget_);
  auto* page = new QWebEnginePage(profile, view_);
  page->setBackgroundColor(background);
  page->settings()->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, true);
  // The page's own clipboard write (copying the monitor link) is refused without it.
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);

  QWebEngineScript script;
  script.setName(QStringLiteral("kelmo-shell"));
  script.setSourceCode(interface_script);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);

  // The window shows its own page only: a dropped file or link, or a link the page follows,
  // would leave the user without the window's controls. Judged by address, not by kind.
  QObject::connect(page, &QWebEnginePage::navigationRequested, page,
                   [](QWebEngineNavigationRequest& request) {
                     const QUrl url = request.url();
                     if (url.scheme() == QLatin1String(ASSET_SCHEME) &&
                         url.host() == QLatin1String(ASSET_HOST) && url.port() == -1)
                       request.accept();
                     else
                       request.reject();
                   });

  auto* channel = new QWebChannel(page);
  channel->registerObject(QString::fromLatin1(BRIDGE_OBJECT_NAME),
                          new ShellBridge(app, label_, page, channel));
  page->setWebChannel(channel);
  view_->setPage(page);

  // The standard menu, minus what would lead to developer tools or the page's source.
  view_->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(view_, &QWidget::customContextMenuRequested, view_, [this, page](QPoint at) {
    QMenu* menu = view_->createStandardContextMenu();
    menu->removeAction(page->action(QWebEnginePage::InspectElement));
    menu->removeAction(page->action(QWebEnginePage::ViewSource));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (menu->actions().isEmpty())
      delete menu;
    else
      menu->popup(view_->mapToGlobal(at));
  });

  auto* layout = new QVBoxLayout(widget_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  const QSize size(config.width, config.height);
  widget_->resize(size);
  if (config.center) {
    if (QScreen* screen = QGuiApplication::primaryScreen())
      widget_->setGeometry(
          QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, screen->availableGeometry()));
  }
  view_->setUrl(QUrl(QStringLiteral("%1://%2/%3")
                         .arg(QLatin1String(ASSET_SCHEME), QLatin1String(ASSET_HOST),
                              QString::fromStdString(config.url))));
  widget_->show();
  widget_->activateWindow();
}

QtWindow::~QtWindow() { delete widget_; }

void QtWindow::close_requested(QCloseEvent* event) {
  WindowEvent window_event{WindowEvent::Kind::CloseRequested};
  if (on_event_) on_event_(*this, window_event);
  if (window_event.close_prevented)
    event->ignore();
  else
    event->accept();
}

bool QtWindow::unminimize() {
  widget_->setWindowState(widget_->windowState() & ~Qt::WindowMinimized);
  return true;
}

bool QtWindow::show() {
  widget_->show();
  return widget_->isVisible();
}

bool QtWindow::set_focus() {
  widget_->raise();
  widget_->activateWindow();
  view_->setFocus();
  return true;
}

bool QtWindow::hide() {
  widget_->hide();
  return !widget_->isVisible();
}

}  // namespace kelmo
