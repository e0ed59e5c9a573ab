// The window's text rules: the port integer syntax, the error box text and caption,
// and the command line.

#include <map>
#include <stdexcept>

#include <QtTest>

#include "app/ErrorBox.h"
#include "runner/CommandLine.h"
#include "runner/IntegerText.h"
#include "runner/UsersFile.h"

// Checks the functions behind the window's texts and the command line by calling them directly
// with plain values. Each case pairs an input with its expected result: slots with a _data partner
// fetch theirs by column name, the others loop over a local array. Command lines go through
// ParseCommandLine, where the mode is looked at before the fields, since many fields are compared
// only for the mode that uses them. Where a case needs a configuration file, a lambda passed as
// the reader supplies its text.
Q_DECLARE_METATYPE(runner::TRunMode)

using runner::TRunMode;

// The class has no fields, so no slot depends on what another left behind. QTest calls a _data
// slot first and then runs its partner once for each row.
class TTextRulesTest : public QObject {
  Q_OBJECT
private slots:
  // The accepted form is optional blanks, one optional sign, one optional hexadecimal prefix and
  // at least one digit, with nothing after it. The result has to fit 32 bits.
  void integerSyntax_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");
    // The default value 0 is a filler for rows that must fail; integerSyntax compares the value of
    // valid rows only.
    const auto row = [](const char* name, const char* text, bool valid, int value = 0) {
      QTest::newRow(name) << QString(text) << valid << value;
    };
    row("decimal", "81", true, 81);
    row("leading blanks", "   81", true, 81);
    row("plus", "+81", true, 81);
    row("minus", "-81", true, -81);
    row("leading zeros", "0081", true, 81);
    row("zero", "0", true, 0);
    // This and the next four rows give the five spellings of the hexadecimal prefix. Each reads 51
    // as 5 * 16 + 1 = 81.
    row("dollar hex", "$51", true, 0x51);
    row("x hex", "x51", true, 0x51);
    row("X hex", "X51", true, 0x51);
    row("0x hex", "0x51", true, 0x51);
    row("0X hex", "0X51", true, 0x51);
    row("hex letters either case", "$aBcD", true, 0xABCD);
    // The order matters: blanks, then the sign, then the prefix. The digits 10 give 16, and the
    // sign makes it -16. With the sign behind the prefix, as in "$-1" below, the text is refused.
    row("blanks then sign then hex", "  -$10", true, -16);
    row("largest decimal", "2147483647", true, 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, so the literal could not
    // simply be negated within that type.
    row("smallest decimal", "-2147483648", true, -2147483647 - 1);
    // Hexadecimal text fills the 32 bits as a pattern: $FFFFFFFF is 4294967295 unsigned and -1 as
    // a signed number. Decimal text has no such wrap, as 2147483648 is refused below.
    row("hex uses all 32 bits", "$FFFFFFFF", true, -1);
    // Nine digits, yet the value is small: the limit is on the value and not on the number of
    // digits.
    row("hex with leading zeros", "$000000051", true, 0x51);
    row("too large decimal", "2147483648", false);
    row("too small decimal", "-2147483649", false);
    // The value is 2 to the power 32, the first one that needs a 33rd bit.
    row("too large hex", "$100000000", false);
    row("empty", "", false);
    row("blanks only", "   ", false);
    // Blanks are skipped in front only, so this fails while "   81" passes.
    row("trailing blank", "81 ", false);
    row("letter l for one", "8l", false);
    row("letters", "abc", false);
    row("sign alone", "-", false);
    row("two signs", "+-1", false);
    row("blank after sign", "- 1", false);
    row("prefix alone", "$", false);
    row("0x alone", "0x", false);
    // Without a prefix the text is decimal, and a letter further on does not switch it to
    // hexadecimal.
    row("hex digit in decimal", "8a", false);
    row("non-hex after prefix", "$G1", false);
    row("sign after prefix", "$-1", false);
    row("double prefix", "0x$1", false);
    row("tab is not a blank", "\t81", false);
    row("decimal point", "81.0", false);
  }
  void integerSyntax() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, value);
    const std::optional<int32_t> parsed = runner::TryStrToInt(text.toStdString());
    // Whether there is a value is settled first, because reading an empty optional is undefined.
    QCOMPARE(parsed.has_value(), valid);
    if (valid)
      QCOMPARE(*parsed, value);
  }

  // The doubled apostrophes belong to the message itself: abc appears as ''abc''. Blanks and
  // non-ASCII letters have to come back unchanged, and the text passes through as UTF-8 in both
  // directions.
  void integerFailureNamesTheTextAsTyped_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("letters") << "abc"
                             << "''abc'' is not a valid integer value";
    QTest::newRow("empty") << ""
                           << "'''' is not a valid integer value";
    QTest::newRow("trailing blank") << "81 "
                                    << "''81 '' is not a valid integer value";
    QTest::newRow("non-ASCII") << "8\u00e9"
                               << "''8\u00e9'' is not a valid integer value";
  }
  void integerFailureNamesTheTextAsTyped() {
    QFETCH(QString, text);
    QFETCH(QString, message);
    try {
      runner::StrToInt(text.toStdString());
      // Reached only when StrToInt returns normally. An exception of another type is not caught
      // here and also fails the test.
      QFAIL("no error raised");
    } catch (const runner::EConvertError& error) {
      QCOMPARE(QString::fromStdString(error.what()), message);
    }
  }

  // The last character decides whether a full stop is added. Letters and digits get one; the
  // punctuation in these rows does not, except for the slash.
  void fullStopRule_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "abc"
                            << "abc.";
    QTest::newRow("digit") << "Socket Error # 98"
                           << "Socket Error # 98.";
    QTest::newRow("full stop") << "in use."
                               << "in use.";
    QTest::newRow("exclamation") << "stop!"
                                 << "stop!";
    QTest::newRow("closing parenthesis") << "(x)"
                                         << "(x)";
    // The comma has code 44 and the slash 47. With the full stop, 46, also left alone, the rows
    // place the boundary by character code and not by whether the character is punctuation.
    QTest::newRow("comma is below") << "a,"
                                    << "a,";
    QTest::newRow("slash is above") << "a/"
                                    << "a/.";
    QTest::newRow("apostrophes") << "''"
                                 << "''";
    // In UTF-8 the last letter ends in the byte A9, which is negative where char is signed.
    // Compared as a plain char it would fall below the boundary and get no full stop.
    QTest::newRow("non-ASCII letter") << "caf\u00e9"
                                      << "caf\u00e9.";
    // There is no last character to look at, so the text stays empty and does not become a lone
    // full stop.
    QTest::newRow("empty") << ""
                           << "";
  }
  void fullStopRule() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromStdString(runner::WithFullStop(message.toStdString())), shown);
  }

  // The title is the last part of the path, cut at its first dot, with everything after the first
  // letter in lower case. The first letter is left as it is, so restdesk does not become Restdesk.
  void applicationTitle_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/usr/lib/restdesk/restdesk"
                           << "restdesk";
    QTest::newRow("first kept, rest lowered") << "/opt/RestDesk"
                                              << "Restdesk";
    // The cut is at the first dot and not the last: Project1.Main.exe gives Project1, not
    // Project1.Main.
    QTest::newRow("cut at first dot") << "/x/Project1.Main.exe"
                                      << "Project1";
    QTest::newRow("upper case") << "PROGRAM"
                                << "Program";
    // Nothing stands before the dot, so the title is empty.
    QTest::newRow("leading dot") << "/x/.hidden"
                                 << "";
  }
  void applicationTitle() {
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(app::ApplicationTitle(path), title);
  }

  void commandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    // A column of this type works only because the enum is declared as a metatype at the top.
    QTest::addColumn<TRunMode>("mode");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QStringList>("toolkit");
    QTest::addColumn<QStringList>("bind");
    QTest::addColumn<QString>("accessLog"); // "(none)": not given
    QTest::addColumn<int>("drainSeconds");
    const QStringList none;
    const QString noLog = "(none)";
    // These are the defaults that the later rows repeat: port 8080, no addresses, no access log
    // and a drain of 10 seconds.
    QTest::newRow("nothing") << none << TRunMode::Window << "8080" << none << none << noLog << 10;
    QTest::newRow("headless") << QStringList{"--headless"} << TRunMode::Headless << "8080" << none
                              << none << noLog << 10;
    QTest::newRow("port after") << QStringList{"--headless", "--port", "8181"} << TRunMode::Headless
                                << "8181" << none << none << noLog << 10;
    QTest::newRow("port before") << QStringList{"--port", "8080", "--headless"}
                                 << TRunMode::Headless << "8080" << none << none << noLog << 10;
    QTest::newRow("port with =") << QStringList{"--headless", "--port=0"} << TRunMode::Headless
                                 << "0" << none << none << noLog << 10;
    QTest::newRow("highest port") << QStringList{"--headless", "--port", "65535"}
                                  << TRunMode::Headless << "65535" << none << none << noLog << 10;
    // A repeated --bind adds to the list in the order given, and the two ways to attach a value
    // may be mixed. A drain of 0 is a valid value, distinct from the default 10.
    QTest::newRow("service options")
        << QStringList{"--headless",       "--bind",          "127.0.0.1", "--bind=::1",
                       "--access-log=off", "--drain-seconds", "0"}
        << TRunMode::Headless << "8080" << none << QStringList{"127.0.0.1", "::1"} << "off" << 0;
    // The access log is open to the window too, unlike --bind and --port, which without --headless
    // are usage errors below.
    QTest::newRow("window with an access log")
        << QStringList{"--access-log", "/var/log/r.log"} << TRunMode::Window << "8080" << none
        << none << "/var/log/r.log" << 10;
    // --help beats both the unknown option before it and the --version after it. The 8080 in this
    // row is never compared, since commandLine stops after the mode for help.
    QTest::newRow("help wins") << QStringList{"--headless", "--bogus", "--help", "--version"}
                               << TRunMode::Help << "8080" << none << none << noLog << 10;
    QTest::newRow("short help") << QStringList{"-h"} << TRunMode::Help << "" << none << none
                                << noLog << 10;
    QTest::newRow("version") << QStringList{"--version"} << TRunMode::Version << "" << none << none
                             << noLog << 10;
    QTest::newRow("short version")
        << QStringList{"-V"} << TRunMode::Version << "" << none << none << noLog << 10;
    // Toolkit options and their values are handed on in order, untouched. They are accepted for
    // the window only; together with --headless they are an error.
    QTest::newRow("toolkit options")
        << QStringList{"-platform", "xcb"} << TRunMode::Window << "8080"
        << QStringList{"-platform", "xcb"} << none << noLog << 10;
    QTest::newRow("toolkit option with =")
        << QStringList{"-style=fusion", "-reverse"} << TRunMode::Window << "8080"
        << QStringList{"-style=fusion", "-reverse"} << none << noLog << 10;
    // A day has 86400 seconds, so 86401 is the first drain value past it. The port is stricter
    // than TryStrToInt: "$51" and " 81" are integers there but no port here.
    const struct {
      const char* Name;
      QStringList Arguments;
    } usageErrors[] = {
        {"unknown with headless", {"--headless", "--bogus"}},
        {"port without value", {"--headless", "--port"}},
        {"port without headless", {"--port", "81"}},
        {"bind without headless", {"--bind", "127.0.0.1"}},
        {"empty bind", {"--headless", "--bind="}},
        {"drain without headless", {"--drain-seconds", "3"}},
        {"drain not a number", {"--headless", "--drain-seconds", "-1"}},
        {"drain over a day", {"--headless", "--drain-seconds", "86401"}},
        {"access log without value", {"--headless", "--access-log"}},
        {"unknown without headless", {"--bogus"}},
        {"unknown with one dash", {"-bogus"}},
        {"a stray word", {"file.txt"}},
        {"toolkit option with headless", {"--headless", "-platform", "xcb"}},
        {"flag with a value", {"--headless=yes"}},
        {"empty port", {"--headless", "--port", ""}},
        {"port in hexadecimal", {"--headless", "--port", "$51"}},
        {"port with a blank", {"--headless", "--port", " 81"}},
        {"negative port", {"--headless", "--port=-1"}},
        {"port above 16 bits", {"--headless", "--port", "65536"}},
        {"port cut to 16 bits elsewhere", {"--headless", "--port", "70000"}},
        {"config without headless", {"--config", "/etc/restdesk/restdesk.conf"}},
    };
    // QTest needs a value in every column, so the ones after the mode are fillers. commandLine
    // checks only the mode and that an error text exists.
    for (const auto& row : usageErrors)
      QTest::newRow(row.Name) << row.Arguments << TRunMode::UsageError << "" << none << none
                              << noLog << 10;
  }
  void commandLine() {
    QFETCH(QStringList, arguments);
    QFETCH(TRunMode, mode);
    QFETCH(QString, port);
    QFETCH(QStringList, toolkit);
    QFETCH(QStringList, bind);
    QFETCH(QString, accessLog);
    QFETCH(int, drainSeconds);
    std::vector<std::string> argumentList;
    for (const QString& argument : arguments)
      argumentList.push_back(argument.toStdString());
    const runner::TCommandLine parsed = runner::ParseCommandLine(argumentList);
    QCOMPARE(parsed.Mode, mode);
    // The error text is present exactly when the mode is UsageError, so a caller can rely on
    // either one.
    QCOMPARE(parsed.Error.empty(), mode != TRunMode::UsageError);
    // The remaining fields are compared only for the two modes that run the program; for help,
    // version and errors the row's values mean nothing.
    if (mode != TRunMode::Window && mode != TRunMode::Headless)
      return;
    QCOMPARE(QString::fromStdString(parsed.PortText), port);
    QStringList toolkitArguments;
    for (const std::string& argument : parsed.ToolkitArguments)
      toolkitArguments << QString::fromStdString(argument);
    QCOMPARE(toolkitArguments, toolkit);
    QStringList bindAddresses;
    for (const std::string& address : parsed.BindAddresses)
      bindAddresses << QString::fromStdString(address);
    QCOMPARE(bindAddresses, bind);
    // AccessLog is optional, so "not given" can be told from any text that was given; the column
    // shows that state as "(none)".
    QCOMPARE(parsed.AccessLog ? QString::fromStdString(*parsed.AccessLog) : "(none)", accessLog);
    QCOMPARE(parsed.DrainSeconds, drainSeconds);
  }

  // Zero is both the default and an accepted value. The count needs --headless, and 1000000001 is
  // already too large.
  void maxConnectionsCommandLine() {
    const struct {
      std::vector<std::string> Arguments;
      TRunMode Mode;
      size_t MaxConnections;
    } rows[] = {
        {{"--headless"}, TRunMode::Headless, 0},
        {{"--headless", "--max-connections", "10000"}, TRunMode::Headless, 10000},
        {{"--headless", "--max-connections=0"}, TRunMode::Headless, 0},
        {{"--max-connections", "5"}, TRunMode::UsageError, 0},
        {{"--headless", "--max-connections"}, TRunMode::UsageError, 0},
        {{"--headless", "--max-connections", "-1"}, TRunMode::UsageError, 0},
        {{"--headless", "--max-connections", "1000000001"}, TRunMode::UsageError, 0},
    };
    for (const auto& row : rows) {
      const runner::TCommandLine parsed = runner::ParseCommandLine(row.Arguments);
      QCOMPARE(parsed.Mode, row.Mode);
      if (row.Mode == TRunMode::Headless)
        QCOMPARE(parsed.MaxConnections, row.MaxConnections);
    }
  }

  // --min-rate takes a size suffix, so 1K is 1024, whereas the count per client is a plain number.
  // Both default to 0 and both need --headless.
  void crowdLimitsCommandLine() {
    const struct {
      std::vector<std::string> Arguments;
      TRunMode Mode;
      size_t PerClient;
      uint64_t MinRate;
    } rows[] = {
        {{"--headless"}, TRunMode::Headless, 0, 0},
        {{"--headless", "--max-connections-per-client", "100", "--min-rate", "500"},
         TRunMode::Headless,
         100,
         500},
        {{"--headless", "--min-rate=1K", "--max-connections-per-client=0"}, TRunMode::Headless, 0,
         1024},
        {{"--min-rate", "500"}, TRunMode::UsageError, 0, 0},
        {{"--max-connections-per-client", "5"}, TRunMode::UsageError, 0, 0},
        {{"--headless", "--min-rate", "fast"}, TRunMode::UsageError, 0, 0},
        {{"--headless", "--max-connections-per-client", "-1"}, TRunMode::UsageError, 0, 0},
        {{"--headless", "--max-connections-per-client"}, TRunMode::UsageError, 0, 0},
    };
    for (const auto& row : rows) {
      const runner::TCommandLine parsed = runner::ParseCommandLine(row.Arguments);
      QCOMPARE(parsed.Mode, row.Mode);
      if (row.Mode == TRunMode::Headless) {
        QCOMPARE(parsed.MaxConnectionsPerClient, row.PerClient);
        QCOMPARE(parsed.MinRate, row.MinRate);
      }
    }
  }

  // Writing the proxy is a mode of its own: it cannot be combined with --headless or toolkit
  // options, but --help still wins over it. The directory is one argument, so a blank inside it is
  // kept.
  void writeProxyCommandLine() {
    const struct {
      std::vector<std::string> Arguments;
      TRunMode Mode;
      std::string Directory;
    } rows[] = {
        {{"--write-proxy", "out dir"}, TRunMode::WriteProxy, "out dir"},
        {{"--write-proxy=/tmp/x"}, TRunMode::WriteProxy, "/tmp/x"},
        {{"--write-proxy"}, TRunMode::UsageError, ""},
        {{"--write-proxy="}, TRunMode::UsageError, ""},
        {{"--headless", "--write-proxy", "d"}, TRunMode::UsageError, ""},
        {{"--write-proxy", "d", "-platform", "xcb"}, TRunMode::UsageError, ""},
        {{"--write-proxy", "d", "--help"}, TRunMode::Help, ""},
    };
    for (const auto& row : rows) {
      const runner::TCommandLine parsed = runner::ParseCommandLine(row.Arguments);
      QCOMPARE(parsed.Mode, row.Mode);
      if (row.Mode == TRunMode::WriteProxy)
        QCOMPARE(QString::fromStdString(parsed.ProxyDirectory),
                 QString::fromStdString(row.Directory));
    }
  }

  // The accepted range is 1 to 1000000000, with 1000000 as the default. Zero is refused here,
  // although --max-connections takes it.
  void sessionLimitCommandLine() {
    // The last row makes sure that an option name is matched whole: --max-sessionsX is unknown and
    // not --max-sessions with something attached.
    const struct {
      std::vector<std::string> Arguments;
      TRunMode Mode;
      std::size_t MaxSessions;
    } rows[] = {
        {{"--headless"}, TRunMode::Headless, 1000000},
        {{"--headless", "--max-sessions", "5000"}, TRunMode::Headless, 5000},
        {{"--max-sessions=1", "--headless"}, TRunMode::Headless, 1},
        {{"--headless", "--max-sessions", "1000000000"}, TRunMode::Headless, 1000000000},
        {{"--headless", "--max-sessions", "1000000001"}, TRunMode::UsageError, 0},
        {{"--headless", "--max-sessions", "0"}, TRunMode::UsageError, 0},
        {{"--headless", "--max-sessions", "-5"}, TRunMode::UsageError, 0},
        {{"--headless", "--max-sessions", " 5"}, TRunMode::UsageError, 0},
        {{"--headless", "--max-sessions", "1e6"}, TRunMode::UsageError, 0},
        {{"--headless", "--max-sessions="}, TRunMode::UsageError, 0},
        {{"--headless", "--max-sessions"}, TRunMode::UsageError, 0},
        {{"--max-sessions", "10"}, TRunMode::UsageError, 0},
        {{"--headless", "--max-sessionsX"}, TRunMode::UsageError, 0},
    };
    for (const auto& row : rows) {
      const runner::TCommandLine parsed = runner::ParseCommandLine(row.Arguments);
      QCOMPARE(parsed.Mode, row.Mode);
      if (row.Mode == TRunMode::Headless)
        QCOMPARE(parsed.MaxSessions, row.MaxSessions);
    }
  }

  // Sizes take the suffixes K, M and G, in capitals only, for shifts by 10, 20 and 30 bits: 64M is
  // 64 * 1048576 = 67108864. A suffix needs a number before it.
  void limitsCommandLine() {
    const uint64_t none = 0;
    // 17179869184 is 2 to the power 34, so with G the product is 2 to the power 64, which wraps to
    // 0 in 64 bits. The parser has to notice that instead of returning 0. The row with twenty
    // nines is too large even before a suffix.
    const struct {
      std::vector<std::string> Arguments;
      TRunMode Mode;
      uint64_t MaxBody;
      uint32_t ReadTimeout;
    } rows[] = {
        {{"--headless"}, TRunMode::Headless, none, 0},
        {{"--headless", "--max-body", "1000", "--read-timeout", "60"},
         TRunMode::Headless,
         1000,
         60},
        {{"--max-body=64M", "--headless", "--read-timeout=0"}, TRunMode::Headless, 64u << 20, 0},
        {{"--headless", "--max-body", "2K"}, TRunMode::Headless, 2048, 0},
        {{"--headless", "--max-body", "3G"}, TRunMode::Headless, 3ull << 30, 0},
        {{"--headless", "--max-body", "16777215G"}, TRunMode::Headless, 16777215ull << 30, 0},
        {{"--headless", "--max-body", "17179869184G"}, TRunMode::UsageError, none, 0},
        {{"--headless", "--max-body", "99999999999999999999"}, TRunMode::UsageError, none, 0},
        {{"--headless", "--max-body", "64m"}, TRunMode::UsageError, none, 0},
        {{"--headless", "--max-body", "M"}, TRunMode::UsageError, none, 0},
        {{"--headless", "--max-body", "-1"}, TRunMode::UsageError, none, 0},
        {{"--headless", "--max-body"}, TRunMode::UsageError, none, 0},
        {{"--headless", "--read-timeout", "1.5"}, TRunMode::UsageError, none, 0},
        {{"--headless", "--read-timeout", "2000001"}, TRunMode::UsageError, none, 0},
        {{"--headless", "--read-timeout="}, TRunMode::UsageError, none, 0},
        {{"--max-body", "10"}, TRunMode::UsageError, none, 0},
        {{"--read-timeout", "10"}, TRunMode::UsageError, none, 0},
        {{"--write-proxy", "d", "--max-body", "10"}, TRunMode::UsageError, none, 0},
    };
    for (const auto& row : rows) {
      const runner::TCommandLine parsed = runner::ParseCommandLine(row.Arguments);
      const QString name = QString::fromStdString(row.Arguments.back());
      // The parser's own error goes into the failure message, because the last argument alone does
      // not say which rule refused the line.
      QVERIFY2(parsed.Mode == row.Mode,
               qPrintable(name + ": " + QString::fromStdString(parsed.Error)));
      if (row.Mode != TRunMode::Headless)
        continue;
      QCOMPARE(parsed.MaxBody, row.MaxBody);
      QCOMPARE(parsed.ReadTimeoutSeconds, row.ReadTimeout);
    }
  }

  void corsOriginCommandLine() {
    using TOrigins = std::vector<std::string>;
    // Values are collected over repeated options, whichever way each is attached, and "*" is
    // accepted beside named origins. A port may follow the host, but the scheme is required.
    const struct {
      std::vector<std::string> Arguments;
      TRunMode Mode;
      TOrigins Origins;
    } rows[] = {
        {{"--headless"}, TRunMode::Headless, {}},
        {{"--headless", "--cors-origin", "https://app.example.org", "--cors-origin=*"},
         TRunMode::Headless,
         {"https://app.example.org", "*"}},
        {{"--headless", "--cors-origin", "http://127.0.0.1:5173"},
         TRunMode::Headless,
         {"http://127.0.0.1:5173"}},
        // A browser's Origin has no path, no user and no trailing slash: such a value
        // could never match, so it is refused rather than ignored.
        {{"--headless", "--cors-origin", "https://app.example.org/"}, TRunMode::UsageError, {}},
        {{"--headless", "--cors-origin", "app.example.org"}, TRunMode::UsageError, {}},
        {{"--headless", "--cors-origin", "https://"}, TRunMode::UsageError, {}},
        {{"--headless", "--cors-origin", "https://u@app.example.org"}, TRunMode::UsageError, {}},
        {{"--headless", "--cors-origin"}, TRunMode::UsageError, {}},
        {{"--cors-origin", "*"}, TRunMode::UsageError, {}},
    };
    for (const auto& row : rows) {
      const runner::TCommandLine parsed = runner::ParseCommandLine(row.Arguments);
      const QString name = QString::fromStdString(row.Arguments.back());
      QVERIFY2(parsed.Mode == row.Mode,
               qPrintable(name + ": " + QString::fromStdString(parsed.Error)));
      // The whole lists are compared, so the order on the command line and the exact spelling must
      // be kept.
      if (row.Mode == TRunMode::Headless)
        QVERIFY2(parsed.CorsOrigins == row.Origins, qPrintable(name));
    }
  }

  // --max-cache and --max-cache-total are separate options although one name begins with the
  // other, so the second row gives them different values, 4M and 64M, to show a mix-up.
  void requestLimitsCommandLine() {
    const struct {
      std::vector<std::string> Arguments;
      TRunMode Mode;
      size_t Commands;
      uint64_t Reply, Cache, CacheTotal;
      // The values in a row follow the order of these members: commands, reply, cache, total
      // cache, rate. The first and last are plain counts, the middle three are sizes that accept a
      // suffix.
      size_t Rate;
    } rows[] = {
        {{"--headless"}, TRunMode::Headless, 0, 0, 0, 0, 0},
        {{"--headless", "--max-batch-commands", "1000", "--max-reply", "16M", "--max-cache=4M",
          "--max-cache-total", "64M", "--session-rate", "10"},
         TRunMode::Headless,
         1000,
         16u << 20,
         4u << 20,
         64u << 20,
         10},
        {{"--headless", "--max-reply", "2K"}, TRunMode::Headless, 0, 2048, 0, 0, 0},
        {{"--headless", "--max-batch-commands", "-1"}, TRunMode::UsageError, 0, 0, 0, 0, 0},
        {{"--headless", "--max-reply", "16m"}, TRunMode::UsageError, 0, 0, 0, 0, 0},
        {{"--headless", "--max-cache", "x"}, TRunMode::UsageError, 0, 0, 0, 0, 0},
        {{"--headless", "--max-cache-total"}, TRunMode::UsageError, 0, 0, 0, 0, 0},
        {{"--headless", "--session-rate", "1.5"}, TRunMode::UsageError, 0, 0, 0, 0, 0},
        {{"--session-rate", "10"}, TRunMode::UsageError, 0, 0, 0, 0, 0},
    };
    for (const auto& row : rows) {
      const runner::TCommandLine parsed = runner::ParseCommandLine(row.Arguments);
      const QString name = QString::fromStdString(row.Arguments.back());
      QVERIFY2(parsed.Mode == row.Mode,
               qPrintable(name + ": " + QString::fromStdString(parsed.Error)));
      if (row.Mode != TRunMode::Headless)
        continue;
      QCOMPARE(parsed.MaxBatchCommands, row.Commands);
      QCOMPARE(parsed.MaxReply, row.Reply);
      QCOMPARE(parsed.MaxCache, row.Cache);
      QCOMPARE(parsed.MaxCacheTotal, row.CacheTotal);
      QCOMPARE(parsed.SessionRate, row.Rate);
    }
  }

  // The configuration file as --headless reads it: its keys, the command line over them, and
  // errors that name the file, the line and the key.
  void configFile() {
    // Stands in for the disk, keyed by path. The position of each faulty line matters, because the
    // expected messages below contain its number; blank lines and comment lines count too.
    const std::map<std::string, std::string> files = {
        {"/etc/restdesk/restdesk.conf", "port = 9000\n"},
        {"/srv/good.conf", "# a service\n"
                           "port = 8181\n"
                           "bind = [\"127.0.0.1\", \"::1\"]\n"
                           "access-log = \"off\"\n"
                           "max-body = \"64M\"\n"
                           "read-timeout = 30\n"
                           "max-connections-per-client = 100\n"
                           "min-rate = 500\n"},
        {"/srv/syntax.conf", "port = 8181\nbind = [\n"},
        {"/srv/unknown.conf", "port = 8181\n\nbogus = 1\n"},
        {"/srv/bad-value.conf", "port = 8181\nmax-sessions = 0\n"},
        {"/srv/bad-port.conf", "port = \"$51\"\n"},
        {"/srv/list.conf", "port = [1, 2]\n"},
        {"/srv/section.conf", "[server]\nport = 1\n"},
        {"/srv/unreadable.conf", ""},
    };
    // The reader has three outcomes: the text of the file, nullopt when there is no such file, and
    // an exception when the file exists but cannot be read. ParseCommandLine has to treat the last
    // two differently for the default file.
    const runner::TFileReader reader =
        [&files](const std::string& path) -> std::optional<std::string> {
      if (path == "/srv/unreadable.conf")
        throw std::runtime_error("cannot read /srv/unreadable.conf: Permission denied");
      const auto found = files.find(path);
      return found == files.end() ? std::nullopt : std::optional(found->second);
    };
    // Hides the default file only and passes other paths on, which gives a machine with nothing
    // installed under /etc.
    const runner::TFileReader noDefault = [&reader](const std::string& path) {
      return path == "/etc/restdesk/restdesk.conf" ? std::nullopt : reader(path);
    };
    // An empty ErrorPrefix marks a row that must parse; then PortText and Bind count. Otherwise
    // only the start of the error is compared. In the row where the command line wins, --port
    // stands before --config and still prevails, and its --bind replaces the two addresses of the
    // file instead of joining them.
    const struct {
      const char* Name;
      std::vector<std::string> Arguments;
      std::string PortText;    // when it parses
      std::string Bind;        // the addresses joined by ","
      std::string ErrorPrefix; // when it does not
    } rows[] = {
        {"the default file", {"--headless"}, "9000", "", ""},
        {"a named file", {"--headless", "--config", "/srv/good.conf"}, "8181", "127.0.0.1,::1", ""},
        {"the command line wins",
         {"--headless", "--port", "1", "--config=/srv/good.conf", "--bind", "::"},
         "1",
         "::",
         ""},
        {"syntax", {"--headless", "--config", "/srv/syntax.conf"}, "", "", "/srv/syntax.conf:2: "},
        {"unknown key",
         {"--headless", "--config", "/srv/unknown.conf"},
         "",
         "",
         "/srv/unknown.conf:3: unknown key bogus"},
        {"bad value",
         {"--headless", "--config", "/srv/bad-value.conf"},
         "",
         "",
         "/srv/bad-value.conf:2: key max-sessions needs"},
        {"the port's rule",
         {"--headless", "--config", "/srv/bad-port.conf"},
         "",
         "",
         "/srv/bad-port.conf:1: key port: '$51'"},
        {"a list for one value",
         {"--headless", "--config", "/srv/list.conf"},
         "",
         "",
         "/srv/list.conf:1: key port: takes one value"},
        {"a section",
         {"--headless", "--config", "/srv/section.conf"},
         "",
         "",
         "/srv/section.conf:1: key server: "},
        {"a missing named file",
         {"--headless", "--config", "/srv/none.conf"},
         "",
         "",
         "cannot read /srv/none.conf: No such file"},
        {"an unreadable file",
         {"--headless", "--config", "/srv/unreadable.conf"},
         "",
         "",
         "cannot read /srv/unreadable.conf: Permission"},
    };
    for (const auto& row : rows) {
      const runner::TCommandLine parsed = runner::ParseCommandLine(row.Arguments, reader);
      if (row.ErrorPrefix.empty()) {
        QVERIFY2(parsed.Mode == TRunMode::Headless,
                 (std::string(row.Name) + ": " + parsed.Error).c_str());
        QVERIFY2(parsed.PortText == row.PortText, row.Name);
        std::string bind;
        for (const std::string& address : parsed.BindAddresses)
          bind += (bind.empty() ? "" : ",") + address;
        QVERIFY2(bind == row.Bind, (std::string(row.Name) + ": " + bind).c_str());
      } else {
        QVERIFY2(parsed.Mode == TRunMode::UsageError, row.Name);
        QVERIFY2(parsed.Error.starts_with(row.ErrorPrefix),
                 (std::string(row.Name) + ": " + parsed.Error).c_str());
      }
    }
    // Parsed once more for the keys that the rows have no column for. They must reach the same
    // fields as the options, including the suffix in "64M".
    const runner::TCommandLine good =
        runner::ParseCommandLine({"--headless", "--config", "/srv/good.conf"}, reader);
    QCOMPARE(good.AccessLog.value_or(""), "off");
    QCOMPARE(good.MaxBody, uint64_t{64} << 20);
    QCOMPARE(good.ReadTimeoutSeconds, 30u);
    QCOMPARE(good.MaxConnectionsPerClient, size_t{100});
    QCOMPARE(good.MinRate, uint64_t{500});
    // The result remembers which file was used; the field stays empty when none was read, as the
    // next checks show.
    QCOMPARE(good.ConfigFile, "/srv/good.conf");
    // Without a file the built-in defaults hold; the window reads none.
    const runner::TCommandLine bare = runner::ParseCommandLine({"--headless"}, noDefault);
    QCOMPARE(bare.PortText, "8080");
    QVERIFY(bare.ConfigFile.empty());
    QCOMPARE(runner::ParseCommandLine({}, reader).ConfigFile, "");
  }

  // Each row of the option table reaches the help, and each key of the file is an option.
  void optionTableAndHelpAgree() {
    const std::string usage = runner::UsageText();
    // Walks the table itself, so an option added later is checked without a change here. Each one
    // needs a handler, a help text and a place in the usage text.
    for (const runner::TOption& option : runner::OptionTable()) {
      QVERIFY2(option.Apply && !option.Help.empty(), option.Name.data());
      // The name has to follow two blanks or a comma and a blank, so a mere mention inside another
      // word does not count.
      QVERIFY2(usage.find("  " + std::string(option.Name)) != std::string::npos ||
                   usage.find(", " + std::string(option.Name)) != std::string::npos,
               option.Name.data());
      // Dropping the two dashes must give the key: --port goes with port. Options without a key
      // cannot be set from the file and are skipped.
      if (!option.ConfigKey.empty())
        QCOMPARE(std::string(option.ConfigKey), std::string(option.Name.substr(2)));
    }
  }

  // Trusted proxies are numeric addresses or networks, so a host name is refused, and so is /40,
  // since an IPv4 address has 32 bits. --hash-password is its own mode and takes no value, so a
  // password cannot be given on the command line.
  void securityCommandLine() {
    using TArgs = std::vector<std::string>;
    const struct {
      TArgs Arguments;
      TRunMode Mode;
      std::string Users;
      bool HideAdmin;
      TArgs Proxies;
    } rows[] = {
        {{"--headless"}, TRunMode::Headless, "", false, {}},
        {{"--headless", "--users", "u", "--hide-admin"}, TRunMode::Headless, "u", true, {}},
        {{"--headless", "--trusted-proxy", "127.0.0.1", "--trusted-proxy=10.0.0.0/8",
          "--trusted-proxy", "::1"},
         TRunMode::Headless,
         "",
         false,
         {"127.0.0.1", "10.0.0.0/8", "::1"}},
        {{"--headless", "--trusted-proxy", "proxy.example"}, TRunMode::UsageError, "", false, {}},
        {{"--headless", "--trusted-proxy", "10.0.0.0/40"}, TRunMode::UsageError, "", false, {}},
        {{"--headless", "--users="}, TRunMode::UsageError, "", false, {}},
        {{"--headless", "--users"}, TRunMode::UsageError, "", false, {}},
        {{"--hide-admin"}, TRunMode::UsageError, "", false, {}},
        {{"--users", "u"}, TRunMode::UsageError, "", false, {}},
        {{"--hash-password"}, TRunMode::HashPassword, "", false, {}},
        {{"--hash-password", "secret"}, TRunMode::UsageError, "", false, {}},
    };
    for (const auto& row : rows) {
      const runner::TCommandLine parsed = runner::ParseCommandLine(row.Arguments);
      const QString name = QString::fromStdString(row.Arguments.back());
      QVERIFY2(parsed.Mode == row.Mode,
               qPrintable(name + ": " + QString::fromStdString(parsed.Error)));
      if (row.Mode != TRunMode::Headless)
        continue;
      QCOMPARE(parsed.UsersFile, row.Users);
      QCOMPARE(parsed.HideAdmin, row.HideAdmin);
      QVERIFY(parsed.TrustedProxies == row.Proxies);
    }
    // The same from the configuration file; a --trusted-proxy given replaces its list.
    const runner::TFileReader reader = [](const std::string&) -> std::optional<std::string> {
      return "users = \"/run/u\"\nhide-admin = true\ntrusted-proxy = [\"127.0.0.1\", \"::1\"]\n";
    };
    const runner::TCommandLine fromFile = runner::ParseCommandLine({"--headless"}, reader);
    QVERIFY2(fromFile.Mode == TRunMode::Headless, fromFile.Error.c_str());
    QCOMPARE(fromFile.UsersFile, std::string("/run/u"));
    QVERIFY(fromFile.HideAdmin);
    // The extra parentheses are needed: the comma inside the braces would otherwise split the
    // macro's argument in two.
    QVERIFY((fromFile.TrustedProxies == TArgs{"127.0.0.1", "::1"}));
    const runner::TCommandLine overridden =
        runner::ParseCommandLine({"--headless", "--trusted-proxy", "10.0.0.1"}, reader);
    QVERIFY((overridden.TrustedProxies == TArgs{"10.0.0.1"}));
    // A value from the file passes the same check as one from the command line, so a host name is
    // an error here as well.
    const runner::TFileReader wrong = [](const std::string&) -> std::optional<std::string> {
      return "trusted-proxy = [\"proxy\"]\n";
    };
    QVERIFY(runner::ParseCommandLine({"--headless"}, wrong).Mode == TRunMode::UsageError);
  }

  // Certificate and key come together; a separate HTTPS port needs them and another port.
  void tlsCommandLine() {
    // Port 0 may be given for both, since the system then picks two different ports. "08080"
    // clashes with the default 8080, which shows that the ports are compared as numbers and not as
    // text.
    const struct {
      std::vector<std::string> Arguments;
      std::string Error; // empty: taken
    } rows[] = {
        {{"--headless", "--tls-cert", "c", "--tls-key", "k"}, ""},
        {{"--headless", "--tls-cert", "c", "--tls-key", "k", "--tls-port", "8443"}, ""},
        {{"--headless", "--port", "0", "--tls-port", "0", "--tls-cert=c", "--tls-key=k"}, ""},
        {{"--headless", "--tls-cert", "c"}, "option --tls-cert needs --tls-key"},
        {{"--headless", "--tls-key", "k"}, "option --tls-key needs --tls-cert"},
        {{"--headless", "--tls-port", "8443"}, "option --tls-port needs --tls-cert and --tls-key"},
        {{"--headless", "--tls-cert", "c", "--tls-key", "k", "--tls-port", "08080"},
         "option --tls-port needs a port other than --port's"},
        {{"--headless", "--tls-cert", "c", "--tls-key", "k", "--tls-port", "https"},
         "option --tls-port: 'https' is not a port number (0 to 65535, in decimal)"},
        {{"--headless", "--tls-cert="}, "option --tls-cert needs a file"},
        {{"--tls-cert", "c", "--tls-key", "k"}, "option --tls-cert needs --headless"},
    };
    for (const auto& row : rows) {
      const runner::TCommandLine parsed = runner::ParseCommandLine(row.Arguments);
      // The full message is compared, so rewording an error in the parser means changing it here
      // too.
      QCOMPARE(parsed.Error, row.Error);
    }
    // Picks the second row by its index, so a row inserted above it would change what is checked
    // here.
    const runner::TCommandLine both = runner::ParseCommandLine(rows[1].Arguments);
    QCOMPARE(both.TlsCertFile, std::string("c"));
    QCOMPARE(both.TlsKeyFile, std::string("k"));
    QCOMPARE(both.TlsPortText, std::string("8443"));
    // From the configuration file, a key missing there given on the command line.
    const runner::TFileReader reader = [](const std::string&) -> std::optional<std::string> {
      // The port is a bare number in the file and still has to arrive as the text "8443".
      return "tls-cert = \"/etc/ssl/desk.crt\"\ntls-port = 8443\n";
    };
    // The rule that certificate and key belong together can be applied only after file and command
    // line are merged. The file alone lacks the key and fails, as the last check shows.
    const runner::TCommandLine fromFile =
        runner::ParseCommandLine({"--headless", "--tls-key", "/etc/ssl/desk.key"}, reader);
    QVERIFY2(fromFile.Mode == TRunMode::Headless, fromFile.Error.c_str());
    QCOMPARE(fromFile.TlsCertFile, std::string("/etc/ssl/desk.crt"));
    QCOMPARE(fromFile.TlsKeyFile, std::string("/etc/ssl/desk.key"));
    QCOMPARE(fromFile.TlsPortText, std::string("8443"));
    QCOMPARE(runner::ParseCommandLine({"--headless"}, reader).Error,
             std::string("option --tls-cert needs --tls-key"));
  }

  void usersFile() {
    // Each call to HashPassword gives a different hash for the same password, as checked below, so
    // hashes cannot be compared directly; VerifyPassword has to do it.
    const std::string hash = runner::HashPassword("pw");
    QVERIFY(hash.starts_with("$y$"));
    QVERIFY(runner::VerifyPassword("pw", hash));
    QVERIFY(!runner::VerifyPassword("pW", hash));
    QVERIFY2(!runner::VerifyPassword("pw", "pw"), "a password in the clear is no hash");
    QVERIFY(runner::HashPassword("pw") != hash);

    // One text covers the lenient parts of the format: comment and blank lines, a CRLF ending, and
    // a blank after the comma between roles. A missing roles field, as for bob, and an empty one,
    // as for cid, both mean no roles.
    const runner::TUserTable users = runner::ParseUsers(
        "# staff\n\nann:" + hash + ":staff, hr\r\nbob:" + hash + "\ncid:" + hash + ":\n", "f");
    QCOMPARE(users.size(), size_t(3));
    QVERIFY((users.at("ann").Roles == std::vector<std::string>{"staff", "hr"}));
    QVERIFY(users.at("bob").Roles.empty());
    QVERIFY(users.at("cid").Roles.empty());

    const struct {
      std::string Text;
      std::string Error;
    } faults[] = {
        {"ann\n", "f:1: expected name:hash:roles"},
        {"\n:" + hash + "\n", "f:2: expected name:hash:roles"},
        {"ann:secret:staff\n", "f:1: the hash of ann is not a yescrypt or bcrypt hash"},
        {"ann:$1$abc$def:staff\n", "f:1: the hash of ann is not a yescrypt or bcrypt hash"},
        {"ann:" + hash + "\nann:" + hash + "\n", "f:2: user ann is listed twice"},
    };
    for (const auto& fault : faults) {
      try {
        runner::ParseUsers(fault.Text, "f");
        // Runs only if the text was accepted; the faulty text is then the failure message.
        QFAIL(qPrintable(QString::fromStdString(fault.Text)));
      } catch (const std::runtime_error& error) {
        // Only the start is compared, which still fixes the line number and the user named.
        QVERIFY2(std::string(error.what()).starts_with(fault.Error), error.what());
      }
    }
  }

  // One of three variables or the toolkit's -platform option is enough to count as a display. The
  // last row sets an unrelated variable and an unrelated option, so merely having something set
  // must not be enough.
  void displayAvailable_data() {
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QStringList>("toolkit");
    QTest::addColumn<bool>("available");
    QTest::newRow("nothing") << "" << QStringList{} << false;
    QTest::newRow("X11") << "DISPLAY" << QStringList{} << true;
    QTest::newRow("Wayland") << "WAYLAND_DISPLAY" << QStringList{} << true;
    QTest::newRow("platform variable") << "QT_QPA_PLATFORM" << QStringList{} << true;
    QTest::newRow("platform option") << "" << QStringList{"-platform", "offscreen"} << true;
    QTest::newRow("other variable") << "HOME" << QStringList{"-style", "fusion"} << false;
  }
  void displayAvailable() {
    QFETCH(QString, variable);
    QFETCH(QStringList, toolkit);
    QFETCH(bool, available);
    const std::string set = variable.toStdString();
    // The lookup is passed in as a function, so the result does not depend on the session the test
    // runs in. Just the variable named by the row has a value; the others come back empty.
    const auto environment = [&set](const char* name) {
      return name == set ? std::string(":0") : std::string();
    };
    std::vector<std::string> toolkitArguments;
    for (const QString& argument : toolkit)
      toolkitArguments.push_back(argument.toStdString());
    QCOMPARE(runner::DisplayAvailable(environment, toolkitArguments), available);
  }
};

// Creates no application object at all, which suffices because these functions work on their
// arguments alone. A slot that needs an event loop or a child process would need another main
// macro.
QTEST_APPLESS_MAIN(TTextRulesTest)
#include "text_rules_test.moc"
