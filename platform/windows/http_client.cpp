// The HTTP client on WinHTTP, in asynchronous mode. The calling thread starts
// each step of a request (send, body, headers, each read) and waits for
// WinHTTP's callback, its context ending or the overall limit. When the wait
// ends early, that same thread closes the request handle: a handle is never
// closed under a thread that is inside a WinHTTP call on it.
#include "platform/http_client.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/windows/text.h"

namespace tv::platform {
namespace {

std::string winhttpMessage(DWORD err) {
  if (err >= WINHTTP_ERROR_BASE && err <= WINHTTP_ERROR_LAST) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
        GetModuleHandleW(L"winhttp.dll"), err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n && buf) {
      std::string out = narrow(std::wstring_view(buf, n));
      LocalFree(buf);
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
      }
      if (!out.empty()) return out;
    }
  }
  return systemMessage(err);
}

class Internet {
 public:
  explicit Internet(HINTERNET h = nullptr) : h_(h) {}
  ~Internet() {
    if (h_) WinHttpCloseHandle(h_);
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
};

// What one request shares with WinHTTP's status callback. The caller keeps
// one reference; the request handle's context value holds another, given up
// when WinHTTP says the handle is closing (no callback comes after that). The
// buffers WinHTTP writes to or reads from live here, so that an operation
// still pending when the caller gives up never touches freed memory.
struct Call {
  std::mutex mu;
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);   // a step ended, or the context did
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // the handle is closing
  bool finished = false;  // the pending step ended
  DWORD error = 0;        // its error; 0 when it succeeded
  DWORD bytes = 0;        // bytes it read, wrote or found waiting
  std::string body;       // the request body
  std::vector<char> buf = std::vector<char>(16 * 1024);

  ~Call() {
    if (wake) CloseHandle(wake);
    if (closed) CloseHandle(closed);
  }
  void finish(DWORD err, DWORD n) {
    {
      std::lock_guard lock(mu);
      finished = true;
      error = err;
      bytes = n;
    }
    SetEvent(wake);
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* holder = reinterpret_cast<std::shared_ptr<Call>*>(context);
  if (!holder) return;
  Call& call = **holder;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      call.finish(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      call.finish(0, info && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      call.finish(0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      call.finish(result && result->dwError ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      SetEvent(call.closed);
      delete holder;
      break;
    default:
      break;
  }
}

// The certificates of a PEM file, in a memory store; null when there are none.
HCERTSTORE loadRoots(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store) return nullptr;
  int added = 0;
  size_t pos = 0;
  for (;;) {
    size_t b = pem.find(kBegin, pos);
    if (b == std::string::npos) break;
    size_t e = pem.find(kEnd, b);
    if (e == std::string::npos) break;
    e += kEnd.size();
    pos = e;
    DWORD size = 0;
    auto block = pem.data() + b;
    auto len = static_cast<DWORD>(e - b);
    if (!CryptStringToBinaryA(block, len, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) continue;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block, len, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) continue;
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                         nullptr)) {
      ++added;
    }
  }
  if (!added) {
    CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

// The extra roots that SSL_CERT_FILE names; null when it names none.
HCERTSTORE extraRoots() {
  DWORD n = GetEnvironmentVariableW(L"SSL_CERT_FILE", nullptr, 0);
  if (n == 0) return nullptr;
  std::wstring path(n, L'\0');
  n = GetEnvironmentVariableW(L"SSL_CERT_FILE", path.data(), n);
  path.resize(n);
  if (path.empty()) return nullptr;
  auto pem = readFile(std::filesystem::path(path));
  if (!pem) return nullptr;
  return loadRoots(*pem);
}

// Whether the server certificate chains to a trusted root of the engine (null:
// the system's) and names the host.
bool verifies(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, const std::wstring& host) {
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(engine, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain)) return false;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  bool ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
  CertFreeCertificateChain(chain);
  return ok;
}

// Checks the server certificate of a request sent with the unknown-CA check
// off: it must verify against the system's roots or the extra ones.
Result<void> checkServer(HINTERNET req, HCERTSTORE roots, const std::wstring& host) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD len = sizeof cert;
  if (!WinHttpQueryOption(req, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &len) || !cert) {
    return fail(Error("TLS: no server certificate", ErrorKind::Tls));
  }
  bool ok = verifies(nullptr, cert, host);
  if (!ok) {
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = roots;
    HCERTCHAINENGINE engine = nullptr;
    if (CertCreateCertificateChainEngine(&config, &engine)) {
      ok = verifies(engine, cert, host);
      CertFreeCertificateChainEngine(engine);
    }
  }
  CertFreeCertificateContext(cert);
  if (!ok) return fail(Error("TLS: the server's certificate is not trusted", ErrorKind::Tls));
  return {};
}

// How long a closed request handle may take to say it is closing before the
// caller goes on without it; its call state lives on until it does. Windows
// cancels a pending step when its handle closes and says so at once; wine
// lets a pending receive run on until bytes come or the connection ends.
constexpr DWORD kCloseWaitMs = 200;

// What a failed step's error code means for the caller, of the kind callers
// react to: a time-out is DeadlineExceeded, a TLS failure Tls, and any other
// failure of the transport (name, connection, sending, receiving) Unreachable.
Error describe(DWORD err, Duration limit) {
  switch (err) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // wine's WinHTTP, when a receive times out
      return Error("no answer within " + limitText(limit), ErrorKind::DeadlineExceeded);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Error("name not resolved: " + winhttpMessage(err), ErrorKind::Unreachable);
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return Error("connection failed: " + winhttpMessage(err), ErrorKind::Unreachable);
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return Error("TLS: " + winhttpMessage(err), ErrorKind::Tls);
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_RESEND_REQUEST:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return Error(winhttpMessage(err), ErrorKind::Unreachable);
    default:
      return Error(winhttpMessage(err));
  }
}

