#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace larkspindle::base {

// Header fields in the order they were given or received. Names compare
// without regard to letter case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of the field name in headers, or empty.
std::string HttpHeaderValue(const HttpHeaders& headers, std::string_view name);

// The receiver of a streamed body asked to stop.
extern const Error ErrHttpBodyAborted;  // "http: body read aborted by the receiver"

struct HttpRequest {
  std::string method = "GET";
  // Absolute http:// or https:// URL.
  std::string url;
  HttpHeaders headers;
  // Sent as is; no Content-Type is added unless the caller gives one.
  std::string body;
  // When set, at most this many body bytes are read; the rest of a longer
  // body is dropped without an error (HttpResponse::truncated tells).
  std::optional<std::size_t> max_body;
};

// What became of an exchange. The four classes let callers tell apart a
// request that never left, a server that never answered, an answer whose body
// broke off, and a complete answer (of any status).
enum class HttpOutcome {
  kNotBuilt,    // the request could not be built: bad URL, unsupported scheme, bad method or header
  kNoResponse,  // no answer: DNS, refused, TLS, redirect refused, time limit or context ended before headers
  kBodyFailed,  // status and headers arrived, reading the body failed (cut off, time limit, context ended)
  kResponse,    // status, headers and the whole body (a capped body counts as whole)
};

struct HttpResponse {
  HttpOutcome outcome = HttpOutcome::kNotBuilt;
  // Empty exactly when outcome is kResponse.
  Error err;
  // Filled for kBodyFailed and kResponse.
  int status = 0;
  HttpHeaders headers;
  // The body read so far; stays empty in streaming mode.
  std::string body;
  // Body bytes received (kept or handed to the chunk callback).
  std::uint64_t body_bytes = 0;
  // The body was cut at HttpRequest::max_body.
  bool truncated = false;
  // The URL of the last request sent, after redirects.
  std::string url;

  bool answered() const { return outcome == HttpOutcome::kBodyFailed || outcome == HttpOutcome::kResponse; }
  std::string Header(std::string_view name) const { return HttpHeaderValue(headers, name); }
};

// Streaming mode: the body is handed over in pieces as it arrives instead of
// being collected.
struct HttpStreamHandler {
  // Called once with status and headers of the final answer (after redirects),
  // before any chunk. Returning false ends the exchange without reading the
  // body; the outcome is then kResponse. May be empty.
  std::function<bool(const HttpResponse& head)> on_headers;
  // Called with each piece of the body. Returning false aborts the exchange:
  // outcome kBodyFailed with ErrHttpBodyAborted.
  std::function<bool(std::string_view chunk)> on_chunk;
};

struct HttpClientOptions {
  // Limit for a whole exchange: connecting, redirects and reading the body.
  // Zero means no limit of the client's own (the context may still end it).
  std::chrono::milliseconds timeout{0};
  // A PEM file of certificates trusted in addition to the system ones.
  std::string extra_ca_file;
  // Redirects followed before the exchange fails.
  int max_redirects = 10;
};

// HttpClient is the program's one HTTP client, on libcurl. It follows
// redirects between http and https URLs (never from https down to http),
// verifies TLS, and ends an exchange within milliseconds once its context
// ends. It keeps no state between calls: one client may be used from many
// threads at once.
//
// Error texts follow Go's net/http: failures before an answer read
// `Get "<url>": <cause>`, where the cause is libcurl's message, "context
// canceled" (Is ErrCanceled), "context deadline exceeded" (Is
// ErrDeadlineExceeded) or "context deadline exceeded (Client.Timeout exceeded
// while awaiting headers)" for the client's own limit. A body that fails
// carries the cause alone, e.g. "context deadline exceeded (Client.Timeout or
// context cancellation while reading body)".
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // ctx may be null (no cancellation).
  HttpResponse Do(const ContextPtr& ctx, const HttpRequest& req) const;
  HttpResponse Get(const ContextPtr& ctx, const std::string& url,
                   std::optional<std::size_t> max_body = std::nullopt) const;
  // Like Do, but the body goes to handler.on_chunk on the calling thread.
  HttpResponse Stream(const ContextPtr& ctx, const HttpRequest& req, const HttpStreamHandler& handler) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpResponse Run(const ContextPtr& ctx, const HttpRequest& req, const HttpStreamHandler* handler) const;

  HttpClientOptions options_;
};

}  // namespace larkspindle::base
