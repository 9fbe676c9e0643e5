/*
 * Resolves the channel manifest address, fetches the channel manifest and then the runtime
 * manifest it names, and keeps the runtime manifest in memory and in current.json. FetchJSON
 * performs the GET and turns each outcome into an error or a body. FetchChannelManifest and
 * FetchRuntimeManifest decode and validate the body, and the runtime one checks the digest first.
 * FetchManifest chains the two, and CurrentManifest adds the fetch_ttl cache, the fallbacks and
 * the write through WriteCurrentManifest. mu_ is held only while the cached copy and its fetch
 * time are read or replaced, never during a fetch.
 */
#include "desktop-app/internal/runtime/manager.h"

#include <fmt/format.h>

#include <cstdlib>

#include "desktop-app/internal/runtime/fileutil.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/settings/roots.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace larkspindle::runtime {

using base::Error;

namespace {

// Document names inserted into FetchJSON's error texts.
constexpr std::string_view kLabelChannel = "channel manifest";
constexpr std::string_view kLabelRuntime = "runtime manifest";

// Copies only the timeout and the extra CA file; every other client option keeps its default.
base::HttpClientOptions HttpOptions(const ManagerOptions& o) {
  base::HttpClientOptions h;
  h.timeout = o.http_timeout;
  h.extra_ca_file = o.extra_ca_file;
  return h;
}

}  // namespace

std::string ResolveChannelManifestURL(const std::string& app_root) {
  // A variable that is set but blank is ignored, and the lookup goes on to the shipped roots.
  if (const char* env = std::getenv(kChannelManifestURLEnv); env != nullptr) {
    std::string v = base::TrimSpace(env);
    if (!v.empty()) return v;
  }
  // Only a checked root may choose the channel (settings::Roots).
  for (const settings::ResourceRoot& root : settings::Roots::Open(app_root)->Bundled()) {
    // Roots without an opened base are skipped.
    if (!root.base) continue;
    // Within each root channel-manifest-url.txt is tried before manifest-url.txt, and the roots
    // are walked in order, so the first non-blank file found wins.
    for (const char* name : {"channel-manifest-url.txt", "manifest-url.txt"}) {
      base::Result<std::string> body =
          root.base->ReadFile(base::JoinPath({root.prefix, "runtime", name}), kMaxLocalRecordBytes);
      // A file that cannot be read is skipped like a missing one.
      if (!body.ok()) continue;
      std::string v = base::TrimSpace(body.value);
      if (!v.empty()) return v;
    }
  }
  return kDefaultChannelManifestURL;
}

// Members are initialised in declaration order, and app_root_ comes before channel_manifest_url_,
// so the resolver may read app_root_ after app_root has been moved from. Reordering those fields
// would break this.
Manager::Manager(std::string app_root, std::string_view desktop_version, ManagerOptions options)
    : app_root_(std::move(app_root)),
      desktop_version_(base::TrimSpace(desktop_version)),
      channel_manifest_url_(options.channel_manifest_url ? *options.channel_manifest_url
                                                     : ResolveChannelManifestURL(app_root_)),
      platform_(kPlatform),
      http_(HttpOptions(options)),
      clock_(options.clock ? options.clock : base::DefaultClock()),
      fetch_ttl_(options.fetch_ttl),
      run_timeout_(options.run_timeout),
      progress_observer_(std::move(options.progress_observer)),
      executable_path_(std::move(options.executable_path)),
      launch_args_(std::move(options.launch_args)),
      package_owner_(std::move(options.package_owner)) {}

std::shared_ptr<Manager> NewManager(const std::string& app_root, std::string_view desktop_version,
                                    ManagerOptions options) {
  return std::make_shared<Manager>(app_root, desktop_version, std::move(options));
}

