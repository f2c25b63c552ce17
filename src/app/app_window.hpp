#pragma once
// A frameless window with one web view showing an embedded page, known by its label.

#include <functional>

#include <QPoint>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>

class QWebEngineProfile;
class QWebEngineScript;
class QWebEngineView;

namespace orvik::app {

class PageBridge;
class ShellPage;

struct WindowShape {
    QString label;
    QUrl url;
    QString title;
    QSize size;
    QSize minimum_size;
};

class AppWindow : public QWidget {
    Q_OBJECT

public:
    // `bridge` becomes a child of the window's page.
    AppWindow(const WindowShape& shape, QWebEngineProfile* profile, const QWebEngineScript& script,
              PageBridge* bridge);
    ~AppWindow() override;

    const QString& label() const { return label_; }
    ShellPage* page() const { return page_; }
    PageBridge* bridge() const { return bridge_; }
    QWebEngineView* view() const { return view_; }
    // Lays out the window's views on every resize instead of the page view filling the window.
    void set_arranger(std::function<void()> arrange);

    // Lets the window close for real (the application is ending).
    void allow_close() { closing_allowed_ = true; }
    // Moves the window with the pointer while the left button stays down: the window manager's
    // move when it offers one, else by following the pointer ourselves.
    void start_move();

Q_SIGNALS:
    // The window system asked to close the window (e.g. Alt+F4); the application decides.
    void closeRequested(const QString& label);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void follow_pointer();

    QString label_;
    QWebEngineView* view_ = nullptr;
    ShellPage* page_ = nullptr;
    PageBridge* bridge_ = nullptr;
    bool closing_allowed_ = false;
    QTimer follow_;
    QPoint grab_offset_;
    std::function<void()> arrange_;
};

}  // namespace orvik::app
