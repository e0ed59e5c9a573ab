#pragma once
// Root of the object types that server-method parameters and results may carry.

namespace server {

class TObject {
public:
  TObject() = default;
  virtual ~TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
};

} // namespace server
