// The control window driven through its real buttons under the offscreen platform.

#include <sys/stat.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "Sockets.h"
#include "app/BrowserOpener.h"
#include "app/ErrorBox.h"
#include "app/Unit1.h"
#include "app/Wiring.h"
#include "hosting/HttpTypes.h"
#include "server/SessionManager.h"

using testing_sockets::Accepts;
using testing_sockets::FreePort;

namespace {

// Lets the message loop go idle once, so the idle handler runs as in the program.
void RunUntilIdle() {
  QEventLoop loop;
  // The loop has to stay open for a while: the idle handler runs only once pending events are
  // done, and quitting at once could come before it.
  QTimer::singleShot(30, &loop, &QEventLoop::quit);
  loop.exec();
}

struct TShownError {
  QString Caption;
  QString Text;
};

// A window whose error box and browser opener are recorded instead of shown.
struct TRecordedForm {
  std::vector<TShownError> Errors;
  std::vector<std::string> OpenedUrls;
  // Holds one entry per call of the session hook, telling whether the server was still active
  // then. Tests read both the number of calls and their order relative to the shutdown from it.
  std::vector<bool> ActiveWhenSessionsEnded;
  // Extra step inside the session hook; a test sets it to make ending the sessions throw.
  std::function<void()> OnEndAllSessions;
  // Declared last so that it is destroyed first, while the vectors its callbacks write to still
  // exist. Those callbacks capture this, so the object has to stay where it was built.
  std::unique_ptr<app::TForm1> Form;

  TRecordedForm() {
    app::SetErrorReporter([this](const QString& caption, const QString& text) {
      Errors.push_back({caption, text});
    });
    app::TFormServices services;
    services.OpenUrl = [this](const std::string& url) { OpenedUrls.push_back(url); };
    services.EndAllSessions = [this] {
      ActiveWhenSessionsEnded.push_back(Form->Server().Active());
      if (OnEndAllSessions)
        OnEndAllSessions();
    };
    Form = std::make_unique<app::TForm1>(services);
    Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(Form.get()));
  }
  ~TRecordedForm() { app::SetErrorReporter({}); }

  void Type(const QString& text) { Form->EditPort->setText(text); }
  // Sends a real mouse click, which a disabled button ignores, then waits for the idle handler,
  // because that is what refreshes the enabled states that Enabled() reads.
  void Click(QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    RunUntilIdle();
  }
  // Start, Stop, port box, Open Browser.
  QList<bool> Enabled() const {
    return {Form->ButtonStart->isEnabled(), Form->ButtonStop->isEnabled(),
            Form->EditPort->isEnabled(), Form->ButtonOpenBrowser->isEnabled()};
  }
};

// Both lists follow the order of Enabled(). Open Browser is enabled in either state because it
// starts the server itself when needed.
const QList<bool> Stopped{true, false, true, true};
const QList<bool> Running{false, true, false, true};

