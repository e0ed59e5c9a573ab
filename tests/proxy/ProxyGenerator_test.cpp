/*
 * Exercises the generator from its settings to the finished file: where the file goes, how it
 * replaces an older one, which classes and methods the masks let through, and which error is
 * raised when something is missing. A common fixture joins a fed provider, a scratch directory and
 * a generator that is ready to write; a test changes one of these, calls Write, and reads the file
 * or the error message. Failure tests also look for an untouched old file and for remains in the
 * directory, because a write must either replace the target as a whole or leave it alone.
 */
#include "proxy/ProxyGenerator.h"

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "proxy/ProxyErrors.h"
#include "proxy/ProxyTestSupport.h"
#include "web/Mask.h"

namespace {

using namespace proxytest;
namespace fs = std::filesystem;

// The members are public because the Arrange functions of the failure cases are free lambdas that
// change the provider and the generator from outside.
class ProxyGeneratorTest : public testing::Test {
public:
  // Leaves the generator complete, so Write succeeds unless a test breaks something. Provider and
  // Scratch are declared before Generator and thus exist when the body uses them.
  ProxyGeneratorTest() : Generator({.Name = "DSProxyGenerator1"}) {
    FeedTable(Provider, ProgramTable());
    Generator.Settings().Writer = "Java Script REST";
    Generator.Settings().ExcludeClasses = "DSMetadata";
    Generator.SetMetaDataProvider(&Provider);
    Generator.SetTargetDirectory(Scratch.Dir());
    Generator.SetTargetUnitName("serverfunctions.js");
  }

  fs::path Target() const { return Scratch.Path() / "serverfunctions.js"; }

