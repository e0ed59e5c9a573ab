/*
 * Exercises the table that maps writer names to factories for writer descriptors, and the
 * splitting of mask lists. Registering stores a callable, and GetWriter looks it up by name to
 * give a descriptor, which in turn describes its files and creates the writer. The table is static
 * and shared by all tests in the process, so a test that changes it has to put it back before it
 * ends.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "proxy/JavaScriptProxyWriter.h"
#include "proxy/ProxyErrors.h"
#include "proxy/ProxyWriter.h"

namespace {

using proxy::TDSProxyWriterFactory;

// Gives the message of a failed lookup. The fixed text for a successful one differs from the
// expected messages, so an absent exception shows up as a mismatch.
std::string ErrorOf(std::string_view name) {
  try {
    TDSProxyWriterFactory::GetWriter(name);
  } catch (const proxy::TDSProxyException& e) {
    return e.what();
  }
  return "no error";
}

// A descriptor recognizable only by its file extension, which tells the tests which registration
// answered. It creates no writer, so use nothing but its descriptions.
class TTestDescriptor : public proxy::TDSProxyWriter {
public:
  explicit TTestDescriptor(std::string ext) : FExt(std::move(ext)) {}
  std::unique_ptr<proxy::TDSCustomProxyWriter> CreateProxyWriter() const override {
    return nullptr;
  }
  proxy::TDSProxyWriterProperties Properties() const override { return {}; }
  std::vector<proxy::TDSProxyFileDescription> FileDescriptions() const override {
    return {{"implementation", FExt}};
  }

private:
  std::string FExt;
};

proxy::TDSProxyWriterClass DescriptorWithExt(std::string ext) {
  // The closure owns a copy of ext and makes a new descriptor at each call, so it can stay
  // registered after this function returns.
  return [ext] { return std::make_unique<TTestDescriptor>(ext); };
}

TEST(ProxyWriterFactory, JavaScriptWriterIsThereFromStartUp) {
  EXPECT_TRUE(TDSProxyWriterFactory::HasWriter("Java Script REST"));
  auto names = TDSProxyWriterFactory::RegisteredWritersList();
  EXPECT_NE(std::find(names.begin(), names.end(), "Java Script REST"), names.end());

  // The lower-case name must find the entry registered as "Java Script REST".
  auto descriptor = TDSProxyWriterFactory::GetWriter("java script rest");
  ASSERT_NE(dynamic_cast<proxy::TDSClientProxyWriterJavaScript*>(descriptor.get()), nullptr);
  auto properties = descriptor->Properties();
  EXPECT_EQ(properties.DefaultExcludeClasses, "DSMetadata");
  EXPECT_EQ(properties.DefaultExcludeMethods, "AS_*");
  EXPECT_EQ(properties.DefaultEncoding, proxy::TDSProxyEncoding::UTF8);
  auto files = descriptor->FileDescriptions();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].ID, "implementation");
  EXPECT_EQ(files[0].DefaultFileExt, ".js");

  auto writer = descriptor->CreateProxyWriter();
  // A borrowed pointer; writer keeps ownership and must outlive its use.
  auto* js = dynamic_cast<proxy::TDSJavaScriptProxyWriter*>(writer.get());
  ASSERT_NE(js, nullptr);
  EXPECT_TRUE(js->GenerateURLFunctions);
}

TEST(ProxyWriterFactory, LookupErrorsNameTheWriter) {
  // An empty name has its own message; other failed lookups quote the name exactly as it was
  // given.
  EXPECT_EQ(ErrorOf(""), "Proxy writer not specified");
  EXPECT_EQ(ErrorOf("Java Script"), "Unknown proxy writer: Java Script");
  // Case is ignored but blanks are not: the trailing one makes this a different name.
  EXPECT_EQ(ErrorOf("Java Script REST "), "Unknown proxy writer: Java Script REST ");
  EXPECT_FALSE(TDSProxyWriterFactory::HasWriter("Java Script"));
}

TEST(ProxyWriterFactory, RegisterReplaceAndUnregisterIgnoreCase) {
  TDSProxyWriterFactory::RegisterWriter("Test Writer A", DescriptorWithExt(".a"));
  TDSProxyWriterFactory::RegisterWriter("Test Writer B", DescriptorWithExt(".b"));
  // Replacing keeps the first spelling and place.
  TDSProxyWriterFactory::RegisterWriter("TEST WRITER A", DescriptorWithExt(".a2"));

  auto names = TDSProxyWriterFactory::RegisteredWritersList();
  auto a = std::find(names.begin(), names.end(), "Test Writer A");
  auto b = std::find(names.begin(), names.end(), "Test Writer B");
  ASSERT_NE(a, names.end());
  ASSERT_NE(b, names.end());
  EXPECT_LT(a, b);
  // Together with the order check, this shows that the second registration replaced the factory
  // inside the existing entry instead of adding one.
  EXPECT_EQ(std::count(names.begin(), names.end(), "TEST WRITER A"), 0);
  EXPECT_EQ(TDSProxyWriterFactory::GetWriter("test writer a")->FileDescriptions()[0].DefaultFileExt,
            ".a2");

  TDSProxyWriterFactory::UnregisterWriter("test writer A");
  // Removing an unknown name is silently accepted.
  TDSProxyWriterFactory::UnregisterWriter("Not Registered");
  EXPECT_FALSE(TDSProxyWriterFactory::HasWriter("Test Writer A"));
  EXPECT_EQ(ErrorOf("Test Writer A"), "Unknown proxy writer: Test Writer A");
  EXPECT_TRUE(TDSProxyWriterFactory::HasWriter("Test Writer B"));
  // Removes the remaining test entry, so the shared table is left as it was found.
  TDSProxyWriterFactory::UnregisterWriter("Test Writer B");
  EXPECT_TRUE(TDSProxyWriterFactory::HasWriter("Java Script REST"));
}

TEST(ProxyWriterFactory, TableComesBackAfterLastEntryLeaves) {
  // A separate copy of the names, so entries can be removed while looping over it.
  auto before = TDSProxyWriterFactory::RegisteredWritersList();
  for (const auto& name : before)
    TDSProxyWriterFactory::UnregisterWriter(name);
  EXPECT_TRUE(TDSProxyWriterFactory::RegisteredWritersList().empty());
  EXPECT_EQ(ErrorOf("Java Script REST"), "Unknown proxy writer: Java Script REST");

  // Also restores the entry for other tests, which expect the JavaScript writer to be registered
  // whatever order they run in.
  TDSProxyWriterFactory::RegisterWriter(
      "Java Script REST", [] { return std::make_unique<proxy::TDSClientProxyWriterJavaScript>(); });
  EXPECT_TRUE(TDSProxyWriterFactory::HasWriter("Java Script REST"));
}

struct TSplitCase {
  const char* Name;
  const char* Text;
  std::vector<std::string> Masks;
};

// Keeps test listings readable: the row's text, not its bytes.
void PrintTo(const TSplitCase& row, std::ostream* out) { *out << '"' << row.Text << '"'; }

// Commas and semicolons both separate. Each piece is trimmed at its ends, and empty ones are
// dropped: ",;A,, ;B;" splits into seven pieces, of which only A and B remain. Blanks inside a
// mask are kept.
const TSplitCase SplitCases[] = {
    {"Empty", "", {}},
    {"Blank", "  \t ", {}},
    {"One", "DSMetadata", {"DSMetadata"}},
    {"CommaAndSemicolon", "A*,B?;C", {"A*", "B?", "C"}},
    {"Trimmed", "  A* ; B  ", {"A*", "B"}},
    {"EmptyItemsDropped", ",;A,, ;B;", {"A", "B"}},
    {"InnerBlanksKept", "Echo String", {"Echo String"}},
};

class MaskListSplit : public testing::TestWithParam<TSplitCase> {};

TEST_P(MaskListSplit, YieldsTrimmedMasks) {
  EXPECT_EQ(proxy::SplitMaskList(GetParam().Text), GetParam().Masks);
}

INSTANTIATE_TEST_SUITE_P(Cases, MaskListSplit, testing::ValuesIn(SplitCases),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
