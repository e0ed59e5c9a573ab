// The host as the web module owns it: DSServer1 with DSServerClass1, one per instance.
#include <gtest/gtest.h>

#include "app/Unit2.h"
#include "server/DSServer.h"

namespace server {
namespace {

// Reaches the host by name alone, as a client would. Parameter 0 is the argument and parameter 1
// the result, returned as JSON text, so hi comes back with its quotes.
std::string EchoThroughHostNamed(const char* name, const char* text) {
  auto connection = TDSServerConnection::Open(name);
  auto command = connection->Prepare("TServerMethods1.EchoString");
  const TJSONString argument(text);
  command->Parameters()[0].SetJSON(&argument);
  command->Execute();
  return command->Parameters()[1].GetJSON()->ToJSON();
}

TEST(WebModuleHost, StartsWhenTheModuleHasLoaded) {
  web::TWebModule2 module;
  TDSServer& host = module.DSServer1();
  EXPECT_EQ(host.Name(), "DSServer1");
  // Nothing here starts the host; constructing the module must have done so.
  ASSERT_TRUE(host.Started());
  EXPECT_EQ(module.DSServerClass1().Server(), &host);
  EXPECT_EQ(host.LinkedComponents().back(), &module.DSServerClass1());
  const auto tables = host.Tables();
  ASSERT_EQ(tables->Classes().size(), 3u);
  EXPECT_EQ(tables->Classes()[2]->ClassName, "TServerMethods1");
  EXPECT_EQ(tables->Classes()[2]->LifeCycle, "Session");
  EXPECT_EQ(EchoThroughHostNamed("DSServer1", "hi"), R"("hi")");
}

// Both hosts bear the same name, and the older one answers to it. The first module is held by
// pointer so that it can go before the second, whose host must then take over the name.
TEST(WebModuleHost, CallsReachTheEarliestLiveModulesHost) {
  auto first = std::make_unique<web::TWebModule2>();
  web::TWebModule2 second;
  EXPECT_EQ(TDSServer::FindServer("DSServer1"), &first->DSServer1());
  first.reset();
  EXPECT_EQ(TDSServer::FindServer("DSServer1"), &second.DSServer1());
  EXPECT_EQ(EchoThroughHostNamed("DSServer1", "later"), R"("later")");
}

} // namespace
} // namespace server
