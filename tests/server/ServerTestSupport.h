#pragma once
// A host as the web module sets it up: DSServer1 with DSServerClass1 handing over
// TServerMethods1, started once both exist.

#include <memory>
#include <string>

#include "app/ServerMethodsUnit1.h"
#include "server/DSServer.h"
#include "server/UnicodeText.h"

namespace server::testing {

struct TStartedHost {
  explicit TStartedHost(std::string lifeCycle = "Session", std::string name = "DSServer1")
      : Server(std::make_unique<TDSServer>(TDSServer::TSettings{.Name = name})),
        ServerClass(std::make_unique<TDSServerClass>(TDSServerClass::TSettings{
            .Name = "DSServerClass1",
            .Server = Server.get(),
            .LifeCycle = std::move(lifeCycle),
            .OnGetClass = [](TDSServerClass&, const TServerClass*& persistentClass) {
              persistentClass = &TServerMethods1::ServerClass();
            }})) {
    Server->Loaded();
  }

  // Runs one call on a fresh connection; returns the JSON text of every output.
  std::string Call(const std::string& callText, const TJSONValue* argument = nullptr) const {
    TDSServerConnection connection(*Server);
    auto command = connection.Prepare(callText);
    for (auto& param : command->Parameters())
      if (param.IsInput()) {
        param.SetJSON(argument);
        argument = nullptr;
      }
    command->Execute();
    std::string outputs;
    for (const auto& param : command->Parameters())
      if (param.IsOutput())
        outputs += (outputs.empty() ? "" : ",") + param.GetJSON()->ToJSON();
    return outputs;
  }

  std::unique_ptr<TDSServer> Server;
  std::unique_ptr<TDSServerClass> ServerClass;
};

inline std::u16string U16(const std::string& utf8) {
  return Utf8ToUtf16(utf8);
}

} // namespace server::testing
