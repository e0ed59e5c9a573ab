/*
 * Holds a table in memory and converts it to and from the JSON form in which it travels. Rows
 * enter through AddRow, which holds each one to the column count, so ToJSON can write cells by
 * position without checking widths. FromJSON tests a JSON value shape by shape, creates the reader
 * once the name and columns are accepted, and then fills it through AddRow. A value of the wrong
 * shape yields nullptr, not an exception and not a partly filled table.
 */
#include "server/DBTypes.h"

#include <charconv>
#include <stdexcept>

namespace server {

TDBReader::TDBReader(std::string tableName, std::vector<TDBColumn> columns)
    : FTableName(std::move(tableName)), FColumns(std::move(columns)) {}

void TDBReader::AddRow(std::vector<TDBCell> row) {
  // FromJSON compares the counts before it calls this, so the exception points at C++ code that
  // builds a row wrongly and not at client input.
  if (row.size() != FColumns.size())
    throw std::logic_error("row of " + FTableName + " has the wrong number of cells");
  FRows.push_back(std::move(row));
}

std::unique_ptr<TJSONObject> TDBReader::ToJSON() const {
  auto columns = std::make_unique<TJSONArray>();
  for (const auto& column : FColumns)
    columns->Add(column.Name);
  auto rows = std::make_unique<TJSONArray>();
  for (const auto& row : FRows) {
    auto cells = std::make_unique<TJSONArray>();
    for (const auto& cell : row) {
      // The alternative held by the cell decides the JSON kind; the declared column type plays no
      // part. The one left for the last branch is std::monostate, the null cell.
      if (const auto* text = std::get_if<std::string>(&cell))
        cells->Add(*text);
      else if (const auto* number = std::get_if<int32_t>(&cell))
        cells->Add(std::make_unique<TJSONNumber>(int64_t{*number}));
      else
        cells->Add(std::make_unique<TJSONNull>());
    }
    rows->Add(std::move(cells));
  }
  auto result = std::make_unique<TJSONObject>();
  result->AddPair("table", std::make_unique<TJSONString>(FTableName));
  result->AddPair("columns", std::move(columns));
  result->AddPair("rows", std::move(rows));
  return result;
}

namespace {

bool ReadInt32(const std::string& text, int32_t& value) {
  const char* end = text.data() + text.size();
  // from_chars stops at the first character it cannot use, so the end test is what refuses "1.5"
  // or "1e3". A number such as 2147483648 fails through the error code.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

} // namespace

std::unique_ptr<TDBReader> TDBReader::FromJSON(const TJSONValue& value) {
  if (value.Kind() != TJSONKind::Object)
    return nullptr;
  const auto& object = static_cast<const TJSONObject&>(value);
  const TJSONValue* name = object.Get(u"table");
  const TJSONValue* columns = object.Get(u"columns");
  const TJSONValue* rows = object.Get(u"rows");
  if (!name || name->Kind() != TJSONKind::String || !columns ||
      columns->Kind() != TJSONKind::Array || !rows || rows->Kind() != TJSONKind::Array)
    return nullptr;
  std::vector<TDBColumn> columnList;
  const auto& columnArray = static_cast<const TJSONArray&>(*columns);
  for (size_t i = 0; i < columnArray.Count(); ++i) {
    if (columnArray.Get(i).Kind() != TJSONKind::String)
      return nullptr;
    // The JSON carries no column types, so Type stays Text here even when the cells below are
    // numbers.
    columnList.push_back({static_cast<const TJSONString&>(columnArray.Get(i)).Utf8()});
  }
  auto reader =
      std::make_unique<TDBReader>(static_cast<const TJSONString&>(*name).Utf8(), columnList);
  const auto& rowArray = static_cast<const TJSONArray&>(*rows);
  for (size_t r = 0; r < rowArray.Count(); ++r) {
    const TJSONValue& row = rowArray.Get(r);
    if (row.Kind() != TJSONKind::Array ||
        static_cast<const TJSONArray&>(row).Count() != columnList.size())
      return nullptr;
    std::vector<TDBCell> cells;
    const auto& cellArray = static_cast<const TJSONArray&>(row);
    for (size_t c = 0; c < cellArray.Count(); ++c) {
      const TJSONValue& cell = cellArray.Get(c);
      int32_t number = 0;
      // A number that is not written as a plain 32-bit integer, or a nested array, object or
      // Boolean, rejects the entire table; nothing is rounded or turned into text.
      if (cell.Kind() == TJSONKind::String)
        cells.emplace_back(static_cast<const TJSONString&>(cell).Utf8());
      else if (cell.Kind() == TJSONKind::Number &&
               ReadInt32(static_cast<const TJSONNumber&>(cell).Text(), number))
        cells.emplace_back(number);
      else if (cell.Kind() == TJSONKind::Null)
        cells.emplace_back(std::monostate{});
      else
        return nullptr;
    }
    reader->AddRow(std::move(cells));
  }
  return reader;
}

} // namespace server
