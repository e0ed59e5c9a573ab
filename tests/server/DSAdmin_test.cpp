/*
 * The administration methods are called by text on a started host and their JSON answers compared
 * with fixed results. The same metadata is read in three forms: as lists and descriptions by name,
 * as tables in JSON, and as the rows the server returns directly. The row tests check those rows
 * against a golden file and check the order of classes and methods, on which the row numbers used
 * elsewhere depend.
 */
#include "server/DSAdmin.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ServerTestSupport.h"

namespace server {
namespace {

using testing::TStartedHost;

class DSAdminTest : public ::testing::Test {
protected:
  // A null argument means a call without one, while an empty text is passed on as an empty JSON
  // string. ListMethods relies on the difference: the empty class name asks for the methods of all
  // classes.
  std::string Call(const std::string& callText, const char* argument = nullptr) {
    if (!argument)
      return FHost.Call(callText);
    // The host receives a pointer to this value, so it has to live until the call has returned.
    const TJSONString value(argument);
    return FHost.Call(callText, &value);
  }

  // Turns the outcome into text that can be compared. Exceptions of other types are not caught and
  // fail the test.
  std::string ErrorOf(const std::string& callText) {
    try {
      FHost.Call(callText);
    } catch (const EDSServerError& e) {
      return e.what();
    }
    return "no error";
  }

