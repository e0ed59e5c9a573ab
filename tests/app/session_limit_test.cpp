// The program with a small --max-sessions, flooded with calls that make a new session
// each while one client keeps its session: memory stays flat, the kept session keeps
// answering, and a session left idle meanwhile is refused as expired.

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include "Sockets.h"

using testing_sockets::Exchange;
using testing_sockets::FreePort;

namespace {

const std::string Call = "/ds/rest/TServerMethods1/ReverseString/abc";

std::string Get(const std::string& sessionId = {}) {
  std::string request = "GET " + Call + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!sessionId.empty())
    request += "Pragma: dssession=" + sessionId + "\r\n";
  return request + "\r\n";
}

std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string SessionOf(const std::string& response) {
  static const QRegularExpression pragma("\r\nPragma: dssession=([0-9.]+),");
  const auto match = pragma.match(QString::fromStdString(response));
  return match.hasMatch() ? match.captured(1).toStdString() : std::string();
}

// Resident memory of a process in KiB, from /proc.
long ResidentKiB(qint64 pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

} // namespace

class TSessionLimitTest : public QObject {
  Q_OBJECT
private slots:
  void floodKeepsMemoryFlatAndTheUsedSession() {
    constexpr int Limit = 500;
    const uint16_t port = FreePort();
    QProcess server;
    server.start(RESTDESK_EXECUTABLE, {"--headless", "--port", QString::number(port), "--access-log",
                                       "off", "--max-sessions", QString::number(Limit)});
    QVERIFY(server.waitForStarted(10000));
    QByteArray line;
    while (!line.contains('\n') && server.waitForReadyRead(10000))
      line += server.readAllStandardOutput();
    QVERIFY2(line.startsWith("restdesk listening"), line.constData());

    const std::string kept = SessionOf(Exchange(port, Get()));
    const std::string idle = SessionOf(Exchange(port, Get()));
    QVERIFY(!kept.empty() && !idle.empty());

    // Rounds of four clients that never keep their session, half the limit of new sessions
    // a round; the kept client calls between rounds.
    int failures = 0;
    auto flood = [&](int rounds) {
      bool keptAnswered = true;
      for (int round = 0; round < rounds; ++round) {
        std::atomic<int> refused = 0;
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c)
          clients.emplace_back([&] {
            for (int i = 0; i < Limit / 8; ++i)
              if (StatusLine(Exchange(port, Get())) != "HTTP/1.1 200 OK")
                ++refused;
          });
        for (auto& client : clients)
          client.join();
        failures += refused;
        const std::string response = Exchange(port, Get(kept));
        keptAnswered = keptAnswered && StatusLine(response) == "HTTP/1.1 200 OK" &&
                       SessionOf(response) == kept;
      }
      return keptAnswered;
    };
    // Past the limit several times over before memory is first read.
    QVERIFY2(flood(8), "the kept session was refused");
    const long before = ResidentKiB(server.processId());
    QVERIFY2(flood(48), "the kept session was refused");
    const long after = ResidentKiB(server.processId());
    QCOMPARE(failures, 0);
    // 12000 sessions kept alive would take more than 5 MiB.
    QVERIFY2(after - before < 1536,
             qPrintable(QString("resident memory grew from %1 to %2 KiB").arg(before).arg(after)));

    const std::string response = Exchange(port, Get(idle));
    QCOMPARE(QString::fromStdString(StatusLine(response)), QString("HTTP/1.1 403 Session has expired"));
    QVERIFY(response.ends_with("{\"SessionExpired\":\"The specified session has expired due to "
                               "inactivity or was an invalid Session ID\"}"));
    QCOMPARE(QString::fromStdString(SessionOf(Exchange(port, Get(kept)))),
             QString::fromStdString(kept));

    server.terminate();
    QVERIFY(server.waitForFinished(30000));
    QCOMPARE(server.exitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(TSessionLimitTest)
#include "session_limit_test.moc"
