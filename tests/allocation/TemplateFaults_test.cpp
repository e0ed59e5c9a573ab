// A template read that runs out of memory must give its descriptors back: the page
// is read afresh for every request, so each leak would cost one more descriptor.

#include <new>
#include <string>

#include <gtest/gtest.h>

#include "AllocationHook.h"
#include "web/PageProducer.h"
#include "web/WebTestSupport.h"

namespace {

TEST(TemplateFaults, FailedAllocationWhileReadingClosesTheFile) {
  webtest::TScratchDirectory dir;
  // Line feeds keep every line short; the size makes the read grow its buffer past 1 MiB.
  std::string page;
  while (page.size() < (2u << 20))
    page += std::string(100, 'x') + "\n";
  const std::string file = dir.Write("templates/big.html", page);
  ASSERT_EQ(web::ReadTemplateFile(file).size(), page.size());

  const size_t before = allocation::OpenDescriptors();
  for (int i = 0; i < 3; ++i) {
    allocation::FailNextOnThisThread(1u << 20);
    EXPECT_THROW(web::ReadTemplateFile(file), std::bad_alloc);
    allocation::Disarm();
  }
  EXPECT_EQ(allocation::OpenDescriptors(), before);
}

TEST(TemplateFaults, FailedAllocationWhileSearchingANameClosesTheDirectory) {
  webtest::TScratchDirectory dir;
  dir.Write("templates/page.html", "page");
  // Only this entry's name is long enough to meet the armed failure.
  const std::string longName(250, 'n');
  dir.Write("templates/" + longName, "");

  const size_t before = allocation::OpenDescriptors();
  allocation::FailNextOnThisThread(longName.size());
  EXPECT_THROW(web::DataFileName("TEMPLATES\\PAGE.html"), std::bad_alloc);
  allocation::Disarm();
  EXPECT_EQ(allocation::OpenDescriptors(), before);
  EXPECT_EQ(web::DataFileName("TEMPLATES\\PAGE.html"), dir.Path() + "/templates/page.html");
}

} // namespace
