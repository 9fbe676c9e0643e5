/*
 * Builds everything a watch needs to pair with the desktop service: a random device token, a
 * checked and ordered endpoint list, a deep link carrying both, a pair URL and an adb command that
 * opens the link. BuildBootstrapPayload and BuildDevBootstrapPayload each draw the token first,
 * then settle the endpoint list and API base, and pass everything to Assemble. Assemble derives
 * the link, pair URL, fingerprint and adb command from that one token and name, so they always
 * agree. Randomness and the clock come only through Sources, and no function keeps state between
 * calls.
 */
#include "desktop-app/internal/bootstrap/payload.h"

#include <exception>
#include <utility>

#include "desktop-app/internal/network/network.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace larkspindle::bootstrap {

namespace {

// 32 bytes are 256 bits; at 6 bits per base64url character that rounds up to 43 characters without
// padding.
constexpr std::size_t kTokenBytes = 32;
// 8 hex digits keep 32 of the hash's 256 bits.
constexpr std::size_t kFingerprintLength = 8;

std::string WithoutTrailingSlashes(std::string_view url) { return base::TrimRight(url, "/"); }

base::Result<std::string> EncodeEndpoints(const std::vector<Endpoint>& entries) {
  try {
    base::JsonEncodeOptions compact;
    compact.indent = -1;
    compact.escape_html = true;
    return base::Base64UrlEncode(base::EncodeJson(base::ToJson(entries), compact));
  } catch (const std::exception&) {
    return base::Error::New(kEncodeEndpointsFailedMessage);
  }
}

}  // namespace

base::Result<std::string> GenerateDeviceToken(const Sources& sources) {
  auto bytes = sources.random_bytes(kTokenBytes);
  if (bytes.err) return bytes.err;
  // A result of the wrong length also fails, so a returned token is always 43 characters.
  if (bytes.value.size() != kTokenBytes) return base::Error::New("short read from the random source");
  return base::Base64UrlEncode(bytes.value);
}

std::string FingerprintToken(std::string_view token) {
  // The token is hashed exactly as given, with no trimming, so a token with a leading blank gets a
  // different fingerprint.
  return base::Sha256Hex(token).substr(0, kFingerprintLength);
}

std::string DeviceNameOrDefault(std::string_view name) {
  std::string trimmed = base::TrimSpace(name);
  // Both an empty name and a name of only whitespace become kDefaultDeviceName.
  return trimmed.empty() ? kDefaultDeviceName : trimmed;
}

