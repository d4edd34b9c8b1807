// Small helpers for COM objects: an owning reference, and handler objects
// made from a function, for the event and completion interfaces whose only
// method is Invoke.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace tv::platform::win {

// Owns one reference.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  // Takes a reference of its own.
  explicit ComRef(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  // Takes over a reference the caller holds.
  static ComRef adopt(T* p) {
    ComRef r;
    r.p_ = p;
    return r;
  }
  ComRef(const ComRef& o) : ComRef(o.p_) {}
  // From a reference to a derived class or interface.
  template <typename U>
    requires std::is_convertible_v<U*, T*>
  ComRef(const ComRef<U>& o) : ComRef(static_cast<T*>(o.get())) {}
  ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComRef& operator=(ComRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComRef() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what it held.
  T** put() {
    reset();
    return &p_;
  }
  // Hands a reference of its own to an out parameter.
  template <typename I>
  HRESULT copyTo(I** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }
  // Another interface of the same object; empty when it has none.
  template <typename U>
  ComRef<U> query(const IID& iid) const {
    ComRef<U> u;
    if (p_ && FAILED(p_->QueryInterface(iid, reinterpret_cast<void**>(u.put())))) u.reset();
    return u;
  }

 private:
  T* p_ = nullptr;
};

template <typename I, typename Method>
class Callback;

// A handler object of interface I whose Invoke calls a function.
template <typename I, typename C, typename... A>
class Callback<I, HRESULT (STDMETHODCALLTYPE C::*)(A...)> final : public I {
 public:
  Callback(const IID& iid, std::function<HRESULT(A...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }

 private:
  std::atomic<ULONG> refs_{1};
  IID iid_;
  std::function<HRESULT(A...)> fn_;
};

// A new handler of interface I (whose IID is iid) that runs fn.
template <typename I, typename F>
ComRef<I> callback(const IID& iid, F&& fn) {
  return ComRef<I>::adopt(new Callback<I, decltype(&I::Invoke)>(iid, std::forward<F>(fn)));
}

// Text that COM allocated, freed when it goes.
class CoText {
 public:
  CoText() = default;
  CoText(const CoText&) = delete;
  CoText& operator=(const CoText&) = delete;
  ~CoText() { CoTaskMemFree(p_); }
  LPWSTR* put() {
    CoTaskMemFree(p_);
    p_ = nullptr;
    return &p_;
  }
  std::wstring text() const { return p_ ? std::wstring(p_) : std::wstring(); }

 private:
  LPWSTR p_ = nullptr;
};

// A single-threaded apartment on this thread for as long as it lives, as
// the shell's ShellExecute(Ex) asks of the threads that call it.
class ComApartment {
 public:
  ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

}  // namespace tv::platform::win
