#pragma once

// The watch's bootstrap: a fresh device token, the ordered entry points of
// the service, the deep link that carries both, the pair URL and the adb
// command that opens the link. Nothing here keeps state or writes a file.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/backend/records.h"
#include "desktop-app/internal/bootstrap/records.h"
#include "desktop-app/internal/localservice/request.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"

namespace larkspindle::bootstrap {

using Endpoint = localservice::BootstrapEndpointRequest;

inline constexpr const char* kBootstrapHost = "bootstrap";
inline constexpr const char* kDevBootstrapHost = "dev-bootstrap";
inline constexpr const char* kBootstrapSource = "desktop-bootstrap";
inline constexpr const char* kDevBootstrapSource = "desktop-dev";
inline constexpr const char* kDefaultDeviceName = "watch";

inline constexpr const char* kTokenFailedMessage = "生成设备 token 失败";
inline constexpr const char* kEncodeEndpointsFailedMessage = "构造入口列表失败";
inline constexpr const char* kNoEndpointMessage = "至少需要一个可写入的入口";
inline constexpr const char* kIncompleteEndpointMessage = "入口配置不完整";
inline constexpr const char* kInvalidEndpointMessage = "入口地址非法";

// Where a build takes its randomness and its time from; tests give their own.
struct Sources {
  std::function<base::Result<std::string>(std::size_t)> random_bytes = base::RandomBytes;
  std::function<base::SystemTime()> now = [] { return std::chrono::system_clock::now(); };
};

// 32 random bytes as unpadded base64url (43 characters).
base::Result<std::string> GenerateDeviceToken(const Sources& sources = {});
// The first 8 hex digits of the token's SHA-256 (untrimmed).
std::string FingerprintToken(std::string_view token);
// The name trimmed; "watch" when blank.
std::string DeviceNameOrDefault(std::string_view name);

// The entries trimmed, their URLs without trailing "/", priorities set to
// their positions; one "primary" entry of the fallback when there are none.
// The first incomplete or unusable entry fails the whole list.
base::Result<std::vector<Endpoint>> NormalizeBootstrapEndpoints(const std::vector<Endpoint>& entries,
                                                                std::string_view fallback_base_url);

// larkspindle://<host>?<query>, the query form-encoded with its keys sorted:
// deviceName (when not blank, as given), deviceToken, endpoints (the entries
// as compact JSON in unpadded base64url), source.
base::Result<std::string> BuildBootstrapURIWithHost(std::string_view host, std::string_view source,
                                                    const std::vector<Endpoint>& entries, std::string_view token,
                                                    std::string_view device_name);
base::Result<std::string> BuildBootstrapURI(const std::vector<Endpoint>& entries, std::string_view token,
                                            std::string_view device_name);
base::Result<std::string> BuildDevBootstrapURI(const std::vector<Endpoint>& entries, std::string_view token,
                                               std::string_view device_name);
// <api base without trailing "/">/pair?deviceName=...&deviceToken=...
std::string BuildPairURL(std::string_view api_base, std::string_view token, std::string_view device_name);
// The shell command that opens the deep link on the watch.
std::string BuildADBCommand(std::string_view bootstrap_uri);

// The request's entries with the URLs the running setup gives: "lan" the
// start configuration's public base URL, "public" the request's custom URL
// (normalised) when one is given, "managedTunnel" the tunnel's public URL
// when there is one; every other entry as it came.
std::vector<Endpoint> ResolveBootstrapEndpoints(const localservice::BackendRequest& request,
                                                const backend::StartConfig& cfg, std::string_view tunnel_public_url);

// The regular service's payload for a start configuration.
base::Result<BootstrapPayload> BuildBootstrapPayload(const backend::StartConfig& cfg, std::string_view device_name,
                                                     const std::vector<Endpoint>& entries,
                                                     const Sources& sources = {});
// The developer copy's payload: one "dev-primary" entry of the request's base URL.
base::Result<BootstrapPayload> BuildDevBootstrapPayload(const DevBootstrapRequest& request,
                                                        const Sources& sources = {});

// The deviceToken a deep link carries; "" when the link does not parse.
std::string ExtractTokenFromBootstrap(std::string_view bootstrap_uri);

}  // namespace larkspindle::bootstrap
