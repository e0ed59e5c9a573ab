/*
 * Turns an exception into a caption and a text, then hands both to the installed reporter or, when
 * none is installed, to a modal message box. The reporter lives in one function-local static that
 * SetErrorReporter replaces and ShowException reads on each call.
 */
#include "app/ErrorBox.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace app {

namespace {

TErrorReporter& Reporter() {
  static TErrorReporter reporter;
  return reporter;
}

void ShowErrorBox(const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok,
                  QApplication::activeWindow());
  // Messages carry typed text; it must never be read as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

} // namespace

QString ApplicationTitle(const QString& programPath) {
  QString name = QFileInfo(programPath).fileName();
  // Without a dot indexOf gives -1, and left(-1) keeps the whole name. "/opt/MyTool.bin" becomes
  // "Mytool".
  name = name.left(name.indexOf('.'));
  // A leading surrogate pair is one character in two units, so both stay out of the lowercasing.
  const qsizetype first = !name.isEmpty() && name.front().isHighSurrogate() ? 2 : 1;
  return name.left(first) + name.mid(first).toLower();
}

void SetErrorReporter(TErrorReporter reporter) {
  Reporter() = std::move(reporter);
}

void ShowException(const std::exception& error) {
  const QString caption = ApplicationTitle(QCoreApplication::applicationFilePath());
  const QString text = QString::fromStdString(runner::WithFullStop(error.what()));
  if (Reporter())
    Reporter()(caption, text);
  else
    ShowErrorBox(caption, text);
}

} // namespace app
