#pragma once
// Object and text types that server methods may take or return besides strings,
// numbers, Booleans and JSON values.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "server/Json.h"
#include "server/Object.h"

namespace server {

// Text declared with the wide-string type rather than "string"; reported as "WideString".
struct WideString : std::u16string {
  using std::u16string::u16string;
  WideString(std::u16string text) : std::u16string(std::move(text)) {}
};

enum class TDBColumnType { Text, Int32 };

struct TDBColumn {
  std::string Name;
  TDBColumnType Type = TDBColumnType::Text;
};

// A cell: null, UTF-8 text or a 32-bit integer.
using TDBCell = std::variant<std::monostate, std::string, int32_t>;

// A table result, read row by row by its consumer.
//
// JSON form (how a table travels as a parameter or result value):
//   {"table":"MethodTable","columns":["MethodAlias","ServerClassName",...],
//    "rows":[["DSAdmin.GetPlatformName","DSAdmin",...],...]}
// Cells are JSON strings, numbers or null, one array per row, in column order.
class TDBReader : public TObject {
public:
  TDBReader(std::string tableName, std::vector<TDBColumn> columns);

  const std::string& TableName() const { return FTableName; }
  const std::vector<TDBColumn>& Columns() const { return FColumns; }
  const std::vector<std::vector<TDBCell>>& Rows() const { return FRows; }
  // row must have one cell per column.
  void AddRow(std::vector<TDBCell> row);

  std::unique_ptr<TJSONObject> ToJSON() const;
  // The table of a value in the JSON form above, or nullptr when it is not one.
  static std::unique_ptr<TDBReader> FromJSON(const TJSONValue& value);

private:
  std::string FTableName;
  std::vector<TDBColumn> FColumns;
  std::vector<std::vector<TDBCell>> FRows;
};

// A database connection handed to a client; this server offers none.
class TDBConnection : public TObject {};

// A client callback for callback channels; this server offers none.
class TDBCallback : public TObject {};

} // namespace server
