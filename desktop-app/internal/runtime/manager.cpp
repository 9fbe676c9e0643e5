#include "desktop-app/internal/runtime/manager.h"

#include <fmt/format.h>

#include <cstdlib>

#include "desktop-app/internal/runtime/fileutil.h"
#include "desktop-app/internal/settings/layout.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace larkspindle::runtime {

using base::Error;

namespace {

constexpr std::string_view kLabelChannel = "channel manifest";
constexpr std::string_view kLabelRuntime = "runtime manifest";

base::HttpClientOptions httpOptions(const ManagerOptions& o) {
  base::HttpClientOptions h;
  h.timeout = o.httpTimeout;
  h.extra_ca_file = o.extra_ca_file;
  return h;
}

}  // namespace

std::string resolveChannelManifestURL(const std::string& appRoot) {
  if (const char* env = std::getenv(kChannelManifestURLEnv); env != nullptr) {
    std::string v = base::TrimSpace(env);
    if (!v.empty()) return v;
  }
  for (const std::string& root : settings::BundledResourceRoots(appRoot)) {
    for (const char* name : {"channel-manifest-url.txt", "manifest-url.txt"}) {
      base::Result<std::string> body = base::ReadFile(base::JoinPath({root, "runtime", name}));
      if (!body.ok()) continue;
      std::string v = base::TrimSpace(body.value);
      if (!v.empty()) return v;
    }
  }
  return kDefaultChannelManifestURL;
}

Manager::Manager(std::string appRoot, std::string_view desktopVersion, ManagerOptions options)
    : app_root_(std::move(appRoot)),
      desktop_version_(base::TrimSpace(desktopVersion)),
      channel_manifest_url_(options.channel_manifest_url ? *options.channel_manifest_url
                                                     : resolveChannelManifestURL(app_root_)),
      platform_(kPlatform),
      http_(httpOptions(options)),
      clock_(options.clock ? options.clock : base::DefaultClock()),
      fetch_ttl_(options.fetchTTL),
      run_timeout_(options.runTimeout),
      progressObserver_(std::move(options.progressObserver)),
      executable_path_(std::move(options.executable_path)) {}

std::shared_ptr<Manager> NewManager(const std::string& appRoot, std::string_view desktopVersion,
                                    ManagerOptions options) {
  return std::make_shared<Manager>(appRoot, desktopVersion, std::move(options));
}

base::Result<std::string> Manager::fetchJSON(const base::ContextPtr& ctx, const std::string& url,
                                             std::string_view label) const {
  base::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.max_body = kMaxDocumentBytes;
  base::HttpResponse resp = http_.Do(ctx, req);
  switch (resp.outcome) {
    case base::HttpOutcome::kNotBuilt:
      return Error::Wrap(fmt::format("构造{}请求失败", label), resp.err);
    case base::HttpOutcome::kNoResponse:
      return Error::Wrap(fmt::format("下载{}失败：{}", label, resp.err.message()), resp.err);
    case base::HttpOutcome::kBodyFailed:
    case base::HttpOutcome::kResponse:
      break;
  }
  // The status is known before the body is read, so it decides first.
  if (resp.status != 200) return Error::New(fmt::format("下载{}失败：HTTP {}", label, resp.status));
  if (resp.outcome == base::HttpOutcome::kBodyFailed) {
    return Error::Wrap(fmt::format("读取{}失败", label), resp.err);
  }
  return std::move(resp.body);
}

base::Result<ChannelManifest> Manager::fetchChannelManifest(const base::ContextPtr& ctx) const {
  const std::string url = base::TrimSpace(channel_manifest_url_);
  if (url.empty()) return Error::New("未配置 channel manifest 地址");
  base::Result<std::string> body = fetchJSON(ctx, url, kLabelChannel);
  if (!body.ok()) return body.err;
  base::Result<ChannelManifest> m = decodeChannelManifest(body.value);
  if (!m.ok()) return Error::Wrap("解析 channel manifest 失败：" + m.err.message(), m.err);
  if (Error err = m.value.Validate()) return err;
  return m;
}

base::Result<Manifest> Manager::fetchRuntimeManifest(const base::ContextPtr& ctx, const std::string& url,
                                                     std::string_view expectedSHA256) const {
  const std::string address = base::TrimSpace(url);
  if (address.empty()) return Error::New("未配置 runtime manifest 地址");
  base::Result<std::string> body = fetchJSON(ctx, address, kLabelRuntime);
  if (!body.ok()) return body.err;
  // The digest is tested on the exact bytes, before anything parses them.
  if (base::Sha256Hex(body.value) != base::ToLowerAscii(base::TrimSpace(expectedSHA256))) {
    return Error::New("runtime manifest sha256 校验失败");
  }
  base::Result<Manifest> m = decodeManifest(body.value);
  if (!m.ok()) return Error::Wrap("解析 runtime manifest 失败：" + m.err.message(), m.err);
  if (Error err = m.value.Validate()) return err;
  return m;
}

base::Result<Manifest> Manager::fetchManifest(const base::ContextPtr& ctx) const {
  base::Result<ChannelManifest> channel = fetchChannelManifest(ctx);
  if (!channel.ok()) return channel.err;
  return fetchRuntimeManifest(ctx, channel.value.runtime.manifest_url, channel.value.runtime.manifest_sha256);
}

base::Result<Manifest> Manager::currentManifest(const base::ContextPtr& ctx) {
  std::optional<Manifest> copy;
  bool due = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    copy = manifest_;
    due = !copy || !last_fetched_at_ || clock_->Now() - *last_fetched_at_ >= fetch_ttl_;
  }

  Error fetchErr;
  if (due) {
    base::Result<Manifest> fetched = fetchManifest(ctx);
    if (fetched.ok()) {
      if (Error err = writeCurrentManifest(fetched.value)) return err;
      std::lock_guard<std::mutex> lock(mu_);
      manifest_ = fetched.value;
      last_fetched_at_ = clock_->Now();
      return fetched;
    }
    fetchErr = fetched.err;
  }

  if (copy) return *copy;

  base::Result<Manifest> loaded = LoadCachedManifest();
  if (loaded.ok()) {
    // Not marked as fetched: the next call tries the network again.
    std::lock_guard<std::mutex> lock(mu_);
    manifest_ = loaded.value;
    return loaded;
  }
  return fetchErr ? fetchErr : loaded.err;
}

Error Manager::writeCurrentManifest(const Manifest& m) const {
  base::Result<std::string> path = currentManifestPath();
  if (!path.ok()) return path.err;
  return writeFileAtomically(path.value, encodeManifest(m), 0644);
}

}  // namespace larkspindle::runtime
