// Template expansion: any template either expands or fails with one of the
// template errors; text outside tags is copied unchanged, and a template is read
// from disk the same way whatever its bytes.

#include <sys/mman.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "hosting/HttpTypes.h"
#include "web/PageProducer.h"

using namespace web;

namespace {

bool IsTemplateError(std::string_view message) {
  return message.rfind("Error decoding URL style (%XX) encoded string at position ", 0) == 0 ||
         message.rfind("Invalid URL encoded character (", 0) == 0 ||
         message.rfind("Line too long on line ", 0) == 0;
}

// The bytes as a file, without touching the disk.
std::string FileOf(std::string_view bytes) {
  static const int fd = ::memfd_create("template", 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzzing::AsText(data, size);

  TPageProducer producer({"ReverseString", "unused.html"});
  size_t tags = 0;
  producer.OnHTMLTag = [&](TPageProducer&, TTag tag, const std::string& name,
                           const hosting::TStrings& params, std::string& replaceText) {
    FUZZ_CHECK(replaceText.empty());
    FUZZ_CHECK(tag == TagKindOf(name));
    ++tags;
    replaceText = "{" + std::to_string(params.Count()) + "}";
  };

  try {
    const std::string page = producer.ContentFromString(input);
    if (input.find('<') == std::string_view::npos)
      FUZZ_CHECK(page == input);
    if (tags == 0)
      FUZZ_CHECK(page == input);
  } catch (const hosting::EWebError& error) {
    FUZZ_CHECK(IsTemplateError(error.what()));
  }

  // Without a handler every tag vanishes, so the page can only shrink.
  TPageProducer silent({"ServerFunctionInvoker", "unused.html"});
  try {
    FUZZ_CHECK(silent.ContentFromString(input).size() <= input.size());
  } catch (const hosting::EWebError& error) {
    FUZZ_CHECK(IsTemplateError(error.what()));
  }

  try {
    const std::string text = ReadTemplateFile(FileOf(input));
    const bool bom = input.substr(0, 3) == "\xEF\xBB\xBF";
    if (bom)
      FUZZ_CHECK(text == input.substr(3));
    else
      FUZZ_CHECK(fuzzing::IsValidUtf8Text(text) && text.size() >= input.size());
  } catch (const hosting::EWebError& error) {
    FUZZ_CHECK(IsTemplateError(error.what()));
  }
  return 0;
}
