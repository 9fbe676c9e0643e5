/*
 * Sends HTTP requests through libcurl, which is opened at runtime by LoadCurl, and turns each
 * exchange into an HttpResponse with one of four outcomes. Do, Get and Stream all go through Run.
 * Run validates the request, then loops once per hop, reusing one easy handle and one multi
 * handle. Hop's callbacks collect or stream the status, headers and body, and record in Hop::stop
 * why they cut a transfer short. A Waker shared with the context's done callback lets cancellation
 * on another thread interrupt multi_poll. Redirects are resolved through one CURLU cursor, so each
 * Location is read relative to the previous hop's URL.
 */
#include "internal/base/http_client.h"

#include "internal/base/shared_library.h"
#include "internal/base/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace larkspindle::base {

// Returned as resp.err when the stream handler's on_chunk returns false, so callers can compare
// against this one value.
const Error ErrHttpBodyAborted = Error::New("http: body read aborted by the receiver");

namespace {

using Clock = std::chrono::steady_clock;

// libcurl is opened when the first request is made (see SharedLibrary);
// these are the functions the client calls, named as in <curl/curl.h>
// without their "curl_" prefix.
#define LS_CURL_FUNCTIONS(X)                                                                                    \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_strerror) X(free)            \
  X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll)     \
  X(multi_wakeup) X(multi_info_read) X(multi_strerror) X(slist_append) X(slist_free_all) X(url) X(url_cleanup) \
  X(url_get) X(url_set) X(url_strerror)

// One pointer per name in LS_CURL_FUNCTIONS, typed with decltype of the header's declaration, so
// calls keep the header's signatures while the symbols come from the library opened at runtime.
struct CurlApi {
#define LS_CURL_FIELD(name) decltype(&::curl_##name) name = nullptr;
  LS_CURL_FUNCTIONS(LS_CURL_FIELD)
#undef LS_CURL_FIELD
};

// Opens libcurl and initialises it, once; a failure is given to every
// request that follows.
const Result<CurlApi>& LoadCurl() {
  // A function-local static is initialised once, and concurrent first callers wait for it. The
  // result, success or error, is kept for the life of the process, so a library that failed to
  // open is never tried again.
  static const Result<CurlApi> loaded = []() -> Result<CurlApi> {
    auto lib = SharedLibrary::Open("libcurl.so.4");
    if (!lib.ok()) return lib.err;
    CurlApi api;
    Error err;
#define LS_CURL_RESOLVE(name) \
  if (!err) err = lib.value.Resolve("curl_" #name, api.name);
    LS_CURL_FUNCTIONS(LS_CURL_RESOLVE)
#undef LS_CURL_RESOLVE
    if (err) return err;
    // Runs inside the once-only initialiser, after every symbol resolved and before any handle
    // exists, so global setup happens once per process.
    api.global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and a TLS write to
    // a closed peer would end the process. The program ignores it anyway.
    struct sigaction old {};
    // The first call only reads the current disposition; SIGPIPE is changed only when it is still
    // the default, so a handler the program installed is kept.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(SIGPIPE, &ign, nullptr);
    }
    return api;
  }();
  return loaded;
}

// The loaded functions; only called once LoadCurl has succeeded.
const CurlApi& Curl() { return LoadCurl().value; }

