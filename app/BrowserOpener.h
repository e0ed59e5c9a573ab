#pragma once
// Opens a URL in the desktop's default browser through xdg-open, without a shell and
// without waiting for it.

#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include <sys/types.h>

namespace app {

class TBrowserOpener : public QObject {
  Q_OBJECT
public:
  explicit TBrowserOpener(QObject* parent = nullptr, std::string opener = "xdg-open");
  ~TBrowserOpener() override;

  // Starts the opener on url and returns at once. A missing opener is ignored; the
  // result is never reported, as with any desktop shell call.
  void Open(const std::string& url);

  // Openers started and not yet reaped.
  size_t PendingCount() const { return FChildren.size(); }

private:
  void Reap();

  std::string FOpener;
  std::vector<pid_t> FChildren;
  QTimer FReapTimer; // polls while children are pending, so none stays a zombie
};

} // namespace app