// Upper-case digits without a prefix, so 12000 gives 2EE0; the test patterns add their own prefix.
QString Hex(uint16_t port) {
  return QString::number(port, 16).toUpper();
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// test it is named after. Tests that start a server take a fresh port from FreePort(), so they do
// not depend on a fixed port being free.
class TForm1Test : public QObject {
  Q_OBJECT
private slots:
  void controlsFollowTheFormTable() {
    TRecordedForm recorded;
    app::TForm1& form = *recorded.Form;
    QCOMPARE(form.windowTitle(), QString("Form1"));
    QCOMPARE(form.size(), QSize(399, 235));
    QCOMPARE(form.font().pixelSize(), 11);

    struct TRow {
      QWidget* Control;
      QRect Place;
      QString Text;
    };
    const TRow rows[] = {
        {form.ButtonStart, {24, 8, 75, 25}, "Start"},
        {form.ButtonStop, {105, 8, 75, 25}, "Stop"},
        {form.EditPort, {24, 67, 121, 21}, "81"},
        {form.ButtonOpenBrowser, {24, 112, 107, 25}, "Open Browser"},
    };
    for (const TRow& row : rows) {
      QCOMPARE(row.Control->geometry(), row.Place);
      const auto* button = qobject_cast<QPushButton*>(row.Control);
      // The cast gives null for the port box, the one row that is not a button, so its text is
      // read from the edit field.
      const QString text = button ? button->text() : form.EditPort->text();
      QCOMPARE(text, row.Text);
      if (button) // the caption fits inside the button with room for its frame
        QVERIFY2(button->fontMetrics().horizontalAdvance(text) + 8 <= row.Place.width(),
                 qPrintable(text));
    }
    QCOMPARE(form.Label1->text(), QString("Port"));
    QCOMPARE(form.Label1->pos(), QPoint(24, 48));
    // The label's size is compared with the font instead of a fixed rectangle, since it only has
    // to be large enough to show its text uncut.
    QVERIFY(form.Label1->width() >= form.Label1->fontMetrics().horizontalAdvance("Port"));
    QVERIFY(form.Label1->height() >= form.Label1->fontMetrics().height());
    QCOMPARE(form.Label1->focusPolicy(), Qt::NoFocus);
  }

  void tabOrderRunsStartStopPortOpenBrowser() {
    TRecordedForm recorded;
    app::TForm1& form = *recorded.Form;
    QList<QWidget*> chain;
    QWidget* widget = form.ButtonStart;
    do {
      // The focus chain is a ring that also holds widgets Tab does not stop at, so only those
      // accepting Tab are collected. The walk ends on coming back to Start.
      if (widget->focusPolicy() & Qt::TabFocus)
        chain << widget;
      widget = widget->nextInFocusChain();
    } while (widget != form.ButtonStart && chain.size() < 10);
    const QList<QWidget*> expected{form.ButtonStart, form.ButtonStop, form.EditPort,
                                   form.ButtonOpenBrowser};
    QCOMPARE(chain, expected);
  }

  void startThenStopFollowedByTheIdleHandler() {
    TRecordedForm recorded;
    const uint16_t port = FreePort();
    RunUntilIdle();
    QCOMPARE(recorded.Enabled(), Stopped);
    // Shows the port is silent beforehand, so the later success can only come from this form's
    // server.
    QVERIFY(!Accepts(port));

    recorded.Type(QString::number(port));
    recorded.Click(recorded.Form->ButtonStart);
    QCOMPARE(recorded.Enabled(), Running);
    QVERIFY(Accepts(port));
    QVERIFY(recorded.Errors.empty());

    recorded.Click(recorded.Form->ButtonStop);
    QCOMPARE(recorded.Enabled(), Stopped);
    QVERIFY(!Accepts(port));
    QVERIFY(recorded.Form->Server().Bindings().empty());
    // One entry, and it is true: Stop ends the sessions exactly once, before it shuts the server
    // down.
    QCOMPARE(recorded.ActiveWhenSessionsEnded, std::vector<bool>{true});
  }

  void portTextThatIsNotAnIntegerIsReported_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letters") << "abc"
                             << "''abc'' is not a valid integer value.";
    // The message wraps the text in doubled quotes, so empty text shows as four quotes in a row.
    QTest::newRow("empty") << ""
                           << "'''' is not a valid integer value.";
    // A blank after the number is refused, whereas the Open Browser test below accepts blanks
    // before it.
    QTest::newRow("trailing blank") << "81 "
                                    << "''81 '' is not a valid integer value.";
    QTest::newRow("letter l") << "8l"
                              << "''8l'' is not a valid integer value.";
  }
  void portTextThatIsNotAnIntegerIsReported() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    // Both buttons parse the port, so each must report the same error and leave the server
    // stopped. A new window per pass keeps the error count at one.
    for (bool viaOpenBrowser : {false, true}) {
      TRecordedForm recorded;
      recorded.Type(text);
      recorded.Click(viaOpenBrowser ? recorded.Form->ButtonOpenBrowser
                                    : recorded.Form->ButtonStart);
      QCOMPARE(recorded.Errors.size(), size_t(1));
      QCOMPARE(recorded.Errors[0].Text, shown);
      QCOMPARE(recorded.Errors[0].Caption,
               app::ApplicationTitle(QCoreApplication::applicationFilePath()));
      QVERIFY(!recorded.Form->Server().Active());
      QVERIFY(recorded.Form->Server().Bindings().empty());
      QVERIFY(recorded.OpenedUrls.empty());
      QCOMPARE(recorded.Enabled(), Stopped);
    }
  }

  // Every pattern names the same port in another accepted notation: signed, after blanks, or in
  // hexadecimal behind a dollar sign, 0x or X.
  void openBrowserStartsOnTheParsedPortAndOpensTheTypedText_data() {
    QTest::addColumn<QString>("pattern"); // {d}: the port in decimal, {x}: in hexadecimal
    QTest::newRow("plain") << "{d}";
    QTest::newRow("leading blank") << " {d}";
    QTest::newRow("sign") << "+{d}";
    QTest::newRow("dollar") << "${x}";
    QTest::newRow("0x") << "0x{x}";
    QTest::newRow("blank and X") << "  X{x}";
  }
  void openBrowserStartsOnTheParsedPortAndOpensTheTypedText() {
    QFETCH(QString, pattern);
    TRecordedForm recorded;
    const uint16_t port = FreePort();
    // For port 12000 the last row becomes two blanks followed by X2EE0.
    const QString text =
        QString(pattern).replace("{d}", QString::number(port)).replace("{x}", Hex(port));
    recorded.Type(text);
    recorded.Click(recorded.Form->ButtonOpenBrowser);
    QVERIFY(recorded.Errors.empty());
    QVERIFY(Accepts(port));
    QCOMPARE(recorded.Enabled(), Running);
    // The URL carries the text exactly as typed, not the parsed number, so blanks and prefixes
    // stay in it even though the server listens on the decimal port.
    QCOMPARE(recorded.OpenedUrls,
             std::vector<std::string>{("http://localhost:" + text).toStdString()});

    // While running it only opens the browser again; the disabled Start does nothing.
    recorded.Click(recorded.Form->ButtonStart);
    recorded.Click(recorded.Form->ButtonOpenBrowser);
    QCOMPARE(recorded.OpenedUrls.size(), size_t(2));
    QVERIFY(recorded.Errors.empty());
    QVERIFY(Accepts(port));
  }

  void secondWindowOnABusyPortReportsTheBindFailure() {
    TRecordedForm first;
    // Built after the first window, so its error reporter is the one in place and the bind failure
    // lands in second.Errors.
    TRecordedForm second;
    const uint16_t port = FreePort();
    first.Type(QString::number(port));
    first.Click(first.Form->ButtonStart);
    QVERIFY(first.Form->Server().Active());

    second.Type(QString::number(port));
    second.Click(second.Form->ButtonOpenBrowser);
    QCOMPARE(second.Errors.size(), size_t(1));
    QCOMPARE(second.Errors[0].Text,
             QString("Could not bind socket. Address and port are already in use."));
    QVERIFY(!second.Form->Server().Active());
    QCOMPARE(second.Enabled(), Stopped);
    // The browser is opened only after a successful start, so a failed bind must not record a URL.
    QVERIFY(second.OpenedUrls.empty());
    QVERIFY(Accepts(port)); // the first window still serves
  }

  void restartListensOnlyOnTheNewPort() {
    TRecordedForm recorded;
    const uint16_t oldPort = FreePort();
    recorded.Type(QString::number(oldPort));
    recorded.Click(recorded.Form->ButtonStart);
    QVERIFY(Accepts(oldPort));
    recorded.Click(recorded.Form->ButtonStop);

    const uint16_t newPort = FreePort();
    recorded.Type(QString::number(newPort));
    recorded.Click(recorded.Form->ButtonStart);
    QVERIFY(Accepts(newPort));
    // Starting again must replace the old listener, not add to it; the loop below checks the same
    // for each binding.
    QVERIFY(!Accepts(oldPort));
    for (const hosting::TBinding& binding : recorded.Form->Server().Bindings())
      QCOMPARE(binding.Port, newPort);
  }

  void sessionFailureOnStopLeavesTheServerRunning() {
    TRecordedForm recorded;
    const uint16_t port = FreePort();
    recorded.Type(QString::number(port));
    recorded.Click(recorded.Form->ButtonStart);
    // Compared again after the failed Stop, to show that no listener was closed along the way.
    const size_t bindings = recorded.Form->Server().Bindings().size();

    // Stop calls this hook before touching the server, so the exception must leave it running with
    // its port open.
    recorded.OnEndAllSessions = [] { throw hosting::EWebError("Session table locked"); };
    recorded.Click(recorded.Form->ButtonStop);
    QCOMPARE(recorded.Errors.size(), size_t(1));
    // The exception text has no full stop; the error box adds one.
    QCOMPARE(recorded.Errors[0].Text, QString("Session table locked."));
    QVERIFY(recorded.Form->Server().Active());
    QCOMPARE(recorded.Form->Server().Bindings().size(), bindings);
    QCOMPARE(recorded.Enabled(), Running);
    QVERIFY(Accepts(port));
  }

  void stopEndsEverySessionOfTheProcess() {
    app::TFormServices services;
    services.EndAllSessions = runner::EndAllSessionsHook();
    services.OpenUrl = [](const std::string&) {};
    app::TForm1 form(services);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto& manager = server::TDSSessionManager::Instance();
    const auto first = manager.CreateSessionOf<server::TDSSession>("");
    // Created with other arguments than the first, to show that Stop does not pick sessions by
    // them.
    const auto second = manager.CreateSessionOf<server::TDSSession>("user", &manager);

    form.EditPort->setText(QString::number(FreePort()));
    QTest::mouseClick(form.ButtonStart, Qt::LeftButton);
    RunUntilIdle();
    QTest::mouseClick(form.ButtonStop, Qt::LeftButton);
    QCOMPARE(manager.SessionCount(), size_t(0));
    QVERIFY(!manager.GetSession(first->Id()) && !manager.GetSession(second->Id()));
  }

  void closingTheWindowStopsTheServer() {
    TRecordedForm recorded;
    const uint16_t port = FreePort();
    recorded.Type(QString::number(port));
    recorded.Click(recorded.Form->ButtonStart);
    QVERIFY(Accepts(port));
    recorded.Form->close();
    // The form is destroyed as well as closed before the port is tested, so the checks cover both
    // steps together, over IPv4 and IPv6.
    recorded.Form.reset();
    QVERIFY(!Accepts(port));
    QVERIFY(!Accepts(port, true));
  }

  // Builds the form directly, because TRecordedForm would catch the error before any box appears.
  // Its destructor clears the reporter, so earlier tests do not affect this one.
  void errorBoxIsModalWithErrorIconAndOneOkButton() {
    app::TForm1 form({.EndAllSessions = {}, .OpenUrl = [](const std::string&) {}});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.EditPort->setText("abc");

    // Filled inside the timer callback, since the box may be gone when the checks run. For the
    // same reason the pointers in buttons may only be counted, not followed.
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QAbstractButton*> buttons;
    // Must be armed before the click: the click blocks while the box is open, and the callback
    // runs from the box's own event loop.
    QTimer::singleShot(100, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box);
      caption = box->windowTitle();
      text = box->text();
      icon = box->icon();
      buttons = box->buttons();
      QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
      // Closes the box; without this the mouse click below would never return.
      box->button(QMessageBox::Ok)->click();
    });
    QTest::mouseClick(form.ButtonStart, Qt::LeftButton); // returns once the box is closed
    QCOMPARE(text, QString("''abc'' is not a valid integer value."));
    QCOMPARE(caption, app::ApplicationTitle(QCoreApplication::applicationFilePath()));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(buttons.size(), 1);
    QVERIFY(form.isVisible()); // the program goes on
  }

  void browserOpenerPassesTheUrlAsOneArgumentWithoutAShell() {
    QTemporaryDir directory;
    const std::string path = directory.filePath("a b;touch c'$(x)").toStdString();
    // With touch as the opener, the URL becomes the name of a created file. A shell would split
    // the name at the blank and semicolon and try to run the part in brackets.
    app::TBrowserOpener opener(nullptr, "touch");
    opener.Open(path);
    QTRY_COMPARE(opener.PendingCount(), size_t(0)); // reaped: no zombie stays
    struct stat info;
    QCOMPARE(stat(path.c_str(), &info), 0);
    // Exactly one file proves that the name arrived whole; split arguments would have left
    // several.
    QCOMPARE(QDir(directory.path()).entryList(QDir::Files).size(), 1);
  }

  void missingBrowserOpenerIsIgnored() {
    app::TBrowserOpener opener(nullptr, "restdesk-test-no-such-opener");
    opener.Open("http://localhost:81");
    // Checked without waiting: a program that cannot be started must not be pending once Open
    // returns.
    QCOMPARE(opener.PendingCount(), size_t(0));
  }
};

// Supplies main() with the application object that widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(TForm1Test)
#include "form_test.moc"
