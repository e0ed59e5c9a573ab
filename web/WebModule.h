#pragma once
// The web module base: a container that owns components (TDataModule), the action
// list, and the fixed dispatch order of TCustomWebDispatcher. A module instance
// serves one request at a time; it is not tied to a thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosting/Component.h"
#include "hosting/HttpTypes.h"
#include "hosting/WebRequest.h"
#include "hosting/WebRequestHandler.h"
#include "hosting/WebResponse.h"
#include "web/Mask.h"
#include "web/WebDispatch.h"

namespace web {

class TCustomWebDispatcher;
class TPageProducer;
class TWebActionItems;

// Owns its components and frees them, the last created first.
class TDataModule {
public:
  TDataModule() = default;
  virtual ~TDataModule();
  TDataModule(const TDataModule&) = delete;
  TDataModule& operator=(const TDataModule&) = delete;

  size_t ComponentCount() const { return FComponents.size(); }
  hosting::TComponent& Component(size_t index) const { return *FComponents[index]; }
  // The first component whose name equals name, ASCII letters ignoring case; null if none.
  hosting::TComponent* FindComponent(std::string_view name) const;

  // Runs once, after every component and link exists.
  std::function<void(TDataModule& sender)> OnCreate;

protected:
  // Creation order is significant: it fixes the dispatch list.
  template <class T, class... TArgs> T& CreateComponent(TArgs&&... args) {
    auto component = std::make_unique<T>(std::forward<TArgs>(args)...);
    T& result = *component;
    FComponents.push_back(std::move(component));
    ComponentCreated(result);
    return result;
  }
  virtual void ComponentCreated(hosting::TComponent& component) { (void)component; }
  // Tells every component it is loaded, then runs OnCreate. The most derived
  // constructor calls it last.
  void DoCreate();

private:
  std::vector<std::unique_ptr<hosting::TComponent>> FComponents;
};

// A component whose text answers a request (a page producer).
class TCustomContentProducer : public hosting::TComponent {
public:
  using hosting::TComponent::TComponent;
  virtual std::string Content() = 0;
  // The module the producer belongs to; set when the module creates it.
  TCustomWebDispatcher* Dispatcher() const { return FDispatcher; }
  void SetDispatcher(TCustomWebDispatcher* dispatcher) { FDispatcher = dispatcher; }

private:
  TCustomWebDispatcher* FDispatcher = nullptr;
};

class TWebActionItem {
public:
  using TActionEvent = std::function<void(TWebActionItem& sender, hosting::TWebRequest& request,
                                          hosting::TWebResponse& response, bool& handled)>;

  const std::string& Name() const { return FName; }
  // Raises EWebError "Duplicate action name" when another item of the list has it.
  void SetName(std::string name);

  // Reads back "/" plus the producer's name when the stored path is empty.
  std::string PathInfo() const;
  // "\" becomes "/", a leading "/" is added; "/" plus the producer's name is stored empty.
  void SetPathInfo(std::string_view path);

  hosting::TMethodType MethodType = hosting::TMethodType::mtAny;
  bool Enabled = true;

  bool Default() const { return FDefault; }
  // At most one item of a list is the default: setting it clears it on the others.
  void SetDefault(bool value);

  TCustomContentProducer* Producer() const { return FProducer; }
  void SetProducer(TCustomContentProducer* producer) { FProducer = producer; }

  TActionEvent OnAction;

  // The mask of the effective path ("/" stands for the empty path); built on first
  // use after the path changes, so an invalid path raises during dispatch.
  const TMask& Mask() const;

  // The item test: returns whether the item handled the request.
  bool DispatchAction(hosting::TWebRequest& request, hosting::TWebResponse& response,
                      bool defaultPass);

private:
  friend class TWebActionItems;
  explicit TWebActionItem(TWebActionItems& collection) : FCollection(collection) {}

