#pragma once
// TForm1: the control window. It owns the HTTP server component, forwards the
// operator's clicks to it and shows errors; the protocol lives elsewhere.

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QWidget>

#include "hosting/HTTPWebBridge.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace app {

class TBrowserOpener;

// Calls OnIdle each time the message loop is about to wait for the next event.
class TApplicationEvents : public QObject {
  Q_OBJECT
public:
  explicit TApplicationEvents(QObject* parent);
  std::function<void()> OnIdle;
};

// What the window is plugged into; each empty entry has the stated default.
struct TFormServices {
  // Ends every live session. Empty: the program has no session manager, nothing to end.
  std::function<void()> EndAllSessions;
  // Opens a URL in the default browser without waiting. Empty: xdg-open.
  std::function<void(const std::string& url)> OpenUrl;
};

class TForm1 : public QWidget {
  Q_OBJECT
public:
  struct TSettings {
    QString Caption = "Form1";
    int ClientWidth = 399;
    int ClientHeight = 235;
    QString FontFamily = "Tahoma";
    int FontPixelHeight = 11;
    QString PortText = "81";
    QString BrowserUrlPrefix = "http://localhost:";
    hosting::THTTPWebBridge::TSettings Server;
  };

  explicit TForm1(TFormServices services = {});
  TForm1(TFormServices services, TSettings settings);
  ~TForm1() override; // destroys FServer, which stops it

  // The server component, for reading its state.
  hosting::THTTPWebBridge& Server() { return *FServer; }

  QPushButton* ButtonStart = nullptr;
  QPushButton* ButtonStop = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* EditPort = nullptr;
  QPushButton* ButtonOpenBrowser = nullptr;
  TApplicationEvents* ApplicationEvents1 = nullptr;

private:
  void CreateControls();
  void FormCreate();
  void ButtonStartClick();
  void ButtonStopClick();
  void ButtonOpenBrowserClick();
  void ApplicationEvents1Idle();
  void EnsureServerStarted();
  void EndAllSessions();

  TSettings FSettings;
  TFormServices FServices;
  TBrowserOpener* FBrowserOpener = nullptr;
  std::unique_ptr<hosting::THTTPWebBridge> FServer;
};

} // namespace app