  // GoogleTest builds a new fixture object for each test, so each one gets a freshly started host.
  TStartedHost FHost;
};

TEST_F(DSAdminTest, AnswersTheFixedResults) {
  struct Case {
    const char* CallText;
    const char* Argument;
    const char* Expected;
  };
  // Names are found without regard to case, and a description is filed under the name as it was
  // asked for: tservermethods1 stays in lower case while the aliases inside keep their declared
  // spelling. An unknown name gives null from the Describe methods and an empty list from
  // ListMethods. A mere beginning such as TServerMethods does not match.
  const Case cases[] = {
      {"DSAdmin.GetDSServerName", nullptr, R"("DSServer1")"},
      {"DSMetadata.GetDSServerName", nullptr, R"("DSServer1")"},
      {"DSAdmin.GetPlatformName", nullptr, R"("linux64")"},
      {"DSAdmin.ClearResources", nullptr, "true"},
      {"DSAdmin.ListClasses", nullptr, R"(["DSAdmin","DSMetadata","TServerMethods1"])"},
      {"DSAdmin.DescribeClass", "TServerMethods1",
       R"({"TServerMethods1":{"LifeCycle":"Session","methods":["TServerMethods1.EchoString","TServerMethods1.ReverseString"]}})"},
      {"DSAdmin.DescribeClass", "tservermethods1",
       R"({"tservermethods1":{"LifeCycle":"Session","methods":["TServerMethods1.EchoString","TServerMethods1.ReverseString"]}})"},
      {"DSAdmin.DescribeClass", "Nope", R"({"Nope":null})"},
      {"DSAdmin.ListMethods", "tServerMethods1",
       R"(["TServerMethods1.EchoString","TServerMethods1.ReverseString"])"},
      {"DSAdmin.ListMethods", "TServerMethods", "[]"},
      {"DSAdmin.DescribeMethod", "TServerMethods1.EchoString",
       R"({"TServerMethods1.EchoString":{"Value":{"direction":"In","type":"string"},"Result":{"direction":"Return","type":"string"}}})"},
      {"DSAdmin.DescribeMethod", "DSAdmin.NotifyObject",
       R"({"DSAdmin.NotifyObject":{"ChannelName":{"direction":"In","type":"string"},)"
       R"("ClientId":{"direction":"In","type":"string"},"CallbackId":{"direction":"In","type":"string"},)"
       R"("Msg":{"direction":"In","type":"TObject"},"Response":{"direction":"Out","type":"TObject"},)"
       R"("Result":{"direction":"Return","type":"Boolean"}}})"},
      {"DSAdmin.DescribeMethod", "DSAdmin.DropServerMethods",
       R"({"DSAdmin.DropServerMethods":{"MethodReader":{"direction":"In","type":"TDBReader"}}})"},
      {"DSAdmin.DescribeMethod", "TServerMethods1.Foo", R"({"TServerMethods1.Foo":null})"},
      {"DSAdmin.GetServerClasses", nullptr,
       R"({"table":"ClassTable","columns":["PackageName","ClassName","RoleName","LifeCycle"],"rows":[)"
       R"([null,"DSAdmin",null,"Session"],[null,"DSMetadata",null,"Session"],)"
       R"([null,"TServerMethods1",null,"Session"]]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Call(c.CallText, c.Argument), c.Expected) << c.CallText << " " << c.Argument;
}

TEST_F(DSAdminTest, ListsEveryAliasForAnEmptyClassName) {
  const std::string all = Call("DSAdmin.ListMethods", "");
  const auto list = ParseJSONValue(all);
  // The cast below is unchecked, so the kind has to be asserted first.
  ASSERT_EQ(list->Kind(), TJSONKind::Array);
  const auto& aliases = static_cast<const TJSONArray&>(*list);
  // 31 methods of DSAdmin, 16 of DSMetadata and 2 of TServerMethods1 make 49, which puts the last
  // one at index 48.
  ASSERT_EQ(aliases.Count(), 49u);
  EXPECT_EQ(static_cast<const TJSONString&>(aliases.Get(0)).Utf8(), "DSAdmin.GetPlatformName");
  EXPECT_EQ(static_cast<const TJSONString&>(aliases.Get(48)).Utf8(),
            "TServerMethods1.ReverseString");
}

TEST_F(DSAdminTest, TablesCarryOneRowPerMethodOrParameter) {
  const auto methods = ParseJSONValue(Call("DSAdmin.GetServerMethods"));
  const auto& methodTable = static_cast<const TJSONObject&>(*methods);
  EXPECT_EQ(methodTable.Get(u"columns")->ToJSON(),
            R"(["MethodAlias","ServerClassName","MethodName","RoleName"])");
  const auto& methodRows = static_cast<const TJSONArray&>(*methodTable.Get(u"rows"));
  ASSERT_EQ(methodRows.Count(), 49u);
  // Rows follow the order of declaration. Index 18 is the nineteenth DSAdmin method, the first of
  // those that DSMetadata has as well.
  EXPECT_EQ(methodRows.Get(18).ToJSON(),
            R"(["DSAdmin.GetDSServerName","DSAdmin","GetDSServerName",null])");

  const auto parameters = ParseJSONValue(Call("DSAdmin.GetServerMethodParameters"));
  const auto& parameterTable = static_cast<const TJSONObject&>(*parameters);
  EXPECT_EQ(parameterTable.Get(u"table")->ToJSON(), R"("MethodParametersTable")");
  EXPECT_EQ(parameterTable.Get(u"columns")->ToJSON(),
            R"(["MethodAlias","ServerClassName","MethodName","Name","ParameterTypeName",)"
            R"("ParameterTypeUnit","ParameterDirection","DBType","DBParameterDirection"])");
  const auto& rows = static_cast<const TJSONArray&>(*parameterTable.Get(u"rows"));
  // Compared with the server's own list instead of a fixed number; the golden file below pins what
  // that list contains.
  ASSERT_EQ(rows.Count(), FHost.Server->GetServerMethodParameters().size());
  // A result takes a row of its own, with no name and direction 4, so a method without arguments
  // still appears in the table. DescribeMethod shows the same entry under the name Result.
  EXPECT_EQ(rows.Get(0).ToJSON(),
            R"(["DSAdmin.GetPlatformName","DSAdmin","GetPlatformName",null,"string","",4,26,4])");
  // The last row is the result of ReverseString, so its Value argument is the one before, with
  // direction 1 for input.
  EXPECT_EQ(
      rows.Get(rows.Count() - 2).ToJSON(),
      R"(["TServerMethods1.ReverseString","TServerMethods1","ReverseString","Value","string","",1,26,1])");
}

TEST_F(DSAdminTest, MethodsOfFeaturesNotOfferedFailNamingTheMethod) {
  // These methods are listed in the tables like the others but fail when called. The calls pass no
  // arguments, so the refusal must come before any complaint about missing ones.
  const char* calls[] = {"DSAdmin.FindPackages",         "DSAdmin.CreateServerClasses",
                         "DSAdmin.GetConnection",        "DSAdmin.GetDatabaseConnectionProperties",
                         "DSAdmin.ConnectClientChannel", "DSAdmin.RegisterClientCallback",
                         "DSMetadata.NotifyObject",      "DSMetadata.GetProcedures"};
  for (const char* call : calls)
    EXPECT_EQ(ErrorOf(call), std::string(call) + " is not supported by this server");
}

// One line per row, cells separated by "|", null written as "~".
std::vector<std::string> RowsAsText(const TMethodParametersTable& table) {
  // Keeps a missing number apart from a real 0. The first row of the table comes out as
  // DSAdmin.GetPlatformName|DSAdmin|GetPlatformName|~|string||4|26|4, where ~ is the missing name
  // and the empty cell is a unit that is present but blank.
  const auto number = [](std::optional<int> value) {
    return value ? std::to_string(*value) : std::string("~");
  };
  std::vector<std::string> lines;
  for (const auto& row : table)
    lines.push_back(row.MethodAlias + "|" + row.ServerClassName + "|" + row.MethodName + "|" +
                    row.Name.value_or("~") + "|" + row.ParameterTypeName + "|" +
                    row.ParameterTypeUnit + "|" + number(row.ParameterDirection) + "|" +
                    number(row.DBType) + "|" + number(row.DBParameterDirection));
  return lines;
}

TEST(MethodParametersTable, MatchesTheGoldenRows) {
  TStartedHost host;
  std::ifstream in(std::filesystem::path(RESTDESK_TEST_DATA_DIR) /
                   "server/method_parameters_table.txt");
  // An unreadable file would otherwise look like an empty list and fail later with a misleading
  // count.
  ASSERT_TRUE(in);
  std::vector<std::string> expected;
  // Blank lines and lines that start with # are notes in the golden file, not rows.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#')
      expected.push_back(line);
  const std::vector<std::string> actual = RowsAsText(host.Server->GetServerMethodParameters());
  // The loop indexes both lists by the same number, so it must not start with different lengths.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i)
    EXPECT_EQ(actual[i], expected[i]) << "row " << i;
}

TEST(MethodParametersTable, GroupsMethodsByClassInOrder) {
  TStartedHost host;
  std::vector<std::pair<std::string, std::vector<std::string>>> classes;
  std::string lastAlias;
  for (const auto& row : host.Server->GetServerMethodParameters()) {
    // A new group starts whenever the class differs from the previous row. If the rows of a class
    // were not adjacent, it would appear twice and the count of 3 below would fail.
    if (classes.empty() || classes.back().first != row.ServerClassName)
      classes.push_back({row.ServerClassName, {}});
    // A method has one row per parameter, so just the first row of a run adds its name. The alias
    // is compared because it includes the class: GetDSServerName exists in both DSAdmin and
    // DSMetadata.
    if (row.MethodAlias != lastAlias)
      classes.back().second.push_back(row.MethodName);
    lastAlias = row.MethodAlias;
  }
  ASSERT_EQ(classes.size(), 3u);
  EXPECT_EQ(classes[0].first, "DSAdmin");
  EXPECT_EQ(classes[1].first, "DSMetadata");
  EXPECT_EQ(classes[2].first, "TServerMethods1");
  // Three methods of its own and the 13 it shares with DSAdmin, at indexes 18 to 30 there.
  EXPECT_EQ(classes[1].second.size(), 16u);
  EXPECT_EQ(classes[2].second, (std::vector<std::string>{"EchoString", "ReverseString"}));
  // The order is part of the contract: the row numbers in the table tests and the shared tail
  // checked below are counted from it.
  const std::vector<std::string> adminOrder = {"GetPlatformName",
                                               "ClearResources",
                                               "FindPackages",
                                               "FindClasses",
                                               "FindMethods",
                                               "CreateServerClasses",
                                               "DropServerClasses",
                                               "CreateServerMethods",
                                               "DropServerMethods",
                                               "GetServerClasses",
                                               "ListClasses",
                                               "DescribeClass",
                                               "ListMethods",
                                               "DescribeMethod",
                                               "GetServerMethods",
                                               "GetServerMethodParameters",
                                               "GetConnection",
                                               "GetDatabaseConnectionProperties",
                                               "GetDSServerName",
                                               "ConsumeClientChannel",
                                               "ConsumeClientChannelTimeout",
                                               "ConnectClientChannel",
                                               "ConnectClientChannelTimeout",
                                               "CloseClientChannel",
                                               "RegisterClientCallback",
                                               "RegisterClientCallbackServer",
                                               "UnregisterClientCallback",
                                               "BroadcastToChannel",
                                               "BroadcastObjectToChannel",
                                               "NotifyCallback",
                                               "NotifyObject"};
  EXPECT_EQ(classes[0].second, adminOrder);
  const std::vector<std::string> metadataHead = {"GetProcedures", "GetProcedureParameters",
                                                 "GetDatabase", "GetDSServerName"};
  // The fourth name, GetDSServerName, already belongs to the shared part, which is why the next
  // check starts at index 3 and overlaps this one by one entry.
  EXPECT_EQ(std::vector<std::string>(classes[1].second.begin(), classes[1].second.begin() + 4),
            metadataHead);
  EXPECT_EQ(std::vector<std::string>(classes[1].second.begin() + 3, classes[1].second.end()),
            std::vector<std::string>(adminOrder.begin() + 18, adminOrder.end()));
}

} // namespace
} // namespace server
