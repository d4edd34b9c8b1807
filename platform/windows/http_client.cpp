// The HTTP client on WinHTTP, in blocking mode. Another thread ends a request
// by closing its request handle: the caller's context from onDone, and the
// overall limit from a timer.
#include "platform/http_client.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <cwchar>
#include <mutex>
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

// The request handle, closed once by whoever ends the request first.
struct Closer {
  enum class Why { None, Context, Limit, Done };
  std::mutex mu;
  HINTERNET handle = nullptr;
  Why why = Why::None;

  void close(Why w) {
    std::lock_guard lock(mu);
    if (!handle) return;
    why = w;
    WinHttpCloseHandle(handle);
    handle = nullptr;
  }
  Why reason() {
    std::lock_guard lock(mu);
    return why;
  }
};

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
    return fail("TLS: no server certificate");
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
  if (!ok) return fail("TLS: the server's certificate is not trusted");
  return {};
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(Duration limit) : limit_(limit) {
    session_ = WinHttpOpen(L"TarvenholdAgent", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session_) {
      // Before Windows 8.1: the proxy settings of WinHTTP itself.
      session_ = WinHttpOpen(L"TarvenholdAgent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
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
    auto closer = std::make_shared<Closer>();
    closer->handle = request;

    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    if (!req.idempotent) {
      // WinHTTP resends a request whose kept-alive connection it finds
      // closed, and the server may have acted on it already: without
      // keep-alive the request gets a connection of its own, closed after it.
      DWORD off = WINHTTP_DISABLE_KEEP_ALIVE;
      if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off)) {
        DWORD err = GetLastError();
        closer->close(Closer::Why::Done);
        return fail("can't turn keep-alive off: " + winhttpMessage(err));
      }
    }
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count());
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

    auto timer = realClock().afterFunc(limit_, [closer] { closer->close(Closer::Why::Limit); });
    uint64_t reg = ctx.onDone([closer] { closer->close(Closer::Why::Context); });
    auto result = exchange(request, *closer, req.method == "GET" ? std::string() : req.body, maxBody, roots, host);
    ctx.removeOnDone(reg);
    timer->stop();
    closer->close(Closer::Why::Done);
    if (roots) CertCloseStore(roots, 0);

    switch (closer->reason()) {
      case Closer::Why::Context:
        return fail(ctx.err().value_or(canceledError()));
      case Closer::Why::Limit:
        if (!result || result->status == 0) return fail("no answer within " + limitText(limit_));
        break;
      default:
        break;
    }
    return result;
  }

  // Sends the request and reads the answer. The body goes out only after the
  // server's certificate has been checked.
  Result<HttpResponse> exchange(HINTERNET request, Closer& closer, const std::string& body, size_t maxBody,
                                HCERTSTORE roots, const std::wstring& host) {
    auto lastError = [&]() -> Error {
      DWORD err = GetLastError();
      switch (err) {
        case ERROR_WINHTTP_TIMEOUT:
          return Error("no answer within " + limitText(limit_));
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
          return Error("name not resolved: " + winhttpMessage(err));
        case ERROR_WINHTTP_CANNOT_CONNECT:
          return Error("connection failed: " + winhttpMessage(err));
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
          return Error("TLS: " + winhttpMessage(err));
        default:
          return Error(winhttpMessage(err));
      }
    };
    auto ended = [&] { return closer.reason() != Closer::Why::None; };

    if (ended()) return fail("request ended");
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            static_cast<DWORD>(body.size()), 0)) {
      return fail(lastError());
    }
    if (roots) TV_CHECK(checkServer(request, roots, host));
    size_t sent = 0;
    while (sent < body.size()) {
      if (ended()) return fail("request ended");
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(body.size() - sent, 1 << 20));
      if (!WinHttpWriteData(request, body.data() + sent, chunk, &n)) return fail(lastError());
      sent += n;
    }
    if (ended()) return fail("request ended");
    if (!WinHttpReceiveResponse(request, nullptr)) return fail(lastError());

    HttpResponse out;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(lastError());
    }
    out.status = static_cast<long>(status);
    // The body up to maxBody. A failure while it is read, or its end before
    // the length the answer gave, makes it an answer cut short: none of it is
    // used. A chunked body's framing is WinHTTP's own, and not every WinHTTP
    // (wine's, for one) fails a read when the connection ends before the last
    // chunk; such a cut leaves a JSON answer that doesn't decode unless it was
    // whole, and the one answer that isn't read (a leave's) has its status.
    char buf[16 * 1024];
    bool atEnd = false;
    while (out.body.size() < maxBody && !ended()) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(sizeof buf, maxBody - out.body.size()));
      if (!WinHttpReadData(request, buf, want, &n)) return fail(Error::wrap(kAnswerCut, lastError()));
      if (n == 0) {
        atEnd = true;
        break;
      }
      out.body.append(buf, n);
    }
    // The limit or the context ended the reading.
    if (ended()) return fail(Error::wrap(kAnswerCut, Error("request ended")));
    wchar_t length[32] = {};
    DWORD lengthSize = sizeof length;
    if (atEnd && WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length,
                                     &lengthSize, WINHTTP_NO_HEADER_INDEX)) {
      unsigned long long want = std::wcstoull(length, nullptr, 10);
      if (out.body.size() < want) {
        return fail(Error::wrap(kAnswerCut, Error(sprintf("%d of %d bytes", out.body.size(), want))));
      }
    }
    return out;
  }

  Duration limit_;
  HINTERNET session_ = nullptr;
};

}  // namespace

std::shared_ptr<HttpClient> newHttpClient(Duration overallLimit) {
  return std::make_shared<WinHttpClient>(overallLimit);
}

}  // namespace tv::platform
