/*
 * Builds the control window in code and drives one HTTP server component from its buttons.
 * Construction makes the controls first and the server second, because the idle handler that
 * FormCreate then runs needs both. Clicks pass through RunHandler, so a standard exception from a
 * start or stop ends in the error box. The click handlers never set the buttons' enabled state;
 * the idle handler derives it from the server before the event loop blocks.
 */
#include "app/Unit1.h"

#include <QAbstractEventDispatcher>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/BrowserOpener.h"
#include "app/ErrorBox.h"
#include "runner/IntegerText.h"

namespace app {

TApplicationEvents::TApplicationEvents(QObject* parent) : QObject(parent) {
  setObjectName("ApplicationEvents1");
  // Needs an event dispatcher in this object's thread, so the application object must exist first.
  // With this as the context, the connection ends when the object is destroyed.
  connect(QAbstractEventDispatcher::instance(thread()), &QAbstractEventDispatcher::aboutToBlock,
          this, [this] {
            if (OnIdle)
              OnIdle();
          });
}

TForm1::TForm1(TFormServices services) : TForm1(std::move(services), TSettings()) {}

TForm1::TForm1(TFormServices services, TSettings settings)
    : FSettings(std::move(settings)), FServices(std::move(services)) {
  CreateControls();
  FormCreate();
}

TForm1::~TForm1() {
  // No idle call may reach a server that is going away.
  delete ApplicationEvents1;
  // Deleting the child also removed it from the form's child list, so QWidget will not delete it
  // again; the public pointer must not be left dangling.
  ApplicationEvents1 = nullptr;
  FServer.reset();
}

void TForm1::CreateControls() {
  setWindowTitle(FSettings.Caption);
  resize(FSettings.ClientWidth, FSettings.ClientHeight);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);
  QFont font(FSettings.FontFamily);
  font.setPixelSize(FSettings.FontPixelHeight);
  setFont(font);

  // Controls in tab order; the label takes no focus and sizes itself to its caption.
  const auto button = [this](const char* name, const char* caption, QRect place,
                             void (TForm1::*click)()) {
    auto* control = new QPushButton(caption, this);
    control->setObjectName(name);
    control->setGeometry(place);
    // click is captured by value because it is a parameter of the helper, long gone when the
    // button is pressed.
    connect(control, &QPushButton::clicked, this,
            [this, click] { RunHandler([this, click] { (this->*click)(); }); });
    return control;
  };
  ButtonStart = button("ButtonStart", "Start", {24, 8, 75, 25}, &TForm1::ButtonStartClick);
  ButtonStop = button("ButtonStop", "Stop", {105, 8, 75, 25}, &TForm1::ButtonStopClick);
  Label1 = new QLabel("Port", this);
  Label1->setObjectName("Label1");
  Label1->move(24, 48);
  // Measured in the font the label inherits from the form, so setFont has to come earlier.
  Label1->adjustSize();
  EditPort = new QLineEdit(FSettings.PortText, this);
  EditPort->setObjectName("EditPort");
  EditPort->setGeometry(24, 67, 121, 21);
  ButtonOpenBrowser = button("ButtonOpenBrowser", "Open Browser", {24, 112, 107, 25},
                             &TForm1::ButtonOpenBrowserClick);
  setTabOrder(ButtonStart, ButtonStop);
  setTabOrder(ButtonStop, EditPort);
  setTabOrder(EditPort, ButtonOpenBrowser);

  ApplicationEvents1 = new TApplicationEvents(this);
  ApplicationEvents1->OnIdle = [this] { ApplicationEvents1Idle(); };
}

void TForm1::FormCreate() {
  FServer = std::make_unique<hosting::THTTPWebBridge>(FSettings.Server);
  if (!FServices.OpenUrl) {
    FBrowserOpener = new TBrowserOpener(this);
    // The opener is a child of the form and is deleted in the QWidget destructor, after FServices
    // and this lambda are gone.
    FServices.OpenUrl = [opener = FBrowserOpener](const std::string& url) { opener->Open(url); };
  }
  ApplicationEvents1Idle();
}

void TForm1::ButtonStartClick() {
  EnsureServerStarted();
}

void TForm1::ButtonStopClick() {
  // Sessions end while the server still runs; a failure here leaves it running.
  EndAllSessions();
  FServer->SetActive(false);
  FServer->ClearBindings();
}

void TForm1::ButtonOpenBrowserClick() {
  // Returns at once if the server already runs; if the start throws, no browser is opened.
  EnsureServerStarted();
  // The typed text, not the parsed number, so " 81" or "$51" appear as typed.
  FServices.OpenUrl((FSettings.BrowserUrlPrefix + EditPort->text()).toStdString());
}

void TForm1::ApplicationEvents1Idle() {
  if (!FServer)
    return;
  // Start and the port box are enabled exactly when Stop is not. Reading the server's real state
  // also covers a start that failed.
  const bool active = FServer->Active();
  ButtonStart->setEnabled(!active);
  ButtonStop->setEnabled(active);
  EditPort->setEnabled(!active);
}

void TForm1::EnsureServerStarted() {
  if (FServer->Active())
    return;
  // Without bindings the server listens on the current DefaultPort; old ones would keep
  // the old port.
  FServer->ClearBindings();
  const int32_t port = runner::StrToInt(EditPort->text().toStdString());
  FServer->SetDefaultPort(port);
  FServer->SetActive(true);
}

void TForm1::EndAllSessions() {
  if (FServices.EndAllSessions)
    FServices.EndAllSessions();
}

} // namespace app
