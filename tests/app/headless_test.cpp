// The program run as a child process: --headless, --help, --version, no display.

#include <csignal>

#include <sys/stat.h>

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "Sockets.h"

using testing_sockets::Accepts;
using testing_sockets::Exchange;
using testing_sockets::FreePort;

namespace {

// Checks the built restdesk executable from outside, by its exit code, its two output streams, its
// sockets and its files. Runs that end by themselves go through RunToEnd, which hands back a TRun.
// Servers go through StartHeadless, which reads the announced port, so a test connects only once
// the program says it is listening. Those tests own their QProcess and register a guard that kills
// it, because a failing QVERIFY or QCOMPARE returns from the slot at once and would otherwise
// leave the server to the destructor.
struct TRun {
  int ExitCode = -1;
  QString Out;
  QString Err;
};

// Edits a copy, so this process's own environment and the later runs that inherit it stay as they
// were.
QProcessEnvironment EnvironmentWithout(const QStringList& names) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const QString& name : names)
    environment.remove(name);
  return environment;
}

TRun RunToEnd(const QStringList& arguments,
              const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(RESTDESK_EXECUTABLE, arguments);
  TRun run;
  // A program that cannot be started, one still running after 30 seconds and one that crashed all
  // end here. The caller then gets the default TRun, whose -1 matches no exit code expected in
  // these tests.
  if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
    process.kill();
    process.waitForFinished();
    return run;
  }
  run.ExitCode = process.exitCode();
  run.Out = QString::fromUtf8(process.readAllStandardOutput());
  run.Err = QString::fromUtf8(process.readAllStandardError());
  return run;
}

// Starts restdesk --headless on port text and returns the port it reports, or 0.
uint16_t StartHeadless(QProcess& process, const QString& portText) {
  process.start(RESTDESK_EXECUTABLE, {"--headless", "--port", portText});
  if (!process.waitForStarted(10000))
    return 0;
  QByteArray line;
  // The line may arrive in pieces, so they are joined until a newline shows. The 10 seconds apply
  // to each wait, and a process that exits early ends the loop with what it wrote so far.
  while (!line.contains('\n') && process.waitForReadyRead(10000))
    line += process.readAllStandardOutput();
  // The announcement has to be the first thing written. "restdesk listening on port 8181" and its
  // newline give 8181, while text in front of it or another line of text behind it gives 0.
  const auto match =
      QRegularExpression("^restdesk listening on port (\\d+)\n$").match(QString::fromUtf8(line));
  return match.hasMatch() ? static_cast<uint16_t>(match.captured(1).toUInt()) : 0;
}

} // namespace

