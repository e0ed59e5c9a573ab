#pragma once
// Cross-origin calls: which pages on other origins may call the server from a browser,
// the answer to their preflight, and the headers their answers carry. Off (no origin
// listed) leaves every request and answer as it is.

#include <string>
#include <vector>

#include "hosting/WebRequest.h"
#include "hosting/WebResponse.h"

namespace hosting {

struct TCorsSettings {
  // Origins as a browser names them ("https://app.example.org"); "*" lets any origin
  // in, without credentials.
  std::vector<std::string> Origins;
};

class TCorsPolicy {
public:
  TCorsPolicy() = default;
  explicit TCorsPolicy(TCorsSettings settings);

  bool Enabled() const { return !FSettings.Origins.empty(); }

  // For a request from an allowed origin, sets the headers its answer carries. Returns
  // true when the request is a preflight, which is then answered whole (204) and goes no
  // further: it opens no session and runs nothing.
  bool Apply(const TWebRequest& request, TWebResponse& response) const;

private:
  TCorsSettings FSettings;
  bool FAnyOrigin = false;
};

} // namespace hosting