// ASCII-only folding: bytes outside A–Z, including UTF-8, pass unchanged, so names otherwise
// compare byte for byte.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Leading CR and LF are kept, but trailing ones are stripped, so a header line's own line ending
// disappears along with trailing blanks.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// RFC 7230 token characters, as Go checks methods and header names.
bool IsToken(std::string_view s) {
  // An empty string is not a token, so an empty header name is rejected; Run replaces an empty
  // method with GET before this check.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c >= 'a' && c <= 'z') continue;
    if (c >= 'A' && c <= 'Z') continue;
    if (c >= '0' && c <= '9') continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Only CR, LF and NUL are refused, because they would split or end the header line handed to
// libcurl; other control bytes and non-ASCII pass.
bool IsValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// "Get", "Post", ... as Go names the operation in its errors.
std::string Op(std::string_view method) {
  // The first character is kept as given and the rest lowered: "PATCH" gives "Patch" and "pUT"
  // gives "put".
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  op += ToLower(method.substr(1));
  return op;
}

Error OpError(std::string_view method, std::string_view url, std::string_view cause_text, Error cause = {}) {
  std::string text = Op(method) + " \"" + std::string(url) + "\": " + std::string(cause_text);
  if (cause) return Error::Wrap(std::move(text), std::move(cause));
  return Error::New(std::move(text));
}

// The deleters clean up through the loaded table; they only run on handles created after LoadCurl
// succeeded.
struct CurlDeleter {
  void operator()(CURL* h) const { Curl().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { Curl().multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { Curl().url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, CurlDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::string UrlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  // An error or an absent part (for example a URL with no host) yields an empty string, which
  // callers treat as missing; the libcurl-allocated copy is released with its own free.
  if (Curl().url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  Curl().free(out);
  return s;
}

struct ParsedUrl {
  std::string url;  // as libcurl serialises it
  std::string scheme;
  std::string host;
};

// Sets u to raw (resolved against what u holds, when it holds a URL).
Result<ParsedUrl> ParseInto(CURLU* u, const std::string& raw) {
  // CURLU_NON_SUPPORT_SCHEME lets a URL with any scheme parse, so the caller reports "unsupported
  // protocol scheme" itself. Because the handle keeps the previous URL, a relative Location such
  // as "/next" resolves against the current hop.
  CURLUcode rc = Curl().url_set(u, CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error::New(Curl().url_strerror(rc));
  ParsedUrl p;
  p.url = UrlPart(u, CURLUPART_URL);
  p.scheme = ToLower(UrlPart(u, CURLUPART_SCHEME));
  p.host = ToLower(UrlPart(u, CURLUPART_HOST));
  return p;
}

bool SupportedScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// Whether credentials given for the first request's host may go to dest:
// the same host or one of its subdomains, as Go decides.
bool SameOrSubdomain(const std::string& dest, const std::string& initial) {
  if (dest == initial) return true;
  // A dest no longer than initial cannot be a subdomain; this also keeps the index of the dot
  // check below from underflowing. Example: "cdn.h.test" against "h.test" matches (the preceding
  // char is '.'), while "xh.test" fails.
  if (dest.size() <= initial.size()) return false;
  return dest.compare(dest.size() - initial.size(), initial.size(), initial) == 0 &&
         dest[dest.size() - initial.size() - 1] == '.';
}

bool IsSensitiveHeader(std::string_view name) {
  // Fields dropped from every hop whose host is neither the first request's host nor a subdomain
  // of it; case is ignored.
  return EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization") ||
         EqualFold(name, "Www-Authenticate") || EqualFold(name, "Cookie") || EqualFold(name, "Cookie2");
}

bool IsRedirectStatus(int status) {
  // A 300, 304 or any other status outside this list is returned as the final answer, even with a
  // Location.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  // Case-insensitive; Run uses it to decide which libcurl defaults to suppress or add.
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

// Whether host (as the URL parser gives it, IPv6 in brackets) names this
// machine's loopback: "localhost", 127.0.0.0/8, ::1, or 127.0.0.0/8 written
// as an IPv4-mapped IPv6 address.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  std::string literal = host;
  // Brackets are stripped because the URL parser gives IPv6 hosts as "[::1]", which inet_pton
  // would reject.
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, literal.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, literal.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// Loopback never goes through a proxy (Go's rule); whatever no_proxy says is
// kept. The list covers the common spellings; IsLoopbackHost the rest.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  // Only the first of the two variables that is set and non-empty is appended, the lowercase one
  // first; the fixed loopback entries always lead.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

// libcurl calls this with the connection's SSL_CTX before the handshake. The file's certificates
// are added to the existing store, so the system roots stay trusted; a load failure aborts the
// transfer with CURLE_SSL_CACERT_BADFILE.
CURLcode AddExtraCa(CURL*, void* ssl_ctx, void* user) {
  const auto* path = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, path->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Wakes the transfer loop when the context ends. The callback may run on any
// thread, so the multi handle is reached only under the mutex and only while
// the call still owns it.
struct Waker {
  std::mutex mu;
  // Set before the done callback is registered, and cleared by Detach in Run's Unhook before the
  // multi handle is destroyed; after that, a late Wake does nothing.
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard<std::mutex> lock(mu);
    if (multi != nullptr) Curl().multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard<std::mutex> lock(mu);
    multi = nullptr;
  }
};

// State of one request/answer on the wire (one hop of a redirect chain).
struct Hop {
  // kNone means libcurl ran to its own end. Every other value records why a callback returned 0,
  // which libcurl reports as a write error, so Run decides by stop rather than by the CURLcode.
  enum class Stop { kNone, kRedirect, kCapped, kUnread, kAborted, kThrew };

  // When null, the body is collected into body; otherwise it goes to the handler and body stays
  // empty.
  const HttpStreamHandler* handler = nullptr;
  std::optional<std::size_t> max_body;
  std::string url;

  int status = 0;
  HttpHeaders headers;
  bool headers_done = false;  // the final answer's header block is complete
  Stop stop = Stop::kNone;
  std::string body;
  // Counts bytes kept or handed over after any decoding, not bytes on the wire.
  std::uint64_t body_bytes = 0;
  bool truncated = false;
  // Catching keeps the exception from unwinding through libcurl's C frames; Run rethrows it after
  // the handle is removed from the multi handle.
  std::exception_ptr exception;

  // libcurl calls this once per header line, including each status line and the blank line ending
  // each block; returning anything but len aborts the transfer.
  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line: an interim answer came first, or this is the answer.
      hop->headers.clear();
      hop->status = 0;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        // Reads up to three digits after the first space: "HTTP/1.1 404 Not Found" gives 404 and
        // "HTTP/2 200" gives 200; a non-digit stops early and leaves a partial number or 0.
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          code = code * 10 + (line[i] - '0');
        }
        hop->status = code;
      }
      return len;
    }
    if (!line.empty()) {
      // A folded line with no previous field falls through to the colon search, and without a
      // colon it is ignored like any other line lacking one.
      if ((line.front() == ' ' || line.front() == '\t') && !hop->headers.empty()) {
        // An obsolete folded continuation of the previous field.
        auto& value = hop->headers.back().second;
        value += " ";
        value += TrimSpace(line);
        return len;
      }
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return len;
      hop->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                std::string(TrimSpace(line.substr(colon + 1))));
      return len;
    }
    // End of a header block.
    if (hop->status < 200) return len;  // 1xx: the real answer follows
    // A 3xx without a Location is not followed; it becomes the final answer and its body is read.
    if (IsRedirectStatus(hop->status) && !HttpHeaderValue(hop->headers, "Location").empty()) {
      hop->stop = Stop::kRedirect;
      // libcurl then ends with a write error, which Run ignores because stop is kRedirect.
      return 0;  // the body of a redirect is not wanted
    }
    hop->headers_done = true;
    if (hop->handler != nullptr && hop->handler->on_headers) {
      HttpResponse head;
      head.outcome = HttpOutcome::kResponse;
      head.status = hop->status;
      head.headers = hop->headers;
      head.url = hop->url;
      bool go_on = false;
      try {
        go_on = hop->handler->on_headers(head);
      } catch (...) {
        hop->exception = std::current_exception();
        hop->stop = Stop::kThrew;
        return 0;
      }
      // kUnread ends the exchange with outcome kResponse and no body read.
      if (!go_on) {
        hop->stop = Stop::kUnread;
        return 0;
      }
    }
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t len = size * n;
    // Once a stop is recorded, any later call refuses data.
    if (hop->stop != Stop::kNone) return 0;
    size_t take = len;
    if (hop->max_body) {
      // Example: max_body 10, 8 bytes already taken and a 5-byte piece arrive: room is 2, 2 bytes
      // are taken and the transfer is cut as kCapped. With max_body 0, the first non-empty piece
      // is cut at once. A body of exactly max_body bytes is cut only if more data arrives.
      const std::uint64_t room = *hop->max_body > hop->body_bytes ? *hop->max_body - hop->body_bytes : 0;
      if (take > room) take = static_cast<size_t>(room);
    }
    if (take > 0) {
      if (hop->handler != nullptr) {
        bool go_on = true;
        try {
          // With no on_chunk the piece is counted but discarded.
          go_on = !hop->handler->on_chunk || hop->handler->on_chunk(std::string_view(data, take));
        } catch (...) {
          hop->exception = std::current_exception();
          hop->stop = Stop::kThrew;
          return 0;
        }
        if (!go_on) {
          hop->stop = Stop::kAborted;
          return 0;
        }
      } else {
        hop->body.append(data, take);
      }
      hop->body_bytes += take;
    }
    // kCapped is reported as a complete kResponse, with truncated set.
    if (take < len) {
      hop->truncated = true;
      hop->stop = Stop::kCapped;
      return 0;
    }
    return len;
  }
};

// Why the loop gave up on a transfer before libcurl finished it.
enum class Ended { kNo, kContext, kContextDeadline, kLimit };

}  // namespace

std::string HttpHeaderValue(const HttpHeaders& headers, std::string_view name) {
  // The first match wins; a repeated field's later values are not joined.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpResponse HttpClient::Do(const ContextPtr& ctx, const HttpRequest& req) const { return Run(ctx, req, nullptr); }

HttpResponse HttpClient::Get(const ContextPtr& ctx, const std::string& url, std::optional<std::size_t> max_body) const {
  HttpRequest req;
  req.url = url;
  req.max_body = max_body;
  return Run(ctx, req, nullptr);
}

HttpResponse HttpClient::Stream(const ContextPtr& ctx, const HttpRequest& req, const HttpStreamHandler& handler) const {
  // The handler's callbacks run inside multi_perform on the calling thread.
  return Run(ctx, req, &handler);
}

HttpResponse HttpClient::Run(const ContextPtr& ctx, const HttpRequest& req, const HttpStreamHandler* handler) const {
  HttpResponse resp;
  resp.url = req.url;
  const std::string method = req.method.empty() ? std::string("GET") : req.method;

  // 1. Build: only a bad method or a URL that does not parse stop a request
  // from being made. What makes a built request unsendable (its scheme, a
  // missing host, a header) fails it as a send that got no answer.
  auto fail_build = [&](Error err) {
    resp.outcome = HttpOutcome::kNotBuilt;
    resp.err = std::move(err);
    return resp;
  };
  auto fail_send = [&](Error err) {
    resp.outcome = HttpOutcome::kNoResponse;
    resp.err = std::move(err);
    return resp;
  };
  // The checks run in this order: method, URL, header fields, scheme, host, then the library. A
  // bad method or URL is kNotBuilt even when libcurl cannot be loaded.
  if (!IsToken(method)) return fail_build(Error::New("net/http: invalid method \"" + method + "\""));
  auto url = ParseUrl(req.url);
  if (!url.ok()) return fail_build(url.err);
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) return fail_send(OpError(method, req.url, "net/http: invalid header field name \"" + name + "\""));
    if (!IsValidHeaderValue(value)) {
      return fail_send(OpError(method, req.url, "net/http: invalid header field value for \"" + name + "\""));
    }
  }
  const std::string scheme = ToLower(url.value.scheme);
  if (!SupportedScheme(scheme)) return fail_send(OpError(method, req.url, "unsupported protocol scheme \"" + scheme + "\""));
  if (url.value.host.empty()) return fail_send(OpError(method, req.url, "http: no Host in request URL"));
  // Without libcurl nothing can be sent.
  if (const auto& curl = LoadCurl(); !curl.ok()) return fail_send(OpError(method, req.url, curl.err.message()));
  // One cursor serves the whole chain, so each Location is resolved against the URL of the hop
  // that returned it.
  UrlPtr cursor(Curl().url());
  if (!cursor) return fail_build(Error::New("out of memory"));
  auto parsed = ParseInto(cursor.get(), req.url);
  if (!parsed.ok()) return fail_send(OpError(method, req.url, parsed.err.message()));

  // Both handles are reused for every hop; easy_reset clears options per hop while libcurl keeps
  // its connection and DNS caches.
  EasyPtr easy(Curl().easy_init());
  MultiPtr multi(Curl().multi_init());
  if (!easy || !multi) return fail_build(Error::New("http: cannot create a transfer handle"));

  // 2. Send, following redirects.
  const auto started = Clock::now();
  std::optional<Clock::time_point> limit;
  // Measured once from the start, so the limit covers every hop and the body, not each hop
  // separately.
  if (options_.timeout.count() > 0) limit = started + options_.timeout;
  // Read once so the loop can notice the deadline by the clock before the context marks itself
  // done, and can bound each poll by it.
  const std::optional<Clock::time_point> ctx_deadline = ctx ? ctx->Deadline() : std::nullopt;

  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  uint64_t callback_id = 0;
  // An id of 0 means nothing was registered, which Unhook relies on. The callback holds its own
  // shared_ptr, so the Waker outlives Run if the context keeps the callback.
  if (ctx) callback_id = ctx->OnDone([waker] { waker->Wake(); });
  // Declared after multi, so it is destroyed first: on every return and on a rethrown exception,
  // the callback is removed and the Waker detached before multi_cleanup runs.
  struct Unhook {
    const ContextPtr& ctx;
    uint64_t id;
    std::shared_ptr<Waker> waker;
    ~Unhook() {
      if (ctx && id != 0) ctx->RemoveCallback(id);
      waker->Detach();
    }
  } unhook{ctx, callback_id, waker};

  auto ended = [&]() -> Ended {
    // The context is checked first, so when it has ended and the limit has also passed, kContext
    // wins.
    if (ctx && ctx->Done()) return Ended::kContext;
    const auto now = Clock::now();
    if (ctx_deadline && now >= *ctx_deadline) return Ended::kContextDeadline;
    if (limit && now >= *limit) return Ended::kLimit;
    return Ended::kNo;
  };

  const std::string initial_host = parsed.value.host;
  const std::string no_proxy = NoProxyList();
  std::string hop_method = method;
  // Set to false by a 301, 302 or 303 and never set back for the rest of the chain.
  bool send_body = true;
  std::string current_url = parsed.value.url;
  std::string current_scheme = parsed.value.scheme;
  std::string current_host = parsed.value.host;
  // libcurl is given this copy's address as SSL_CTX_DATA, so it must live across every transfer;
  // it does, for the whole of Run.
  std::string extra_ca = options_.extra_ca_file;
  int redirects = 0;

  while (true) {
    // A fresh Hop per hop; the callbacks hold its address, which stays valid until
    // multi_remove_handle below.
    Hop hop;
    hop.handler = handler;
    hop.max_body = req.max_body;
    hop.url = current_url;
    // Updated before sending, so every failure names the URL of the hop that failed.
    resp.url = current_url;

    // Headers: the caller's, minus credentials on a foreign host and body
    // descriptions once the body is dropped.
    SlistPtr header_list;
    // slist_append returns the list's head, or null on failure with the old list untouched.
    // Releasing before reset keeps the head from being freed when it is the same pointer.
    auto add_header = [&](const std::string& line) {
      curl_slist* next = Curl().slist_append(header_list.get(), line.c_str());
      if (next != nullptr) {
        (void)header_list.release();
        header_list.reset(next);
      }
    };
    // Example: with first host h.test, a hop to cdn.h.test keeps Authorization and Cookie, while a
    // hop to other.test drops them.
    const bool keep_credentials = SameOrSubdomain(current_host, initial_host);
    HttpHeaders sent;
    for (const auto& h : req.headers) {
      if (!keep_credentials && IsSensitiveHeader(h.first)) continue;
      if (!send_body && (EqualFold(h.first, "Content-Type") || EqualFold(h.first, "Content-Length"))) continue;
      sent.push_back(h);
    }
    for (const auto& [name, value] : sent) {
      // libcurl sends "Name;" as a field with an empty value.
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // POST, PUT and PATCH take the body path even with an empty body, so zero bytes are posted
    // under that method; a non-empty body with GET is posted too.
    const bool body_mode = send_body && (!req.body.empty() || hop_method == "POST" || hop_method == "PUT" ||
                                         hop_method == "PATCH");
    // An empty "Expect:" stops libcurl adding Expect: 100-continue; an Expect the caller sent is
    // kept.
    if (!HasHeader(sent, "Expect")) add_header("Expect:");
    // Removes the form Content-Type libcurl adds to posts, so a body goes without one unless the
    // caller gives it.
    if (body_mode && !HasHeader(sent, "Content-Type")) add_header("Content-Type:");

    CURL* e = easy.get();
    Curl().easy_reset(e);
    // libcurl writes its detail text here during the transfer; the buffer lives until the handle
    // is removed.
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    // No signals are used for timeouts, which is why LoadCurl sets SIGPIPE to be ignored.
    Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    Curl().easy_setopt(e, CURLOPT_URL, current_url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    Curl().easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    // Redirects are followed by this loop, so the scheme, host, credential and count rules apply
    // at each hop.
    Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    Curl().easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
    // An empty proxy turns off the one the environment names.
    if (IsLoopbackHost(current_host)) Curl().easy_setopt(e, CURLOPT_PROXY, "");
    Curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    Curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // gzip is requested only when the caller set no Accept-Encoding; libcurl then decodes, so body
    // and body_bytes hold decoded content.
    if (!HasHeader(sent, "Accept-Encoding")) Curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
    Curl().easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::OnBody);
    Curl().easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    Curl().easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
    if (hop_method == "HEAD") {
      Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (body_mode) {
      Curl().easy_setopt(e, CURLOPT_POST, 1L);
      // POSTFIELDS points at req.body without copying; req outlives the transfer because Run holds
      // it by reference throughout.
      Curl().easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // CUSTOMREQUEST changes only the method word: PUT or PATCH is sent with the body set up as
      // for POST.
      if (hop_method != "POST") Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop_method.c_str());
    } else if (hop_method == "GET") {
      Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop_method.c_str());
    }
    if (!extra_ca.empty()) {
      // The return value is tested because a TLS backend without SSL_CTX access rejects this
      // option.
      if (Curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCa) == CURLE_OK) {
        Curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, &extra_ca);
#if LIBCURL_VERSION_NUM >= 0x075700
        // The store is changed per transfer; keep it out of libcurl's cache.
        Curl().easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
      } else {
        // A TLS backend without SSL_CTX access: trust the file alone.
        Curl().easy_setopt(e, CURLOPT_CAINFO, extra_ca.c_str());
      }
    }

    // Drive the transfer, waking for socket activity, the context ending or
    // the next deadline.
    Ended why = Ended::kNo;
    bool finished = false;
    CURLcode code = CURLE_OK;
    Curl().multi_add_handle(multi.get(), e);
    while (true) {
      // Checked before each perform, so an ended context stops the transfer even while sockets
      // stay busy.
      why = ended();
      if (why != Ended::kNo) break;
      int running = 0;
      CURLMcode mc = Curl().multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        finished = true;
        // A multi error is mapped to a failed CURLcode, with its text copied into errbuf so the
        // common error path reports it.
        code = CURLE_FAILED_INIT;
        snprintf(errbuf, sizeof(errbuf), "%s", Curl().multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = Curl().multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          finished = true;
          code = msg->data.result;
        }
      }
      if (finished) break;
      // The wait is capped at one second and at the nearest deadline. Example: a limit 250.3 ms
      // away gives ceil 251 ms; a passed deadline goes negative and is clamped to 0, so the next
      // ended() sees it. Rounding up keeps poll from waking just short of a deadline and spinning.
      auto wait = std::chrono::milliseconds(1000);
      const auto now = Clock::now();
      for (const auto& dl : {ctx_deadline, limit}) {
        if (!dl) continue;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - now);
        if (left < wait) wait = left;
      }
      if (wait.count() < 0) wait = std::chrono::milliseconds(0);
      // Returns early on socket activity or when the Waker calls multi_wakeup.
      Curl().multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    Curl().multi_remove_handle(multi.get(), e);

    // Rethrown only after the handle is removed; Unhook and the handle owners still run while it
    // unwinds.
    if (hop.exception) std::rethrow_exception(hop.exception);

    resp.status = hop.status;
    resp.headers = std::move(hop.headers);
    resp.body = std::move(hop.body);
    resp.body_bytes = hop.body_bytes;
    resp.truncated = hop.truncated;
    // True only after a complete final header block that was not a followed redirect.
    const bool answered = hop.headers_done;

    // An ended context or deadline is judged before the stop flags, since the transfer never
    // finished.
    if (!finished && why != Ended::kNo) {
      Error cause = ctx && ctx->Done() ? ctx->Err() : Error();
      // The context may not be marked done yet when its deadline passed by the clock; the cause is
      // then ErrDeadlineExceeded.
      if (!cause) cause = ErrDeadlineExceeded;
      // The client's own limit gets its own texts, unless the context has also ended.
      if (why == Ended::kLimit && !(ctx && ctx->Done())) {
        if (answered) {
          resp.outcome = HttpOutcome::kBodyFailed;
          resp.err = Error::Wrap(
              "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
              ErrDeadlineExceeded);
        } else {
          resp.outcome = HttpOutcome::kNoResponse;
          resp.err = OpError(hop_method, current_url,
                             "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                             ErrDeadlineExceeded);
        }
      } else if (answered) {
        resp.outcome = HttpOutcome::kBodyFailed;
        resp.err = cause;
      } else {
        resp.outcome = HttpOutcome::kNoResponse;
        resp.err = OpError(hop_method, current_url, cause.message(), cause);
      }
      // With no complete answer, any status or fields left from an unfinished block are cleared.
      if (!answered) {
        resp.status = 0;
        resp.headers.clear();
      }
      return resp;
    }

    // The stop flags come before libcurl's code, since a callback that returned 0 shows up as a
    // write error.
    switch (hop.stop) {
      case Hop::Stop::kCapped:
      case Hop::Stop::kUnread:
        resp.outcome = HttpOutcome::kResponse;
        return resp;
      case Hop::Stop::kAborted:
        resp.outcome = HttpOutcome::kBodyFailed;
        resp.err = ErrHttpBodyAborted;
        return resp;
      case Hop::Stop::kRedirect:
        break;
      case Hop::Stop::kNone:
      case Hop::Stop::kThrew:
        if (code == CURLE_OK) {
          resp.outcome = HttpOutcome::kResponse;
          return resp;
        }
        {
          // errbuf's detail is preferred over the generic text for the code; its trailing newline
          // is trimmed.
          std::string text = errbuf[0] != '\0' ? std::string(TrimSpace(errbuf)) : Curl().easy_strerror(code);
          // Example: a connection reset in mid-body gives kBodyFailed with status and headers
          // kept, while a refused connection gives kNoResponse.
          if (answered) {
            resp.outcome = HttpOutcome::kBodyFailed;
            resp.err = Error::New(std::move(text));
          } else {
            resp.outcome = HttpOutcome::kNoResponse;
            resp.err = OpError(hop_method, current_url, text);
            resp.status = 0;
            resp.headers.clear();
          }
        }
        return resp;
    }

    // 3. A redirect: check it against the policy and go on.
    const std::string location = HttpHeaderValue(resp.headers, "Location");
    // A refused redirect is kNoResponse: the 3xx's status, headers and body are dropped.
    auto fail_redirect = [&](Error err) {
      resp.outcome = HttpOutcome::kNoResponse;
      resp.err = std::move(err);
      resp.status = 0;
      resp.headers.clear();
      resp.body.clear();
      resp.body_bytes = 0;
      return resp;
    };
    auto next = ParseInto(cursor.get(), location);
    if (!next.ok()) {
      return fail_redirect(OpError(hop_method, current_url,
                                   "failed to parse Location header \"" + location + "\": " + next.err.message()));
    }
    if (!SupportedScheme(next.value.scheme)) {
      return fail_redirect(
          OpError(hop_method, next.value.url, "unsupported protocol scheme \"" + next.value.scheme + "\""));
    }
    // Only https to http is refused; http to https is allowed.
    if (current_scheme == "https" && next.value.scheme == "http") {
      return fail_redirect(OpError(hop_method, next.value.url, "redirect from https to http refused"));
    }
    if (next.value.host.empty()) return fail_redirect(OpError(hop_method, next.value.url, "http: no Host in request URL"));
    // With max_redirects 10 the eleventh redirect fails; with 0 the first one does.
    if (redirects >= options_.max_redirects) {
      return fail_redirect(OpError(hop_method, next.value.url,
                                   "stopped after " + std::to_string(options_.max_redirects) + " redirects"));
    }
    ++redirects;
    // 301/302/303 drop the body; 301/302 turn a POST into a GET and 303 turns
    // everything but HEAD into a GET. 307/308 repeat the request as it was.
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      send_body = false;
      // Examples: POST with 302 becomes GET without a body; PUT with 303 becomes GET; PUT with 301
      // stays PUT but sends no body; HEAD with 303 stays HEAD.
      if (((hop.status == 301 || hop.status == 302) && hop_method == "POST") ||
          (hop.status == 303 && hop_method != "HEAD")) {
        hop_method = "GET";
      }
    }
    current_url = next.value.url;
    current_scheme = next.value.scheme;
    current_host = next.value.host;
    // Cleared so the next hop starts from nothing; its URL is set at the top of the loop.
    resp.status = 0;
    resp.headers.clear();
    resp.body.clear();
    resp.body_bytes = 0;
    resp.truncated = false;
  }
}

}  // namespace larkspindle::base