class THeadlessTest : public QObject {
  Q_OBJECT
private slots:
  void listensAnswersAndStopsOnASignal_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("startedWithSigintIgnored"); // as a shell starts background jobs
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGINT") << int(SIGINT) << false;
    QTest::newRow("SIGINT in a background job") << int(SIGINT) << true;
  }
  void listensAnswersAndStopsOnASignal() {
    QFETCH(int, signal);
    QFETCH(bool, startedWithSigintIgnored);
    const uint16_t freePort = FreePort();
    QProcess process;
    // The modifier runs in the child before exec, and an ignored signal stays ignored across exec.
    // The program therefore passes this row only if it sets up SIGINT itself.
    if (startedWithSigintIgnored)
      process.setChildProcessModifier([] { ::signal(SIGINT, SIG_IGN); });
    const auto cleanup = qScopeGuard([&process] {
      process.kill();
      process.waitForFinished();
    });
    const uint16_t port = StartHeadless(process, QString::number(freePort));
    QCOMPARE(port, freePort);
    // The home page answers, so the web module is wired into the server.
    QVERIFY(Exchange(port, "GET / HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));

    ::kill(static_cast<pid_t>(process.processId()), signal);
    QVERIFY(process.waitForFinished(15000));
    // A process ended by the signal's default action counts as CrashExit, so NormalExit shows that
    // the program caught the signal and left by its own path.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(!Accepts(port));
  }

  void failedStartReportsAndExitsWithOne() {
    QProcess holder;
    const auto cleanup = qScopeGuard([&holder] {
      holder.kill();
      holder.waitForFinished();
    });
    // Port 0 lets the system pick a free port. The holder keeps it open, so the second start below
    // is sure to find it taken.
    const uint16_t busy = StartHeadless(holder, "0");
    QVERIFY(busy != 0);

    const struct {
      const char* Name;
      QString PortText;
      QString Message;
    } rows[] = {
        {"busy port", QString::number(busy),
         "Could not bind socket. Address and port are already in use.\n"
         "restdesk: cannot listen on 0.0.0.0:" +
             QString::number(busy) + ": Address already in use\n"},
    };
    for (const auto& row : rows) {
      const TRun run = RunToEnd({"--headless", "--port", row.PortText, "--access-log", "off"});
      QVERIFY2(run.ExitCode == 1, row.Name);
      // Standard error is compared whole: both lines must be there, in this order, with nothing
      // added.
      QVERIFY2(run.Err == row.Message, qPrintable(row.Name + (": " + run.Err)));
      QVERIFY2(run.Out.isEmpty(), row.Name);
    }
    // The holder must still be running and stop with 0, so the failed second start did not disturb
    // it.
    holder.terminate();
    QVERIFY(holder.waitForFinished(15000));
    QCOMPARE(holder.exitCode(), 0);
  }

  void helpVersionAndUsageErrors() {
    const TRun help = RunToEnd({"--help"});
    QCOMPARE(help.ExitCode, 0);
    QVERIFY(help.Out.startsWith("Usage: restdesk"));
    QVERIFY(help.Out.contains("--headless") && help.Out.contains("--port"));
    QVERIFY(help.Out.contains("--write-proxy DIR"));

    const TRun version = RunToEnd({"--version"});
    QCOMPARE(version.ExitCode, 0);
    QVERIFY(QRegularExpression("^restdesk \\d+\\.\\d+\\.\\d+\n$").match(version.Out).hasMatch());

    // Every wrong command line exits 2 and names what is wrong, before any display is sought.
    const QProcessEnvironment noDisplay =
        EnvironmentWithout({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    // 65536 is one above the highest port, and 70000 cut to 16 bits would become 4464. Both must
    // be refused, not shortened.
    const struct {
      QStringList Arguments;
      QString Named;
    } wrong[] = {
        {{"--headless", "--bogus"}, "'--bogus'"},
        {{"--bogus"}, "'--bogus'"},
        {{"-bogus"}, "'-bogus'"},
        {{"--headless", "--port"}, "--port"},
        {{"--headless", "--port", "abc"}, "'abc'"},
        {{"--headless", "--port", ""}, "''"},
        {{"--headless", "--port", "70000"}, "'70000'"},
        {{"--headless", "--port", "65536"}, "'65536'"},
        {{"--headless", "--port", "-1"}, "'-1'"},
        {{"--headless", "--port", "$51"}, "'$51'"},
        {{"--headless", "--config", "/nonexistent/restdesk.conf"}, "/nonexistent/restdesk.conf"},
    };
    for (const auto& row : wrong) {
      const TRun usage = RunToEnd(row.Arguments, noDisplay);
      const QString name = row.Arguments.join(' ');
      QVERIFY2(usage.ExitCode == 2, qPrintable(name));
      QVERIFY2(usage.Err.startsWith("restdesk: ") && usage.Err.contains(row.Named),
               qPrintable(name + ": " + usage.Err));
      QVERIFY2(usage.Err.contains("--help"), qPrintable(name));
      QVERIFY2(usage.Out.isEmpty(), qPrintable(name));
    }
  }

  void writeProxyWritesTheFilesAndStartsNothing() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QProcessEnvironment noDisplay =
        EnvironmentWithout({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    // The directory out does not exist yet, so the program has to create it and js below it.
    const TRun run = RunToEnd({"--write-proxy", dir.path() + "/out"}, noDisplay);
    QCOMPARE(run.ExitCode, 0);
    QCOMPARE(run.Out, QString());
    QCOMPARE(run.Err, QString());
    QFile proxy(dir.path() + "/out/js/serverfunctions.js");
    QVERIFY(proxy.open(QIODevice::ReadOnly));
    const QByteArray text = proxy.readAll();
    QVERIFY(text.startsWith("\xEF\xBB\xBF// \r\n"));
    QVERIFY(text.contains("\"TServerMethods1\": [\"EchoString\",\"ReverseString\"]"));

    // The path of an ordinary file is given as the directory, so nothing can be created below it.
    // The command line itself is right, hence exit code 1 and not the 2 of a usage error.
    const TRun failed = RunToEnd({"--write-proxy", proxy.fileName()}, noDisplay);
    QCOMPARE(failed.ExitCode, 1);
    QVERIFY2(failed.Err.startsWith("restdesk: cannot write " + proxy.fileName()),
             qPrintable(failed.Err));
  }

  // The build writes the proxy after linking, so the program finds it current: the first
  // request serves it without writing (a rewrite replaces the file: new inode and time).
  void builtProxyIsServedWithoutRewriting() {
    const QString proxyPath =
        QFileInfo(RESTDESK_EXECUTABLE).absolutePath() + "/js/serverfunctions.js";
    struct stat program {
    }, before{}, after{};
    QCOMPARE(::stat(RESTDESK_EXECUTABLE, &program), 0);
    QCOMPARE(::stat(proxyPath.toLocal8Bit().constData(), &before), 0);
    // Seconds decide first and nanoseconds only break a tie: 5 s 0 ns is later than 4 s 900 ns.
    // Equal times count as not older.
    const auto notOlder = [](const timespec& a, const timespec& b) {
      return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
    };
    QVERIFY(notOlder(before.st_mtim, program.st_mtim));

    QProcess process;
    const auto cleanup = qScopeGuard([&process] {
      process.kill();
      process.waitForFinished();
    });
    const uint16_t port = StartHeadless(process, QString::number(FreePort()));
    QVERIFY(port != 0);
    const std::string reply = Exchange(port, "GET /js/serverfunctions.js HTTP/1.0\r\n\r\n");
    QVERIFY(reply.starts_with("HTTP/1.1 200 OK\r\n"));
    QVERIFY(reply.find("function TServerMethods1(connectionInfo)") != std::string::npos);

    // Read only after the reply has come, since the request is what could cause a rewrite.
    QCOMPARE(::stat(proxyPath.toLocal8Bit().constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }

  void windowWithoutADisplayNamesHeadlessAndExitsWithTwo() {
    const TRun run =
        RunToEnd({}, EnvironmentWithout({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}));
    QCOMPARE(run.ExitCode, 2);
    // One newline means a single line of message, with no further output from the toolkit.
    QCOMPARE(run.Err.count('\n'), 1);
    QVERIFY(run.Err.contains("--headless"));
  }
};

// Creates a QCoreApplication only, so the tests themselves run on a machine without a display.
QTEST_GUILESS_MAIN(THeadlessTest)
#include "headless_test.moc"
