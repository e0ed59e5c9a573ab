/*
 * Keeps entries in the order they were added, each held both split into name and value and as its
 * full text. Lookups by name scan from the front, so the first of several duplicates wins, and
 * every change to a value must also rebuild the text.
 */
#include "hosting/Strings.h"

#include "hosting/HttpText.h"

namespace hosting {

void TStrings::Add(std::string name, std::string value, bool hasEquals) {
  std::string text;
  if (hasEquals) { // in one block: a header set on every answer comes this way
    text.reserve(name.size() + 1 + value.size());
    text += name;
    text += '=';
    text += value;
  } else {
    text = name;
  }
  FItems.push_back({std::move(name), std::move(value), hasEquals, std::move(text)});
}

void TStrings::AddText(std::string_view entry) {
  size_t equals = entry.find('=');
  if (equals == std::string_view::npos)
    FItems.push_back({{}, {}, false, std::string(entry)});
  else
    Add(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)), true);
}

void TStrings::AddText(std::string&& entry) {
  const size_t equals = entry.find('=');
  if (equals == std::string::npos) {
    FItems.push_back({{}, {}, false, std::move(entry)});
    return;
  }
  // Both parts are copied out before entry itself is moved into the item.
  std::string name = entry.substr(0, equals);
  std::string value = entry.substr(equals + 1);
  FItems.push_back({std::move(name), std::move(value), true, std::move(entry)});
}

// Entries without "=" are skipped, so looking up an empty name finds "=x" but not a bare "x".
int TStrings::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].HasEquals && SameText(FItems[i].Name, name))
      return static_cast<int>(i);
  return -1;
}

std::string TStrings::Values(std::string_view name) const {
  int index = IndexOfName(name);
  return index < 0 ? std::string() : FItems[index].Value;
}

void TStrings::SetValue(std::string_view name, std::string value) {
  int index = IndexOfName(name);
  // Removes only the first match; a later duplicate, if there is one, is then what lookups find.
  if (value.empty()) {
    if (index >= 0)
      FItems.erase(FItems.begin() + index);
    return;
  }
  if (index >= 0) {
    TNameValue& item = FItems[index];
    item.Value = std::move(value);
    item.Text.assign(item.Name).append("=").append(item.Value); // stale otherwise
  } else {
    Add(std::string(name), std::move(value));
  }
}

} // namespace hosting