  // The message of the error Write() raises, or "no error".
  std::string WriteError() {
    // Turns the outcome into a string, so tests can compare messages directly and a write that
    // wrongly succeeds shows up as "no error".
    try {
      Generator.Write();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  // Entries of the scratch directory other than the target.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    // Looks at the top level only and lists whatever is not the target, which would reveal a
    // temporary file left by a write.
    for (const auto& entry : fs::directory_iterator(Scratch.Path()))
      if (entry.path() != Target())
        names.push_back(entry.path().filename().string());
    return names;
  }

  // The order of these members matters: the generator holds a pointer to the provider, and being
  // declared last it is destroyed first.
  TScratchDir Scratch;
  proxy::TDSServerMetaDataProvider Provider{{.Name = "DSServerMetaDataProvider1"}};
  proxy::TDSProxyGenerator Generator;
};

TEST_F(ProxyGeneratorTest, WritesProxyAndKeepsSettings) {
  Generator.Write();
  std::string text = ReadFile(Target());
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF// \r\n", 0), 0u);
  EXPECT_NE(text.find("function DSAdmin(connectionInfo)"), std::string::npos);
  EXPECT_NE(text.find("function TServerMethods1(connectionInfo)"), std::string::npos);
  EXPECT_EQ(text.find("DSMetadata"), std::string::npos);
  EXPECT_TRUE(Leftovers().empty());

  // The settings must read the same after the write, so a caller can use the generator again
  // without setting them anew.
  EXPECT_EQ(Generator.Settings().TargetDirectory, Scratch.Dir());
  EXPECT_EQ(Generator.Settings().TargetUnitName, "serverfunctions.js");
  EXPECT_EQ(Generator.Settings().Writer, "Java Script REST");
}

TEST_F(ProxyGeneratorTest, ReplacesOldFileWholeAndKeepsItsMode) {
  // Filler the proxy cannot contain by chance, so any remainder of the old content is easy to
  // find.
  WriteFile(Target(), std::string(100000, 'x'));
  ::chmod(Target().c_str(), 0640);
  Generator.Write();
  std::string text = ReadFile(Target());
  // Searches for a run of 21 letters, far longer than any name could produce, instead of a single
  // x.
  EXPECT_EQ(text.find('x' + std::string(20, 'x')), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 6), "};\r\n\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(Target().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Uses the same generator twice with different rows. The second file must hold the new class
// alone, so nothing from the first run may be kept or merged.
TEST_F(ProxyGeneratorTest, EachWriteReadsTheHostAgain) {
  Generator.Write();
  TMethodParametersTable table;
  AddMethod(table, "TLater", "Ping", {}, std::nullopt);
  FeedTable(Provider, table);
  Generator.Write();
  std::string text = ReadFile(Target());
  EXPECT_NE(text.find("function TLater(connectionInfo)"), std::string::npos);
  EXPECT_EQ(text.find("TServerMethods1"), std::string::npos);
}

// Whatever the mask's own error says.
std::string MaskError(const std::string& mask) {
  try {
    web::TMask compiled(mask);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "valid mask";
}

struct TFailureCase {
  // Names the test, and is also compared in the test body to recognise the case that needs a free
  // target path.
  const char* Name;
  // Breaks one thing in a fixture that is otherwise ready to write.
  std::function<void(ProxyGeneratorTest&)> Arrange;
  std::string Message; // "%t" stands for the target's full path
};

// Combines the existing fixture with a parameter; WithParamInterface is used because the base
// already derives from testing::Test.
class ProxyGeneratorFailure : public ProxyGeneratorTest,
                              public testing::WithParamInterface<TFailureCase> {};

// Built before the tests run, which is also when MaskError is called. A missing provider and a
// provider without a server give the same message, and a writer name must match in full: "Java
// Script" is not accepted for "Java Script REST".
const TFailureCase FailureCases[] = {
    {"WriterEmpty", [](auto& t) { t.Generator.Settings().Writer = ""; },
     "Proxy writer not specified"},
    {"WriterUnknown", [](auto& t) { t.Generator.Settings().Writer = "Java Script"; },
     "Unknown proxy writer: Java Script"},
    {"NoProvider", [](auto& t) { t.Generator.SetMetaDataProvider(nullptr); }, "No proxy meta data"},
    {"ProviderWithoutServer", [](auto& t) { t.Provider.SetServer(nullptr); }, "No proxy meta data"},
    {"NoConnection",
     [](auto& t) {
       // Replaces the table source by one that returns no table, which stands for a host that
       // cannot be reached. An empty optional is an error here, unlike a table without rows.
       t.Provider.SetTableSourceForTesting(
           [](server::TDSServer&) -> std::optional<TMethodParametersTable> {
             return std::nullopt;
           });
     },
     "No connection"},
    {"InvalidMask", [](auto& t) { t.Generator.Settings().ExcludeMethods = "[a-"; },
     MaskError("[a-")},
    {"TargetIsDirectory", [](auto& t) { fs::create_directory(t.Target()); },
     "Cannot create file \"%t\". Is a directory"},
};

TEST_P(ProxyGeneratorFailure, RaisesAndLeavesOldFileAlone) {
  const TFailureCase& c = GetParam();
  // This case creates a directory at the target path, which would fail if a file were already
  // there.
  if (c.Name != std::string("TargetIsDirectory"))
    WriteFile(Target(), "old proxy");
  c.Arrange(*this);
  std::string expected = c.Message;
  // The scratch path is known only at run time, so the two characters "%t" are replaced here.
  if (auto at = expected.find("%t"); at != std::string::npos)
    expected.replace(at, 2, Target().string());

  EXPECT_EQ(WriteError(), expected);
  // Skipped when the target is a directory, which has no content to compare.
  if (fs::is_regular_file(Target())) {
    EXPECT_EQ(ReadFile(Target()), "old proxy");
  }
  EXPECT_TRUE(Leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyGeneratorFailure, testing::ValuesIn(FailureCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The generator reports the missing directory and must not create it.
TEST_F(ProxyGeneratorTest, MissingDirectoryIsCreationError) {
  Generator.SetTargetDirectory((Scratch.Path() / "missing").string());
  EXPECT_EQ(WriteError(), "Cannot create file \"" + (Scratch.Path() / "missing").string() +
                              "/serverfunctions.js\". No such file or directory");
  EXPECT_FALSE(fs::exists(Scratch.Path() / "missing"));
}

// Two things are wrong at once, and the message shows which is noticed first: the target is tried
// before the metadata is asked for.
TEST_F(ProxyGeneratorTest, CreationErrorComesBeforeMetadataErrors) {
  Generator.SetTargetDirectory((Scratch.Path() / "missing").string());
  Generator.SetMetaDataProvider(nullptr);
  EXPECT_NE(WriteError().find("Cannot create file"), std::string::npos);
}

TEST_F(ProxyGeneratorTest, ReadOnlyTargetOrDirectoryIsCreationError) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "permissions do not bind the superuser";
  // Renaming over a file needs write permission on the directory, not on the file. The read-only
  // target must still be refused, so that a protected file is not replaced.
  WriteFile(Target(), "old proxy");
  ::chmod(Target().c_str(), 0444);
  EXPECT_EQ(WriteError(), "Cannot create file \"" + Target().string() + "\". Permission denied");
  EXPECT_EQ(ReadFile(Target()), "old proxy");

  ::chmod(Target().c_str(), 0644);
  ::chmod(Scratch.Path().c_str(), 0555);
  // Now the file is writable but no entry can be added to its directory. The directory's mode is
  // restored right after the attempt, so the scratch directory can be emptied later.
  EXPECT_EQ(WriteError(), "Cannot create file \"" + Target().string() + "\". Permission denied");
  ::chmod(Scratch.Path().c_str(), 0755);
  EXPECT_EQ(ReadFile(Target()), "old proxy");
}

// Two writers replace the target while a reader keeps opening it. The reader must see a complete
// old or new file each time.
TEST_F(ProxyGeneratorTest, ReadersNeverSeeAPartialFileWhileWritesRun) {
  // Puts a complete file in place before the reader starts, so its first read does not find the
  // target missing.
  Generator.Write();
  // Atomic because the threads share these without a lock.
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0}, partial{0};
  std::thread reader([&] {
    while (writing) {
      const std::string text = ReadFile(Target());
      ++reads;
      // A text counts as complete if it has the right start and the right end. The size test comes
      // before the subtraction, which would wrap around for fewer than six characters.
      if (text.rfind("\xEF\xBB\xBF// \r\n", 0) != 0 || text.size() < 6 ||
          text.compare(text.size() - 6, 6, "};\r\n\r\n") != 0)
        ++partial;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&] {
      // Each thread has its own generator, and the copied settings are all it gets, so both write
      // to the same target. An exception leaving the thread would end the whole program.
      proxy::TDSProxyGenerator generator(Generator.Settings());
      for (int i = 0; i < 10; ++i)
        generator.Write();
    });
  for (auto& writer : writers)
    writer.join();
  // Cleared only after both writers are done, so the reader covers their whole run; joining the
  // reader before this would wait forever.
  writing = false;
  reader.join();
  // Without at least one read, the zero in the next check would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  EXPECT_TRUE(Leftovers().empty());
}

// --- Output path

struct TPathCase {
  const char* Name;
  const char* Directory; // below the scratch directory
  const char* UnitName;
  const char* Expected; // below the scratch directory
};

// The extension is added only when the unit name itself has none: the dot in "v1.2/" does not
// count, and ".txt" or ".JS" stay as given. A directory without a trailing separator gets one, so
// "js" does not run into the file name.
const TPathCase PathCases[] = {
    {"KeepsJsExtension", "", "serverfunctions.js", "serverfunctions.js"},
    {"AddsExtensionWhenNone", "", "serverfunctions", "serverfunctions.js"},
    {"KeepsOtherExtension", "", "serverfunctions.txt", "serverfunctions.txt"},
    {"DotInDirectoryIsNoExtension", "v1.2/", "serverfunctions", "v1.2/serverfunctions.js"},
    {"SeparatorAddedToDirectory", "js", "serverfunctions.js", "js/serverfunctions.js"},
    {"LetterCaseKept", "js/", "ServerFunctions.JS", "js/ServerFunctions.JS"},
};

class ProxyGeneratorPath : public ProxyGeneratorTest,
                           public testing::WithParamInterface<TPathCase> {};

TEST_P(ProxyGeneratorPath, WritesTheNamedFile) {
  const TPathCase& c = GetParam();
  // Write does not create directories, so they must exist beforehand.
  fs::create_directories(Scratch.Path() / c.Directory);
  // Appending an empty path adds a separator, so the cases with an empty Directory pass a path
  // that already ends in one.
  Generator.SetTargetDirectory((Scratch.Path() / c.Directory).string());
  Generator.SetTargetUnitName(c.UnitName);
  Generator.Write();
  EXPECT_TRUE(fs::is_regular_file(Scratch.Path() / c.Expected));
  std::vector<std::string> files;
  // Searches below the scratch directory too, so a file written to the wrong level is found;
  // directories such as "v1.2" are left out.
  for (const auto& e : fs::recursive_directory_iterator(Scratch.Path()))
    if (e.is_regular_file())
      files.push_back(fs::relative(e.path(), Scratch.Path()).string());
  EXPECT_EQ(files, std::vector<std::string>{c.Expected});
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyGeneratorPath, testing::ValuesIn(PathCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ProxyGeneratorOutputPath, RelativeDirectoryIsMadeAbsolute) {
  // The path is resolved against the current directory and "js/.." cancels out. The unit "p" has
  // no extension, so ".js" is appended.
  EXPECT_EQ(proxy::TDSProxyGenerator::OutputPath("js/../out", "p", ".js", true),
            (fs::current_path() / "out/p.js").string());
  // A writer of several files gets each file's own extension.
  EXPECT_EQ(proxy::TDSProxyGenerator::OutputPath("/d/", "p.js", ".h", false), "/d/p.h");
}

// --- Mask lists and writer defaults

struct TSelectionCase {
  const char* Name;
  proxy::TDSProxyGeneratorSettings Masks; // only the mask lists are used
  std::vector<std::string> Present;       // text that must be in the file
  std::vector<std::string> Absent;        // text that must not
};

// Has one row for each rule under test: a plain method, one with the prefix excluded by default, a
// second class, and the metadata class.
TMethodParametersTable SelectionTable() {
  TMethodParametersTable t;
  AddMethod(t, "TServerMethods1", "EchoString", {Str("Value")}, StrResult);
  AddMethod(t, "TServerMethods1", "as_Hidden", {}, StrResult);
  AddMethod(t, "TOther", "Ping", {}, StrResult);
  AddMethod(t, "DSMetadata", "GetDatabase", {}, ReaderResult);
  return t;
}

// Takes the lists in the order include classes, exclude classes, include methods, exclude methods,
// and leaves the other settings at their defaults.
proxy::TDSProxyGeneratorSettings Masks(std::string ic, std::string ec, std::string im,
                                       std::string em) {
  proxy::TDSProxyGeneratorSettings s;
  s.IncludeClasses = std::move(ic);
  s.ExcludeClasses = std::move(ec);
  s.IncludeMethods = std::move(im);
  s.ExcludeMethods = std::move(em);
  return s;
}

// A blank list, even one holding just a space, means the default. An include mask beats an exclude
// mask but does not shut out names it fails to match: TOther stays when only "DSMetadata" is
// included. Masks ignore case, so "echostring" keeps EchoString, while EchoString_URL matches only
// "*" and goes. Lists split at semicolons and commas, and spaces around the pieces are dropped.
const TSelectionCase SelectionCases[] = {
    {"DefaultsApplyWhenBlank",
     Masks("", " ", "", ""),
     {"this.EchoString = ", "function TOther("},
     {"as_Hidden", "DSMetadata"}},
    {"OwnMethodExcludeReplacesDefault",
     Masks("", "", "", "Echo*"),
     {"this.as_Hidden = "},
     {"this.EchoString = ", "EchoString_URL"}},
    {"IncludeMaskWinsOverExclude",
     Masks("TServer*", "T*", "echostring", "*"),
     {"function TServerMethods1(", "this.EchoString = ", "\"TServerMethods1\": [\"EchoString\"]"},
     {"function TOther(", "as_Hidden", "EchoString_URL"}},
    {"MetadataClassNeverWritten",
     Masks("DSMetadata", "", "", ""),
     {"function TOther("},
     {"DSMetadata", "GetDatabase"}},
    {"MaskListsTrimmedAndSplit",
     Masks("", " TOther ;x", "", "  ; Echo* , x "),
     {"this.as_Hidden = "},
     {"function TOther(", "this.EchoString = "}},
};

class ProxyGeneratorSelection : public ProxyGeneratorTest,
                                public testing::WithParamInterface<TSelectionCase> {};

TEST_P(ProxyGeneratorSelection, FollowsMaskLists) {
  const TSelectionCase& c = GetParam();
  FeedTable(Provider, SelectionTable());
  // A reference, so the assignments change the generator itself. Only the four mask lists are
  // copied; assigning all of Masks would also wipe the writer and the target.
  auto& s = Generator.Settings();
  s.IncludeClasses = c.Masks.IncludeClasses;
  // Overwrites the "DSMetadata" the fixture had set, so where this list is blank, the absence of
  // that class comes from the generator's own rules.
  s.ExcludeClasses = c.Masks.ExcludeClasses;
  s.IncludeMethods = c.Masks.IncludeMethods;
  s.ExcludeMethods = c.Masks.ExcludeMethods;
  Generator.Write();
  std::string text = ReadFile(Target());
  for (const auto& piece : c.Present)
    EXPECT_NE(text.find(piece), std::string::npos) << "missing: " << piece;
  for (const auto& piece : c.Absent)
    EXPECT_EQ(text.find(piece), std::string::npos) << "unexpected: " << piece;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyGeneratorSelection, testing::ValuesIn(SelectionCases),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
