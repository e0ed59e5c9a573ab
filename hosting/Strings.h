#pragma once
// An ordered list of "name=value" entries, as used for query, form and cookie
// fields and for custom response headers.

#include <string>
#include <string_view>
#include <vector>

namespace hosting {

struct TNameValue {
  std::string Name;  // text before the first "="; empty when the entry has no "="
  std::string Value; // text after the first "="; empty when the entry has no "="
  bool HasEquals = false;
  std::string Text; // the entry as added ("name=value", or the whole text without "=")
};

class TStrings {
public:
  void Add(std::string name, std::string value, bool hasEquals = true);
  // Splits "name=value" text at its first "=" and adds it.
  void AddText(std::string_view entry);
  void AddText(std::string&& entry); // takes the text over rather than copying it
  size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }
  const TNameValue& operator[](size_t index) const { return FItems[index]; }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }
  // Index of the first entry whose name equals name, ASCII letters ignoring case; -1 if none.
  int IndexOfName(std::string_view name) const;
  // Value of the first entry named name (ignoring case), or empty.
  std::string Values(std::string_view name) const;
  // Replaces the first entry of that name, or appends; an empty value removes it.
  void SetValue(std::string_view name, std::string value);
  void Clear() { FItems.clear(); }

private:
  std::vector<TNameValue> FItems;
};

} // namespace hosting