  TWebActionItems& FCollection;
  std::string FName;
  std::string FPathInfo;
  bool FDefault = false;
  TCustomContentProducer* FProducer = nullptr;
  mutable std::optional<TMask> FMask;
};

class TWebActionItems {
public:
  TWebActionItems() = default;
  TWebActionItems(const TWebActionItems&) = delete;
  TWebActionItems& operator=(const TWebActionItems&) = delete;

  // Appends a new item; raises "Duplicate action name" when the name is taken.
  TWebActionItem& Add(std::string name);
  size_t Count() const { return FItems.size(); }
  TWebActionItem& operator[](size_t index) const { return *FItems[index]; }
  // The first item whose name equals name ignoring case; null if none.
  TWebActionItem* Find(std::string_view name) const;

private:
  friend class TWebActionItem;
  std::vector<std::unique_ptr<TWebActionItem>> FItems;
};

// The dispatch logic shared by every web module.
class TCustomWebDispatcher : public TDataModule, public hosting::TAbstractWebModule {
public:
  using TDispatchEvent =
      std::function<void(TCustomWebDispatcher& sender, hosting::TWebRequest& request,
                         hosting::TWebResponse& response, bool& handled)>;

  TCustomWebDispatcher() = default;

  TWebActionItems& Actions() { return FActions; }
  const TWebActionItems& Actions() const { return FActions; }
  TWebActionItem* ActionByName(std::string_view name) const { return FActions.Find(name); }

  // Components that offer IWebDispatch, in creation order.
  const std::vector<IWebDispatch*>& DispatchList() const { return FDispatchList; }

  // The current request and response: set for one dispatch, null outside it.
  hosting::TWebRequest* Request() const { return FRequest; }
  hosting::TWebResponse* Response() const { return FResponse; }

  TDispatchEvent BeforeDispatch;
  TDispatchEvent AfterDispatch;

  // Walks the fixed order: before-dispatch, action items, dispatch components,
  // the default item. Errors propagate to the caller's error page.
  bool DispatchRequest(hosting::TWebRequest& request, hosting::TWebResponse& response) override;

protected:
  void ComponentCreated(hosting::TComponent& component) override;

  // A page in one step: a producer component made from settings, and an action item
  // named after it plus "Action" that answers path with the page. The page goes out as
  // UTF-8, so no character of the template is lost on the wire. Returns the producer,
  // for its tag handler.
  template <class TProducer = TPageProducer>
  TProducer& AddPage(const typename TProducer::TSettings& settings, std::string_view path) {
    // The item first: a taken name then leaves no stray producer behind.
    TWebActionItem& item = FActions.Add(settings.Name + "Action");
    TProducer& producer = CreateComponent<TProducer>(settings);
    item.SetPathInfo(path);
    item.SetProducer(&producer);
    item.OnAction = [](TWebActionItem&, hosting::TWebRequest&, hosting::TWebResponse& response,
                       bool&) { response.SetContentType("text/html; charset=utf-8"); };
    return producer;
  }

private:
  TWebActionItems FActions;
  std::vector<IWebDispatch*> FDispatchList;
  hosting::TWebRequest* FRequest = nullptr;
  hosting::TWebResponse* FResponse = nullptr;
};

class TWebModule : public TCustomWebDispatcher {};

// The module dispatching on this thread now (set for the length of a dispatch), or null.
TCustomWebDispatcher* CurrentWebModule();

// Makes module the thread's current one for the guard's life, then restores the previous.
class TCurrentWebModuleScope {
public:
  explicit TCurrentWebModuleScope(TCustomWebDispatcher* module);
  ~TCurrentWebModuleScope();
  TCurrentWebModuleScope(const TCurrentWebModuleScope&) = delete;
  TCurrentWebModuleScope& operator=(const TCurrentWebModuleScope&) = delete;

private:
  TCustomWebDispatcher* FPrevious;
};

// Compares ASCII letters without regard to case, everything else exactly.
bool SameText(std::string_view a, std::string_view b);

} // namespace web
