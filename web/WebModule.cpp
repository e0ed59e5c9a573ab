#include "web/WebModule.h"

#include <algorithm>

namespace web {

namespace {

thread_local TCustomWebDispatcher* CurrentModule = nullptr;

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Clears the module's current request and response however dispatch ends.
template <class TClear> class TScopeExit {
public:
  explicit TScopeExit(TClear clear) : FClear(std::move(clear)) {}
  ~TScopeExit() { FClear(); }

private:
  TClear FClear;
};

} // namespace

bool SameText(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

// ---- TDataModule

TDataModule::~TDataModule() {
  // The vector's own destructor promises no element order, hence the popping. Members of derived
  // classes, such as the action list, are already gone here.
  while (!FComponents.empty())
    FComponents.pop_back();
}

hosting::TComponent* TDataModule::FindComponent(std::string_view name) const {
  for (const auto& component : FComponents)
    if (SameText(component->Name(), name))
      return component.get();
  return nullptr;
}

void TDataModule::DoCreate() {
  // Loaded must not create components: growing the vector would invalidate this loop.
  for (const auto& component : FComponents)
    component->Loaded();
  if (OnCreate)
    OnCreate(*this);
}

// ---- TWebActionItem

void TWebActionItem::SetName(std::string name) {
  for (const auto& item : FCollection.FItems)
    if (item.get() != this && SameText(item->FName, name))
      throw hosting::EWebError("Duplicate action name");
  FName = std::move(name);
}

std::string TWebActionItem::PathInfo() const {
  if (FPathInfo.empty() && FProducer)
    return "/" + FProducer->Name();
  return FPathInfo;
}

void TWebActionItem::SetPathInfo(std::string_view path) {
  std::string value(path);
  std::replace(value.begin(), value.end(), '\\', '/');
  if (value.empty() || value.front() != '/')
    value.insert(value.begin(), '/');
  // With a producer named Home, "\home" becomes "/home", matches and is stored empty, so PathInfo
  // returns "/Home". The test needs the producer set beforehand; otherwise the path is stored as
  // given.
  if (FProducer && SameText(value, "/" + FProducer->Name()))
    value.clear();
  FPathInfo = std::move(value);
}

void TWebActionItem::SetDefault(bool value) {
  if (value)
    for (const auto& item : FCollection.FItems)
      item->FDefault = false;
  FDefault = value;
}

const TMask& TWebActionItem::Mask() const {
  // The path follows the producer's name, which can change, so the mask is checked
  // against it on every request; in place, as PathInfo() would build a string.
  const bool fromProducer = FPathInfo.empty() && FProducer;
  const std::string_view name = fromProducer ? std::string_view(FProducer->Name()) : "";
  const auto isMaskOfPath = [&](std::string_view text) {
    if (!fromProducer)
      return FPathInfo == "/" ? text.empty() : text == FPathInfo;
    if (name.empty()) // the path is "/"
      return text.empty();
    return text.size() == name.size() + 1 && text.front() == '/' && text.substr(1) == name;
  };
  if (!FMask || !isMaskOfPath(FMask->Text())) {
    std::string path = PathInfo();
    if (path == "/")
      path.clear();
    FMask.emplace(path);
  }
  return *FMask;
}

bool TWebActionItem::DispatchAction(hosting::TWebRequest& request, hosting::TWebResponse& response,
                                    bool defaultPass) {
  std::string_view path = request.InternalPathInfo();
  if (path == "/")
    path = {};
  // On the default pass the default item matches whatever its Enabled flag, method or path.
  const bool matches =
      (defaultPass && FDefault) ||
      (Enabled &&
       (MethodType == hosting::TMethodType::mtAny || MethodType == request.MethodType()) &&
       Mask().Matches(path));
  if (!matches)
    return false;
  bool handled = false;
  if (FProducer) {
    response.SetContent(FProducer->Content());
    handled = true;
  }
  // The handler runs after the producer's text is set, so it can adjust the response. It may also
  // clear handled to let dispatch go on, but the text stays in the response.
  if (OnAction) {
    handled = true;
    OnAction(*this, request, response, handled);
  }
  return handled;
}

// ---- TWebActionItems

TWebActionItem& TWebActionItems::Add(std::string name) {
  std::unique_ptr<TWebActionItem> item(new TWebActionItem(*this));
  // Naming before appending leaves the list unchanged when the name is taken.
  item->SetName(std::move(name));
  FItems.push_back(std::move(item));
  return *FItems.back();
}

TWebActionItem* TWebActionItems::Find(std::string_view name) const {
  for (const auto& item : FItems)
    if (SameText(item->Name(), name))
      return item.get();
  return nullptr;
}

// ---- TCustomWebDispatcher

void TCustomWebDispatcher::ComponentCreated(hosting::TComponent& component) {
  if (auto* dispatch = dynamic_cast<IWebDispatch*>(&component))
    FDispatchList.push_back(dispatch);
  if (auto* producer = dynamic_cast<TCustomContentProducer*>(&component))
    producer->SetDispatcher(this);
}

bool TCustomWebDispatcher::DispatchRequest(hosting::TWebRequest& request,
                                           hosting::TWebResponse& response) {
  TCurrentWebModuleScope current(this);
  FRequest = &request;
  FResponse = &response;
  TScopeExit clear([this] {
    FRequest = nullptr;
    FResponse = nullptr;
  });

  if (response.Sent())
    return true;

  bool handled = false;
  if (BeforeDispatch)
    BeforeDispatch(*this, request, response, handled);
  handled = handled || response.Sent();

  TWebActionItem* defaultItem = nullptr;
  for (size_t i = 0; i < FActions.Count() && !handled; ++i) {
    TWebActionItem& item = FActions[i];
    // The default item still gets its ordinary turn here; the unconditional one comes only after
    // the components decline.
    if (item.Default())
      defaultItem = &item;
    handled = item.DispatchAction(request, response, false);
  }

  const hosting::TMethodType methodType = request.MethodType();
  for (size_t i = 0; i < FDispatchList.size() && !handled; ++i) {
    IWebDispatch& component = *FDispatchList[i];
    const hosting::TMethodType wanted = component.DispatchMethodType();
    if (component.DispatchEnabled() &&
        (wanted == hosting::TMethodType::mtAny || wanted == methodType) &&
        component.DispatchMask().Matches(request.InternalPathInfo()))
      handled = component.DispatchRequest(*this, request, response);
  }

  if (!handled && defaultItem)
    handled = defaultItem->DispatchAction(request, response, true);

  // The after hook can turn a handled result into false, but is skipped once the response is sent.
  if (handled && !response.Sent()) {
    bool afterHandled = true;
    if (AfterDispatch)
      AfterDispatch(*this, request, response, afterHandled);
    handled = afterHandled;
  }
  return handled;
}

// ---- current module slot

TCustomWebDispatcher* CurrentWebModule() {
  return CurrentModule;
}

TCurrentWebModuleScope::TCurrentWebModuleScope(TCustomWebDispatcher* module)
    : FPrevious(CurrentModule) {
  CurrentModule = module;
}

TCurrentWebModuleScope::~TCurrentWebModuleScope() {
  CurrentModule = FPrevious;
}

} // namespace web
