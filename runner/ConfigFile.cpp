/*
 * Turns TOML text into a flat list of entries whose values are spelled as the command line would
 * spell them. ParseConfigText lets toml++ parse the text, checks each top-level node, has
 * ScalarText convert the scalars and puts the entries back in line order. The first broken rule
 * raises EConfigError, so a caller gets either the whole list or nothing.
 */
#include "runner/ConfigFile.h"

#include <algorithm>

#include <toml++/toml.h>

namespace runner {

namespace {

// A scalar as the command line would spell it, or false when it has no such spelling.
bool ScalarText(const toml::node& node, std::string& text) {
  // Floats, dates, times and containers match none of the three cases and fall through to false.
  if (const auto* value = node.as_string()) {
    text = value->get();
    return true;
  }
  // The number's value counts, not its spelling: 0x1F90 in the file becomes "8080".
  if (const auto* value = node.as_integer()) {
    text = std::to_string(value->get());
    return true;
  }
  if (const auto* value = node.as_boolean()) {
    text = value->get() ? "true" : "false";
    return true;
  }
  return false;
}

} // namespace

std::vector<TConfigEntry> ParseConfigText(std::string_view text, const std::string& path) {
  toml::table table;
  try {
    table = toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& error) {
    throw EConfigError(path + ":" + std::to_string(error.source().begin.line) + ": " +
                       std::string(error.description()));
  }
  std::vector<TConfigEntry> entries;
  for (const auto& [key, node] : table) {
    TConfigEntry entry;
    entry.Key = std::string(key.str());
    entry.Line = key.source().begin.line;
    const std::string where = path + ":" + std::to_string(entry.Line) + ": key " + entry.Key;
    if (node.is_table())
      throw EConfigError(where + ": sections are not used; write every key at the top");
    if (const auto* array = node.as_array()) {
      // Set even for an empty array, which gives an entry with no values.
      entry.List = true;
      for (const toml::node& element : *array) {
        std::string value;
        // ScalarText would accept true and false, so booleans inside a list need a refusal of
        // their own.
        if (element.is_boolean() || !ScalarText(element, value))
          throw EConfigError(where + ": a list holds texts or whole numbers only");
        entry.Values.push_back(std::move(value));
      }
    } else {
      std::string value;
      if (!ScalarText(node, value))
        throw EConfigError(where + ": needs a text, a whole number, true or false");
      entry.Boolean = node.is_boolean();
      entry.Values.push_back(std::move(value));
    }
    entries.push_back(std::move(entry));
  }
  std::ranges::stable_sort(entries, {}, &TConfigEntry::Line);
  return entries;
}

} // namespace runner
