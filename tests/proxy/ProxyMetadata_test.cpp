/*
 * Checks how flat method-parameter rows become a tree of classes, methods and parameters, and how
 * a provider hands out a loader that fills such a tree. Tests build a table, usually row by row
 * with AddMethod, pass it to LoadMetadata and inspect Classes. A parameterized suite covers the
 * values a method derives from its parameter list. The last tests put a provider between table and
 * metadata: it needs a server before it gives out a loader, and its table source is replaced by a
 * lambda, so no running host is involved.
 */
#include "proxy/ProxyMetadata.h"

#include <gtest/gtest.h>

#include "proxy/MetaDataProvider.h"
#include "proxy/ProxyErrors.h"
#include "proxy/ProxyTestSupport.h"

namespace {

using namespace proxytest;
using proxy::TDSProxyMetadata;
using proxy::TDSProxyMethod;

std::vector<std::string> ClassNames(const TDSProxyMetadata& m) {
  std::vector<std::string> names;
  for (const auto& c : m.Classes)
    names.push_back(c.ProxyClassName);
  return names;
}

std::vector<std::string> MethodNames(const proxy::TDSProxyClass& c) {
  std::vector<std::string> names;
  for (const auto& method : c.Methods)
    names.push_back(method.ProxyMethodName);
  return names;
}

TEST(ProxyMetadata, LoadsProgramTableInHostOrder) {
  TDSProxyMetadata metadata;
  metadata.LoadMetadata(ProgramTable());

  // Asserted rather than expected, because the lines below index Classes 0 to 2.
  ASSERT_EQ(ClassNames(metadata),
            (std::vector<std::string>{"DSAdmin", "DSMetadata", "TServerMethods1"}));
  // DSAdmin has 18 methods of its own plus the 13 shared ones, DSMetadata 3 plus the same 13.
  // Index 30 is therefore the last shared method.
  EXPECT_EQ(metadata.Classes[0].Methods.size(), 31u);
  EXPECT_EQ(metadata.Classes[1].Methods.size(), 16u);
  EXPECT_EQ(MethodNames(metadata.Classes[2]),
            (std::vector<std::string>{"EchoString", "ReverseString"}));
  EXPECT_EQ(metadata.Classes[0].Methods[0].ProxyMethodName, "GetPlatformName");
  EXPECT_EQ(metadata.Classes[0].Methods[30].ProxyMethodName, "NotifyObject");

  const TDSProxyMethod& echo = metadata.Classes[2].Methods[0];
  EXPECT_EQ(echo.MethodAlias, "TServerMethods1.EchoString");
  // EchoString takes one argument but has two parameters: its result row becomes a trailing
  // parameter with an empty name and direction dcReturn.
  ASSERT_EQ(echo.Parameters.size(), 2u);
  EXPECT_EQ(echo.Parameters[0].ParameterName, "Value");
  EXPECT_EQ(echo.Parameters[0].ParameterDirection, server::dcIn);
  EXPECT_EQ(echo.Parameters[0].DataType, 26);
  EXPECT_EQ(echo.Parameters[0].TypeName, "string");
  EXPECT_EQ(echo.Parameters[1].ParameterName, "");
  EXPECT_EQ(echo.Parameters[1].ParameterDirection, server::dcReturn);
}

TEST(ProxyMetadata, MethodWithoutParametersOrResultIsKeptEmpty) {
  TMethodParametersTable table;
  // AddMethod writes a result row even for nullopt. That row is what makes the method known at
  // all, yet it must not turn into a parameter.
  AddMethod(table, "TC", "Nothing", {}, std::nullopt);
  AddMethod(table, "TC", "Other", {}, StrResult);
  TDSProxyMetadata metadata;
  metadata.LoadMetadata(table);

  ASSERT_EQ(metadata.Classes.size(), 1u);
  ASSERT_EQ(MethodNames(metadata.Classes[0]), (std::vector<std::string>{"Nothing", "Other"}));
  const TDSProxyMethod& nothing = metadata.Classes[0].Methods[0];
  EXPECT_TRUE(nothing.Parameters.empty());
  EXPECT_FALSE(nothing.HasReturnValue());
  EXPECT_EQ(nothing.ReturnParameter(), nullptr);
}

TEST(ProxyMetadata, ResultRowWithTypeZeroAddsNoParameter) {
  TMethodParametersTable table;
  // The table holds two rows, A and a result whose type code is 0. The zero code means no result,
  // so one parameter remains.
  AddMethod(table, "TC", "M", {Str("A")}, TResult{"", 0, ""});
  TDSProxyMetadata metadata;
  metadata.LoadMetadata(table);
  ASSERT_EQ(metadata.Classes[0].Methods[0].Parameters.size(), 1u);
  EXPECT_FALSE(metadata.Classes[0].Methods[0].HasReturnValue());
}

TEST(ProxyMetadata, GroupsOnlyConsecutiveRows) {
  TMethodParametersTable table;
  AddMethod(table, "TA", "M", {}, StrResult);
  AddMethod(table, "TB", "M", {}, StrResult);
  AddMethod(table, "TA", "N", {}, StrResult);
  // Same method name twice in a row is one method; split by another it is two.
  AddMethod(table, "TA", "N", {Str("X")}, std::nullopt);
  AddMethod(table, "TA", "O", {}, std::nullopt);
  AddMethod(table, "TA", "N", {}, std::nullopt);
  TDSProxyMetadata metadata;
  metadata.LoadMetadata(table);

  ASSERT_EQ(ClassNames(metadata), (std::vector<std::string>{"TA", "TB", "TA"}));
  // The two adjacent N blocks merge into one method, while the N after O starts a new one.
  EXPECT_EQ(MethodNames(metadata.Classes[2]), (std::vector<std::string>{"N", "O", "N"}));
  // The merged N has the string result of its first block and X of its second. The untyped result
  // row that ends the second block adds nothing, which gives 2.
  EXPECT_EQ(metadata.Classes[2].Methods[0].Parameters.size(), 2u);
}

// Grouping compares class names exactly, unlike the writer factory, whose lookups ignore case.
TEST(ProxyMetadata, ClassNamesDifferingInCaseAreDistinct) {
  TMethodParametersTable table;
  AddMethod(table, "TA", "M", {}, StrResult);
  AddMethod(table, "ta", "M", {}, StrResult);
  TDSProxyMetadata metadata;
  metadata.LoadMetadata(table);
  EXPECT_EQ(ClassNames(metadata), (std::vector<std::string>{"TA", "ta"}));
}

TEST(ProxyMetadata, LoadReplacesEarlierContent) {
  TDSProxyMetadata metadata;
  metadata.LoadMetadata(ProgramTable());
  TMethodParametersTable table;
  AddMethod(table, "TOnly", "M", {}, std::nullopt);
  metadata.LoadMetadata(table);
  EXPECT_EQ(ClassNames(metadata), (std::vector<std::string>{"TOnly"}));

  // An empty table is valid input: it clears what was loaded before.
  metadata.LoadMetadata({});
  EXPECT_TRUE(metadata.Classes.empty());
}

TEST(ProxyMetadata, DirectionComesFromTheDataBaseDirectionColumn) {
  TMethodParametersTable table;
  AddMethod(table, "TC", "M", {Str("V")}, std::nullopt);
  // AddMethod fills both direction columns with the same value, so they are set apart here to show
  // which one is read.
  table[0].ParameterDirection = server::dcIn; // a value-object parameter
  table[0].DBParameterDirection = server::dcInOut;
  TDSProxyMetadata metadata;
  metadata.LoadMetadata(table);
  EXPECT_EQ(metadata.Classes[0].Methods[0].Parameters[0].ParameterDirection, server::dcInOut);
}

struct TDerivedCase {
  const char* Name;
  std::vector<TParam> Params;
  std::optional<TResult> Result;
  // ParameterCount includes the result; InputCount and OutputCount leave it out. An in/out
  // parameter counts on both sides: AllDirections has In, Out, Both and a result, giving 4
  // parameters, 2 inputs and 2 outputs.
  int ParameterCount, InputCount, OutputCount;
  // HasUserType needs type code 37 and a type name that is not a JSON class, on a parameter or on
  // the result. The name check ignores case, as "tjsonArray" shows, and TCustomer with code 26
  // does not count.
  bool HasReturnValue, HasUserType;
};

const TDerivedCase DerivedCases[] = {
    {"NoParametersNoResult", {}, std::nullopt, 0, 0, 0, false, false},
    {"InAndResult", {Str("A")}, StrResult, 2, 1, 0, true, false},
    {"AllDirections",
     {Str("In"), {"Out", "string", 26, server::dcOut}, {"Both", "string", 26, server::dcInOut}},
     BoolResult,
     4,
     2,
     2,
     true,
     false},
    {"JsonClassesAreNotUserTypes",
     {Json("A"), Json("B", "tjsonArray")},
     std::nullopt,
     2,
     2,
     0,
     false,
     false},
    {"ObjectIsUserType", {Str("A"), Obj("Msg")}, BoolResult, 3, 2, 0, true, true},
    {"UserTypeResult", {}, TResult{"TCustomer", 37, "Unit1"}, 1, 0, 0, true, true},
    {"NonJsonCodeIsNoUserType", {{"A", "TCustomer", 26}}, std::nullopt, 1, 1, 0, false, false},
};

class ProxyMetadataDerived : public testing::TestWithParam<TDerivedCase> {};

TEST_P(ProxyMetadataDerived, CountsFollowParameters) {
  const TDerivedCase& c = GetParam();
  TMethodParametersTable table;
  AddMethod(table, "TC", "M", c.Params, c.Result);
  TDSProxyMetadata metadata;
  metadata.LoadMetadata(table);
  // at() throws on an empty list, so a failed load ends the test instead of reading past the end.
  const TDSProxyMethod& method = metadata.Classes.at(0).Methods.at(0);
  EXPECT_EQ(method.ParameterCount(), c.ParameterCount);
  EXPECT_EQ(method.InputCount(), c.InputCount);
  EXPECT_EQ(method.OutputCount(), c.OutputCount);
  EXPECT_EQ(method.HasReturnValue(), c.HasReturnValue);
  EXPECT_EQ(method.HasParametersWithUserType(), c.HasUserType);
  if (c.HasReturnValue) {
    // Compares addresses: ReturnParameter must point at the last element inside Parameters, not at
    // a copy.
    EXPECT_EQ(method.ReturnParameter(), &method.Parameters.back());
  }
}

// Name becomes part of the test name, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProxyMetadataDerived, testing::ValuesIn(DerivedCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// --- Provider and loader

TEST(ServerMetaDataProvider, HasNoLoaderWithoutServer) {
  proxy::TDSServerMetaDataProvider provider({.Name = "DSServerMetaDataProvider1"});
  EXPECT_FALSE(provider.HasProvider());
  EXPECT_EQ(provider.GetProvider(), nullptr);

  // HasProvider and GetProvider depend on the server link alone and follow each change of it, in
  // both directions.
  provider.SetServer(FakeServer());
  EXPECT_TRUE(provider.HasProvider());
  provider.SetServer(nullptr);
  EXPECT_FALSE(provider.HasProvider());
  EXPECT_EQ(provider.GetProvider(), nullptr);
}

TEST(ServerMetaDataProvider, LoaderReadsTheHostTableAtEachLoad) {
  proxy::TDSServerMetaDataProvider provider;
  TMethodParametersTable current = ProgramTable();
  provider.SetServer(FakeServer());
  // The lambda captures current by reference, so later changes to it reach a loader that was
  // handed out earlier.
  provider.SetTableSourceForTesting(
      [&current](server::TDSServer&) -> std::optional<TMethodParametersTable> { return current; });
  auto loader = provider.GetProvider();
  ASSERT_NE(loader, nullptr);

  TDSProxyMetadata metadata;
  loader->Load(metadata);
  EXPECT_EQ(metadata.Classes.size(), 3u);

  current.clear();
  AddMethod(current, "TNew", "M", {}, std::nullopt);
  // The same loader goes from 3 classes to 1, which shows that it keeps no copy of the table.
  loader->Load(metadata);
  EXPECT_EQ(ClassNames(metadata), (std::vector<std::string>{"TNew"}));
}

TEST(ServerMetaDataProvider, LoaderWithoutConnectionRaises) {
  proxy::TDSServerMetaDataProvider provider;
  provider.SetServer(FakeServer());
  // A source returning nullopt means that no table could be had. It has to raise, whereas an empty
  // table given to LoadMetadata merely leaves no classes.
  provider.SetTableSourceForTesting(
      [](server::TDSServer&) -> std::optional<TMethodParametersTable> { return std::nullopt; });
  TDSProxyMetadata metadata;
  metadata.LoadMetadata(ProgramTable());
  try {
    provider.GetProvider()->Load(metadata);
    FAIL() << "no error";
  } catch (const proxy::TDSProxyException& e) {
    EXPECT_STREQ(e.what(), "No connection");
  }
}

} // namespace