base::Result<std::vector<Endpoint>> NormalizeBootstrapEndpoints(const std::vector<Endpoint>& entries,
                                                                std::string_view fallback_base_url) {
  std::vector<Endpoint> out;
  // The fallback entry has its slashes stripped but is not run through ParseRequestUri, unlike the
  // given entries.
  if (entries.empty()) {
    const std::string fallback = base::TrimSpace(fallback_base_url);
    if (fallback.empty()) return base::Error::New(kNoEndpointMessage);
    out.push_back(Endpoint{.id = "primary", .label = "默认地址", .url = WithoutTrailingSlashes(fallback), .priority = 0});
    return out;
  }
  out.reserve(entries.size());
  for (const Endpoint& entry : entries) {
    // Every failure returns at once, so out.size() equals the entry's input index. Incoming
    // priorities 5 and 2 therefore become 0 and 1.
    Endpoint e{.id = base::TrimSpace(entry.id),
               .label = base::TrimSpace(entry.label),
               .url = base::TrimSpace(entry.url),
               .priority = static_cast<int64_t>(out.size())};
    // Nothing is returned from a list with a bad entry, so the caller never gets a partial list.
    if (e.id.empty() || e.label.empty() || e.url.empty()) return base::Error::New(kIncompleteEndpointMessage);
    if (!base::ParseRequestUri(e.url).ok()) return base::Error::New(kInvalidEndpointMessage);
    e.url = WithoutTrailingSlashes(e.url);
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::string> BuildBootstrapURIWithHost(std::string_view host, std::string_view source,
                                                    const std::vector<Endpoint>& entries, std::string_view token,
                                                    std::string_view device_name) {
  // Endpoint encoding runs first, so its failure comes back before any query is built.
  auto endpoints = EncodeEndpoints(entries);
  if (endpoints.err) return endpoints.err;
  base::UrlValues query;
  // A blank name is omitted but any other name is kept untrimmed, so " w " is encoded as "+w+".
  if (!base::IsBlank(device_name)) query.Set("deviceName", device_name);
  query.Set("deviceToken", token);
  query.Set("endpoints", endpoints.value);
  query.Set("source", source);
  return "larkspindle://" + std::string(host) + "?" + query.Encode();
}

base::Result<std::string> BuildBootstrapURI(const std::vector<Endpoint>& entries, std::string_view token,
                                            std::string_view device_name) {
  return BuildBootstrapURIWithHost(kBootstrapHost, kBootstrapSource, entries, token, device_name);
}

base::Result<std::string> BuildDevBootstrapURI(const std::vector<Endpoint>& entries, std::string_view token,
                                               std::string_view device_name) {
  return BuildBootstrapURIWithHost(kDevBootstrapHost, kDevBootstrapSource, entries, token, device_name);
}

std::string BuildPairURL(std::string_view api_base, std::string_view token, std::string_view device_name) {
  base::UrlValues query;
  if (!base::IsBlank(device_name)) query.Set("deviceName", device_name);
  query.Set("deviceToken", token);
  // The name rule is the same as in the deep link, and the token is added unchanged.
  return WithoutTrailingSlashes(api_base) + "/pair?" + query.Encode();
}

std::string BuildADBCommand(std::string_view bootstrap_uri) {
  // The double quotes keep the link's & separators inside one shell argument.
  return "adb shell am start -a android.intent.action.VIEW -d \"" + std::string(bootstrap_uri) + "\"";
}

std::vector<Endpoint> ResolveBootstrapEndpoints(const localservice::BackendRequest& request,
                                                const backend::StartConfig& cfg, std::string_view tunnel_public_url) {
  // The tunnel URL is trimmed and stripped once, outside the loop.
  const std::string tunnel_url = WithoutTrailingSlashes(base::TrimSpace(tunnel_public_url));
  std::vector<Endpoint> out = request.endpoints;
  for (Endpoint& e : out) {
    // Ids are matched after trimming but case-sensitively, so " lan " matches and "LAN" does not.
    // Only url is rewritten, and id, label and priority stay as received.
    const std::string id = base::TrimSpace(e.id);
    if (id == "lan") {
      // "lan" always takes the configured URL, even when that URL is empty.
      e.url = cfg.public_base_url;
    } else if (id == "public") {
      if (!base::IsBlank(request.custom_url)) e.url = network::NormalizePublicURL(request.custom_url);
    } else if (id == "managedTunnel") {
      if (!tunnel_url.empty()) e.url = tunnel_url;
    }
  }
  return out;
}

namespace {

// The parts every payload shares, once the entries and the API base are known.
base::Result<BootstrapPayload> Assemble(std::string_view host, std::string_view source, std::string api_base,
                                        const std::vector<Endpoint>& entries, const std::string& token,
                                        std::string device_name, const Sources& sources) {
  // The link is built first so that an encoding failure leaves no half-filled payload.
  auto uri = BuildBootstrapURIWithHost(host, source, entries, token, device_name);
  if (uri.err) return uri.err;
  BootstrapPayload p;
  // The pair URL must be built before api_base is moved out, and adb_command before uri.value is
  // moved.
  p.pair_url = BuildPairURL(api_base, token, device_name);
  p.api_base = std::move(api_base);
  p.adb_command = BuildADBCommand(uri.value);
  p.bootstrap_uri = std::move(uri.value);
  p.device_name = std::move(device_name);
  p.token_fingerprint = FingerprintToken(token);
  p.created_at = base::FormatRFC3339Local(sources.now());
  return p;
}

}  // namespace

base::Result<BootstrapPayload> BuildBootstrapPayload(const backend::StartConfig& cfg, std::string_view device_name,
                                                     const std::vector<Endpoint>& entries, const Sources& sources) {
  // The cause stays out of the message: it says nothing the user can act on.
  auto token = GenerateDeviceToken(sources);
  if (token.err) return base::Error::New(kTokenFailedMessage);
  std::string name = DeviceNameOrDefault(device_name);
  auto normalized = NormalizeBootstrapEndpoints(entries, cfg.public_base_url);
  if (normalized.err) return normalized.err;
  // On success the list always has at least one entry (the fallback covers the empty case), so
  // front() is defined. The first entry decides the API base.
  std::string api_base = WithoutTrailingSlashes(normalized.value.front().url);
  return Assemble(kBootstrapHost, kBootstrapSource, std::move(api_base), normalized.value, token.value,
                  std::move(name), sources);
}

base::Result<BootstrapPayload> BuildDevBootstrapPayload(const DevBootstrapRequest& request, const Sources& sources) {
  auto token = GenerateDeviceToken(sources);
  if (token.err) return base::Error::New(kTokenFailedMessage);
  std::string name = DeviceNameOrDefault(request.device_name);
  // ValidatePublicURL's own error comes back unchanged.
  auto validated = network::ValidatePublicURL(request.base_url, false);
  if (validated.err) return validated.err;
  std::string base_url = WithoutTrailingSlashes(validated.value);
  // The single entry skips NormalizeBootstrapEndpoints, and its priority is left at the Endpoint
  // default, which encodes as 0.
  const std::vector<Endpoint> entries = {Endpoint{.id = "dev-primary", .label = "开发环境", .url = base_url}};
  return Assemble(kDevBootstrapHost, kDevBootstrapSource, std::move(base_url), entries, token.value, std::move(name),
                  sources);
}

std::string ExtractTokenFromBootstrap(std::string_view bootstrap_uri) {
  auto parsed = base::ParseUrl(bootstrap_uri);
  // A link that fails to parse and a link without deviceToken both give "".
  if (parsed.err) return "";
  return base::Query(parsed.value).Get("deviceToken");
}

}  // namespace larkspindle::bootstrap