base::Result<std::string> Manager::FetchJSON(const base::ContextPtr& ctx, const std::string& url,
                                             std::string_view label) const {
  base::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.max_body = kMaxDocumentBytes;
  base::HttpResponse resp = http_.Do(ctx, req);
  // kNotBuilt and kNoResponse fail at once; kBodyFailed falls through so that a non-200 status is
  // reported ahead of the body error.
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

base::Result<ChannelManifest> Manager::FetchChannelManifest(const base::ContextPtr& ctx) const {
  // The address is trimmed here because an address passed in the options is stored unchanged.
  const std::string url = base::TrimSpace(channel_manifest_url_);
  if (url.empty()) return Error::New("未配置 channel manifest 地址");
  base::Result<std::string> body = FetchJSON(ctx, url, kLabelChannel);
  if (!body.ok()) return body.err;
  base::Result<ChannelManifest> m = DecodeChannelManifest(body.value);
  // The decoder's error stays as the cause, and its message is repeated in the outer text.
  if (!m.ok()) return Error::Wrap("解析 channel manifest 失败：" + m.err.message(), m.err);
  // Validation errors are returned without wrapping.
  if (Error err = m.value.Validate()) return err;
  return m;
}

base::Result<Manifest> Manager::FetchRuntimeManifest(const base::ContextPtr& ctx, const std::string& url,
                                                     std::string_view expected_sha256) const {
  const std::string address = base::TrimSpace(url);
  if (address.empty()) return Error::New("未配置 runtime manifest 地址");
  base::Result<std::string> body = FetchJSON(ctx, address, kLabelRuntime);
  if (!body.ok()) return body.err;
  // The digest is tested on the exact bytes, before anything parses them.
  if (base::Sha256Hex(body.value) != base::ToLowerAscii(base::TrimSpace(expected_sha256))) {
    return Error::New("runtime manifest sha256 校验失败");
  }
  base::Result<Manifest> m = DecodeManifest(body.value);
  if (!m.ok()) return Error::Wrap("解析 runtime manifest 失败：" + m.err.message(), m.err);
  if (Error err = m.value.Validate()) return err;
  return m;
}

base::Result<Manifest> Manager::FetchManifest(const base::ContextPtr& ctx) const {
  base::Result<ChannelManifest> channel = FetchChannelManifest(ctx);
  if (!channel.ok()) return channel.err;
  // A failed channel manifest stops the call before any runtime fetch.
  return FetchRuntimeManifest(ctx, channel.value.runtime.manifest_url, channel.value.runtime.manifest_sha256);
}

base::Result<Manifest> Manager::CurrentManifest(const base::ContextPtr& ctx) {
  std::optional<Manifest> copy;
  bool due = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    copy = manifest_;
    // The copy and the due decision are taken under mu_, which is released before the network, so
    // concurrent callers may each fetch. For example, with a 15-minute fetch_ttl and a fetch at
    // steady time T, a call at T+14 min uses the copy and a call at T+15 min fetches again.
    due = !copy || !last_fetched_at_ || clock_->Steady() - *last_fetched_at_ >= fetch_ttl_;
  }

  Error fetch_err;
  if (due) {
    base::Result<Manifest> fetched = FetchManifest(ctx);
    if (fetched.ok()) {
      // A failed write to current.json returns before memory is updated, so the old copy and its
      // fetch time stay and the fetched manifest is dropped.
      if (Error err = WriteCurrentManifest(fetched.value)) return err;
      std::lock_guard<std::mutex> lock(mu_);
      manifest_ = fetched.value;
      last_fetched_at_ = clock_->Steady();
      return fetched;
    }
    fetch_err = fetched.err;
  }

  // After a failed fetch, the in-memory copy serves however old it is, and the fetch error is
  // discarded.
  if (copy) return *copy;

  // With no copy in memory, the manifest cached on disk is tried.
  base::Result<Manifest> loaded = LoadCachedManifest();
  if (loaded.ok()) {
    // Not marked as fetched: the next call tries the network again.
    std::lock_guard<std::mutex> lock(mu_);
    manifest_ = loaded.value;
    return loaded;
  }
  // The network error is reported in preference to the disk cache's error.
  return fetch_err ? fetch_err : loaded.err;
}

Error Manager::WriteCurrentManifest(const Manifest& m) const {
  // The path is recomputed on each call and may fail, in which case nothing is written.
  base::Result<std::string> path = CurrentManifestPath();
  if (!path.ok()) return path.err;
  // Going through the atomic writer means readers of current.json see either the old document or
  // the new one in full.
  return WriteFileAtomically(path.value, EncodeManifest(m), 0644);
}

}  // namespace larkspindle::runtime
