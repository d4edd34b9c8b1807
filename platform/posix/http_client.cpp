// The HTTP client on libcurl. Each request has its own easy handle inside a
// multi handle of its own while it runs, so that a cancelled context can wake
// the wait at once. Multi handles go back to a pool afterwards: they keep open
// connections and the loaded CA store for the next request.
#include "platform/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/format.h"

namespace tv::platform {
namespace {

// An answer whose body ended early: one that can't be read, whatever cut it.
Error cutShort(Error cause) {
  std::string text = std::string(kAnswerCut) + ": " + cause.text();
  return Error(std::move(text), ErrorKind::ServerFailed).withCause(std::move(cause));
}

// The system's folder of hashed CA certificates (Debian's and most
// distributions'), should libcurl not report its own.
constexpr const char* kSystemFolder = "/etc/ssl/certs";

// Hosts that are never reached through a proxy: the environment's list plus loopback.
std::string noProxyList() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list = v;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

// What a request wakes for: more bytes, or its context ending.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // null once the request is over
  std::atomic<bool> ended{false};

  void wake() {
    ended = true;
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

struct Sink {
  std::string body;
  size_t max = 0;
  bool cut = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = sink->max - sink->body.size();
  if (len > room) {
    sink->body.append(data, room);
    sink->cut = true;
    return 0;  // ends the transfer; the bytes so far are the answer
  }
  sink->body.append(data, len);
  return len;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(Duration limit) : limit_(limit) {}
  ~CurlClient() override {
    for (CURLM* m : idle_) curl_multi_cleanup(m);
  }

  Result<HttpResponse> post(const Context& ctx, const HttpRequest& req, size_t maxBody) override {
    Error step = Error(sprintf(req.method == "GET" ? "get %q" : "post %q", req.url));
    if (auto e = ctx.err()) return fail(Error::wrap(step.text(), *e));

    CURL* easy = curl_easy_init();
    CURLM* multi = takeMulti();
    if (!easy || !multi) {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
      return fail(Error::wrap(step.text(), Error("can't make a request handle")));
    }
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : req.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // No "Expect: 100-continue" round trip before the body.
    headers = curl_slist_append(headers, "Expect:");

    Sink sink;
    sink.max = maxBody;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string noProxy = noProxyList();

    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    if (req.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.idempotent) {
      // libcurl sends a request again when the kept-alive connection it used
      // turns out to be closed, and the server may have acted on the first
      // one already: such a request gets a connection of its own.
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    trustExtraRoots(easy);
    curl_multi_add_handle(multi, easy);

    auto waker = std::make_shared<Waker>();
    waker->multi = multi;
    uint64_t reg = ctx.onDone([waker] { waker->wake(); });

    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!waker->ended) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        finished = true;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }

    ctx.removeOnDone(reg);
    {
      std::lock_guard lock(waker->mu);
      waker->multi = nullptr;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    giveBack(multi);
    curl_slist_free_all(headers);

    if (!finished) return fail(Error::wrap(step.text(), ctx.err().value_or(canceledError())));
    if (result == CURLE_WRITE_ERROR && sink.cut) result = CURLE_OK;
    if (result != CURLE_OK) {
      Error cause = describe(result, errbuf);
      // The status line came, the rest of the answer did not: what was read
      // may be any part of it, so none of it is used.
      if (status > 0) cause = cutShort(std::move(cause));
      return fail(Error::wrap(step.text(), cause));
    }
    return HttpResponse{status, std::move(sink.body)};
  }

 private:
  // Trust the file that SSL_CERT_FILE names as well as the system's roots:
  // the file as the CA bundle and the system's hashed certificate folder,
  // whose entries OpenSSL loads only when a chain needs them.
  static void trustExtraRoots(CURL* easy) {
    const char* extra = std::getenv("SSL_CERT_FILE");
    if (!extra || !*extra || access(extra, R_OK) != 0) return;
    const char* systemDir = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAPATH, &systemDir);
    if (!systemDir || !*systemDir) systemDir = kSystemFolder;
    curl_easy_setopt(easy, CURLOPT_CAINFO, extra);
    curl_easy_setopt(easy, CURLOPT_CAPATH, systemDir);
  }

  // The failure as people read it, of the kind callers react to: a time-out
  // is DeadlineExceeded, a TLS failure Tls, and any other failure of the
  // transport (name, connection, sending, receiving) Unreachable.
  Error describe(CURLcode code, const char* errbuf) const {
    std::string detail = *errbuf ? errbuf : curl_easy_strerror(code);
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return Error("no answer within " + limitText(limit_), ErrorKind::DeadlineExceeded);
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return Error("name not resolved: " + detail, ErrorKind::Unreachable);
      case CURLE_COULDNT_CONNECT:
        return Error("connection failed: " + detail, ErrorKind::Unreachable);
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_USE_SSL_FAILED:
        return Error("TLS: " + detail, ErrorKind::Tls);
      case CURLE_OUT_OF_MEMORY:
      case CURLE_FAILED_INIT:
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return Error(detail);
      default:
        return Error(detail, ErrorKind::Unreachable);
    }
  }

  CURLM* takeMulti() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  void giveBack(CURLM* multi) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kIdleLimit) {
        idle_.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

  static constexpr size_t kIdleLimit = 8;
  Duration limit_;
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

}  // namespace

std::shared_ptr<HttpClient> newHttpClient(Duration overallLimit) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlClient>(overallLimit);
}

}  // namespace tv::platform
