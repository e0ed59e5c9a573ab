/*
 * Holds the part of a server class that needs no templates: its method list, its instance creation
 * and a process-wide table of method notes. Constructing a class fills that table, and
 * DeclaredMethodNote reads it by name, both under one lock.
 */
#include "server/ServerClass.h"

#include <map>
#include <mutex>

namespace server {

namespace {

// Keys are the class and method names in upper case, so lookups ignore ASCII case.
struct TNoteBook {
  std::mutex Lock;
  std::map<std::pair<std::string, std::string>, TMethodNote, std::less<>> Notes;
};

// Created on first use, so classes declared during static initialisation can already add notes.
TNoteBook& Notes() {
  static TNoteBook* book = new TNoteBook; // outlives every static class declaration
  return *book;
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

} // namespace

TServerClass::TServerClass(std::string className, std::string unitName, const TServerClass* base,
                           std::vector<TMethodDecl> methods, TInstanceFactory factory,
                           TRoleRule roles)
    : FClassName(std::move(className)), FUnitName(std::move(unitName)), FBase(base),
      FMethods(std::move(methods)), FFactory(std::move(factory)), FRoles(std::move(roles)) {
  // Kept by name: descriptions read the host's metadata, which names classes, not
  // declarations. Inherited methods are noted under this class too.
  TNoteBook& book = Notes();
  std::lock_guard lock(book.Lock);
  for (const TMethodDecl* method : Methods()) {
    const TMethodNote& note = method->Note;
    // A note that says nothing special is not stored, so its lookup yields nullopt.
    if (!note.Offered || !note.ResultSchema.empty())
      book.Notes[{Upper(FClassName), Upper(method->Name)}] = note;
  }
}

std::optional<TMethodNote> DeclaredMethodNote(std::string_view className,
                                              std::string_view methodName) {
  TNoteBook& book = Notes();
  std::lock_guard lock(book.Lock);
  const auto found = book.Notes.find(std::pair{Upper(className), Upper(methodName)});
  if (found == book.Notes.end())
    return std::nullopt;
  return found->second;
}

// The pointers lead into this object and its bases, none of them owned by the caller, and hold
// only while those objects live.
std::vector<const TMethodDecl*> TServerClass::Methods() const {
  std::vector<const TMethodDecl*> methods;
  for (const TServerClass* c = this; c; c = c->FBase)
    for (const auto& method : c->FMethods)
      methods.push_back(&method);
  return methods;
}

std::unique_ptr<hosting::TComponent>
TServerClass::CreateInstance(const TDSServerTables& tables) const {
  // The factory is empty when the class has no default constructor and its declaration gave none.
  if (!FFactory)
    throw EDSServerError("Cannot create an instance of " + FClassName);
  return FFactory(tables);
}

namespace decl {

// Must never return: LoadValue has no value to give after calling it.
void WrongCarrier(const TTypeInfo& type) {
  throw std::logic_error("parameter of type " + type.Name + " holds a value of another type");
}

} // namespace decl

} // namespace server