// An answer whose body ended early: one that can't be read, whatever cut it.
Error cutShort(Error cause) {
  std::string text = std::string(kAnswerCut) + ": " + cause.text();
  return Error(std::move(text), ErrorKind::ServerFailed).withCause(std::move(cause));
}

// One request on its handle: starts each step and waits for its end.
class Exchange {
 public:
  enum class Stop { None, Context, Limit };

  // context: the request's context value, which sending it sets anew.
  Exchange(HINTERNET request, DWORD_PTR context, Call& call, const Context& ctx,
           std::chrono::steady_clock::time_point deadline, Duration limit)
      : request_(request), context_(context), call_(call), ctx_(ctx), deadline_(deadline), limit_(limit) {}

  Stop stop() const { return stop_; }
  bool answered() const { return answered_; }

  // Sends the request and reads the answer. The body goes out only after the
  // server's certificate has been checked. Fails with "request ended" when
  // the context or the limit ended it (stop() says which).
  Result<HttpResponse> run(size_t maxBody, HCERTSTORE roots, const std::wstring& host) {
    const std::string& body = call_.body;
    DWORD n = 0;
    if (!proceed()) return fail("request ended");
    TV_CHECK(step(WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                     static_cast<DWORD>(body.size()), context_),
                  n));
    if (roots) TV_CHECK(checkServer(request_, roots, host));
    size_t sent = 0;
    while (sent < body.size()) {
      if (!proceed()) return fail("request ended");
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(body.size() - sent, 1 << 20));
      TV_CHECK(step(WinHttpWriteData(request_, body.data() + sent, chunk, nullptr), n));
      if (n == 0) return fail("the request's body was not taken");
      sent += n;
    }
    if (!proceed()) return fail("request ended");
    TV_CHECK(step(WinHttpReceiveResponse(request_, nullptr), n));

    HttpResponse out;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(describe(GetLastError(), limit_));
    }
    out.status = static_cast<long>(status);
    answered_ = true;
    // The body up to maxBody. A failure while it is read, or its end before
    // the length the answer gave, makes it an answer cut short: none of it is
    // used. A chunked body's framing is WinHTTP's own, and not every WinHTTP
    // (wine's, for one) fails a read when the connection ends before the last
    // chunk; such a cut leaves a JSON answer that doesn't decode unless it was
    // whole, and the one answer that isn't read (a leave's) has its status.
    // Each read asks first how many bytes have come, then reads no more than
    // those: a read of bytes not yet there may block the calling thread
    // inside WinHTTP (wine's does), out of reach of the context and the limit.
    bool atEnd = false;
    while (out.body.size() < maxBody) {
      if (!proceed()) return fail("request ended");
      auto r = step(WinHttpQueryDataAvailable(request_, nullptr), n);
      if (!r) return fail(cutShort(r.error()));
      if (n == 0) {
        atEnd = true;
        break;
      }
      if (!proceed()) return fail("request ended");
      DWORD want = static_cast<DWORD>(std::min<size_t>({call_.buf.size(), maxBody - out.body.size(), n}));
      r = step(WinHttpReadData(request_, call_.buf.data(), want, nullptr), n);
      if (!r) return fail(cutShort(r.error()));
      if (n == 0) {
        atEnd = true;
        break;
      }
      out.body.append(call_.buf.data(), std::min<DWORD>(n, want));
    }
    wchar_t length[32] = {};
    DWORD lengthSize = sizeof length;
    if (atEnd && WinHttpQueryHeaders(request_, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length,
                                     &lengthSize, WINHTTP_NO_HEADER_INDEX)) {
      unsigned long long want = std::wcstoull(length, nullptr, 10);
      if (out.body.size() < want) {
        return fail(cutShort(Error(sprintf("%d of %d bytes", out.body.size(), want))));
      }
    }
    return out;
  }

 private:
  // Whether the request may take its next step: the context and the limit
  // have not ended it.
  bool proceed() {
    if (ctx_.done()) {
      stop_ = Stop::Context;
    } else if (std::chrono::steady_clock::now() >= deadline_) {
      stop_ = Stop::Limit;
    }
    return stop_ == Stop::None;
  }

  // A step just started (started: what its call returned): waits for its
  // end, the context's or the limit. n is what it read or wrote.
  Result<void> step(BOOL started, DWORD& n) {
    n = 0;
    if (!started) return fail(describe(GetLastError(), limit_));
    for (;;) {
      {
        std::lock_guard lock(call_.mu);
        if (call_.finished) {
          call_.finished = false;
          if (call_.error) return fail(describe(call_.error, limit_));
          n = call_.bytes;
          return {};
        }
      }
      if (!proceed()) return fail("request ended");
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      WaitForSingleObject(call_.wake, static_cast<DWORD>(std::clamp<int64_t>(left.count(), 1, 60'000)));
    }
  }

  HINTERNET request_;
  DWORD_PTR context_;
  Call& call_;
  const Context& ctx_;
  std::chrono::steady_clock::time_point deadline_;
  Duration limit_;
  Stop stop_ = Stop::None;
  bool answered_ = false;
};

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(Duration limit) : limit_(limit) {
    session_ = WinHttpOpen(L"TarvenholdAgent", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session_) {
      // Before Windows 8.1: the proxy settings of WinHTTP itself.
      session_ = WinHttpOpen(L"TarvenholdAgent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
  }
  ~WinHttpClient() override {
    if (session_) WinHttpCloseHandle(session_);
  }

  Result<HttpResponse> post(const Context& ctx, const HttpRequest& req, size_t maxBody) override {
    std::string step = sprintf(req.method == "GET" ? "get %q" : "post %q", req.url);
    auto r = send(ctx, req, maxBody);
    if (!r) return fail(Error::wrap(step, r.error()));
    return r;
  }

 private:
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req, size_t maxBody) {
    if (auto e = ctx.err()) return fail(*e);
    if (!session_) return fail("WinHTTP: " + winhttpMessage(GetLastError()));
    auto deadline = std::chrono::steady_clock::now() + limit_;

    std::wstring url = widen(req.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) || !parts.lpszHostName) {
      return fail("malformed address");
    }
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    Internet connection(WinHttpConnect(session_, host.c_str(), parts.nPort, 0));
    if (!connection.get()) return fail(winhttpMessage(GetLastError()));
    std::wstring verb = req.method == "GET" ? L"GET" : L"POST";
    HINTERNET request = WinHttpOpenRequest(connection.get(), verb.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request) return fail(winhttpMessage(GetLastError()));

    auto call = std::make_shared<Call>();
    if (!call->wake || !call->closed) {
      DWORD err = GetLastError();
      WinHttpCloseHandle(request);
      return fail("can't make an event: " + systemMessage(err));
    }
    if (req.method != "GET") call->body = req.body;
    // The handle's reference to the call, given up by the callback when the
    // handle closes.
    auto* holder = new std::shared_ptr<Call>(call);
    auto value = reinterpret_cast<DWORD_PTR>(holder);
    constexpr DWORD kNotices = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value) ||
        WinHttpSetStatusCallback(request, onStatus, kNotices, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      DWORD err = GetLastError();
      WinHttpCloseHandle(request);  // no callback is set: nothing else holds the call
      delete holder;
      return fail("can't follow the request: " + winhttpMessage(err));
    }
    // From here on only this thread calls WinHTTP on the request, and it
    // closes the handle once, at the end.
    auto close = [&] {
      WinHttpCloseHandle(request);
      WaitForSingleObject(call->closed, kCloseWaitMs);
    };

    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    if (!req.idempotent) {
      // WinHTTP resends a request whose kept-alive connection it finds
      // closed, and the server may have acted on it already: without
      // keep-alive the request gets a connection of its own, closed after it.
      DWORD off = WINHTTP_DISABLE_KEEP_ALIVE;
      if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off)) {
        DWORD err = GetLastError();
        close();
        return fail("can't turn keep-alive off: " + winhttpMessage(err));
      }
    }
    // WinHTTP's own time limits, a second past the overall one: the wait
    // below ends at the limit in any case; these end what WinHTTP may still
    // be doing for a request given up (see kCloseWaitMs).
    auto backstop = std::chrono::duration_cast<std::chrono::milliseconds>(limit_ + std::chrono::seconds(1));
    int ms = static_cast<int>(backstop.count());
    WinHttpSetTimeouts(request, ms, ms, ms, ms);

    HCERTSTORE roots = secure ? extraRoots() : nullptr;
    if (roots) {
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }
    std::wstring headers;
    for (const auto& [name, value] : req.headers) headers += widen(name) + L": " + widen(value) + L"\r\n";
    if (!headers.empty()) {
      WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(-1),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    }

    uint64_t reg = ctx.onDone([call] { SetEvent(call->wake); });
    Exchange exchange(request, value, *call, ctx, deadline, limit_);
    auto result = exchange.run(maxBody, roots, host);
    ctx.removeOnDone(reg);
    close();
    if (roots) CertCloseStore(roots, 0);

    auto stop = exchange.stop();
    // A step that failed at the limit failed through WinHTTP's own time
    // limits, which end with it: that is the overall limit too.
    if (!result && stop == Exchange::Stop::None && std::chrono::steady_clock::now() >= deadline) {
      stop = Exchange::Stop::Limit;
    }
    switch (stop) {
      case Exchange::Stop::Context:
        return fail(ctx.err().value_or(canceledError()));
      case Exchange::Stop::Limit: {
        Error late("no answer within " + limitText(limit_), ErrorKind::DeadlineExceeded);
        if (exchange.answered()) return fail(cutShort(late));
        return fail(late);
      }
      case Exchange::Stop::None:
        break;
    }
    return result;
  }

  Duration limit_;
  HINTERNET session_ = nullptr;
};

}  // namespace

std::shared_ptr<HttpClient> newHttpClient(Duration overallLimit) {
  return std::make_shared<WinHttpClient>(overallLimit);
}

}  // namespace tv::platform
