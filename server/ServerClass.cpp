#include "server/ServerClass.h"

namespace server {

TServerClass::TServerClass(std::string className, std::string unitName, const TServerClass* base,
                           std::vector<TMethodDecl> methods, TInstanceFactory factory,
                           TRoleRule roles)
    : FClassName(std::move(className)), FUnitName(std::move(unitName)), FBase(base),
      FMethods(std::move(methods)), FFactory(std::move(factory)), FRoles(std::move(roles)) {}

std::vector<const TMethodDecl*> TServerClass::Methods() const {
  std::vector<const TMethodDecl*> methods;
  for (const TServerClass* c = this; c; c = c->FBase)
    for (const auto& method : c->FMethods)
      methods.push_back(&method);
  return methods;
}

std::unique_ptr<hosting::TComponent>
TServerClass::CreateInstance(const TDSServerTables& tables) const {
  if (!FFactory)
    throw EDSServerError("Cannot create an instance of " + FClassName);
  return FFactory(tables);
}

namespace decl {

void WrongCarrier(const TTypeInfo& type) {
  throw std::logic_error("parameter of type " + type.Name + " holds a value of another type");
}

} // namespace decl

} // namespace server
