// COM plumbing for the stand-in's objects: an owning reference, a reference
// counted base that answers QueryInterface for a chain of interfaces, and
// the list of handlers one event keeps.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <WebView2.h>

#include "platform/windows/com.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace tv::desktop::testing::stand_in {

// Owns one reference.
template <typename T>
using Ref = platform::win::ComRef<T>;

template <typename T, typename... A>
Ref<T> make(A&&... args) {
  return Ref<T>::adopt(new T(std::forward<A>(args)...));
}

// An object implementing Top and, by single inheritance, every interface
// whose IID is listed (Top's bases): QueryInterface answers for them all.
template <typename Top, const IID&... Iids>
class Object : public Top {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || (IsEqualIID(riid, Iids) || ...)) {
      *out = static_cast<Top*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 protected:
  Object() = default;
  virtual ~Object() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// A fresh event token, unique in the process.
inline int64_t freshToken() {
  static std::atomic<int64_t> next{1};
  return next++;
}

// The handlers registered for one event, each with its token.
template <typename Handler>
class EventList {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_POINTER;
    token->value = freshToken();
    entries_.push_back({token->value, Ref<Handler>(handler)});
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(entries_, [&](const Entry& e) { return e.token == token.value; });
    return S_OK;
  }
  // The handlers as they are now: one may remove itself or add others while raised.
  std::vector<Ref<Handler>> snapshot() const {
    std::vector<Ref<Handler>> out;
    for (const auto& e : entries_) out.push_back(e.handler);
    return out;
  }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    int64_t token;
    Ref<Handler> handler;
  };
  std::vector<Entry> entries_;
};

}  // namespace tv::desktop::testing::stand_in
