#pragma once
// Base of every component a web module (or the window) owns. Owners free what they own.

#include <string>

namespace hosting {

class TComponent {
public:
  TComponent() = default;
  explicit TComponent(std::string name) : FName(std::move(name)) {}
  virtual ~TComponent() = default;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const std::string& Name() const { return FName; }
  void SetName(std::string name) { FName = std::move(name); }
  // Called once the owner has created every component and set every link.
  virtual void Loaded() {}

private:
  std::string FName;
};

} // namespace hosting
