#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/config/config.h"

// Local-network addresses the watch can reach, the normalisation of port and
// access-mode texts, listen addresses and base URLs, and the rules for a
// user's custom public URL. Pure functions: no state, safe from any thread.
namespace larkspindle::network {

// Exposure mode of the local service: read once from the page's text
// (NormalizeMode) and written back as "lan", "public-url" or "managed-beta".
enum class Mode { kLan, kPublicURL, kManagedBeta };

inline constexpr const char* kDefaultPort = config::kDefaultPort;
inline constexpr const char* kLoopbackName = "loopback";
inline constexpr const char* kLoopbackIP = "127.0.0.1";
inline constexpr const char* kLoopbackLabel = "本机回环 (127.0.0.1)";
// What NormalizePublicURL answers for a URL that fails validation.
inline constexpr const char* kPlaceholderPublicURL = "https://example.com";

// One offered local address.
struct InterfaceOption {
  std::string name;          // "name": interface name as the system reports it
  std::string label;         // "label"
  std::string ip;            // "ip": dotted-decimal IPv4
  bool recommended = false;  // "recommended": true on the first option only

  bool operator==(const InterfaceOption&) const = default;
};

struct Context {
  std::vector<InterfaceOption> interfaces;  // "interfaces": never empty
  std::string recommended_ip;                // "recommendedIp"
  std::string recommended_tag;               // "recommendedTag"

  bool operator==(const Context&) const = default;
};

constexpr auto JsonFields(const InterfaceOption*) {
  using R = InterfaceOption;
  return base::Record<R>("network.InterfaceOption", base::Field("name", &R::name), base::Field("label", &R::label),
                         base::Field("ip", &R::ip), base::Field("recommended", &R::recommended));
}
constexpr auto JsonFields(const Context*) {
  using R = Context;
  return base::Record<R>("network.Context", base::Field("interfaces", &R::interfaces),
                         base::Field("recommendedIp", &R::recommended_ip),
                         base::Field("recommendedTag", &R::recommended_tag));
}
using base::ToJson;

// One network interface as the platform reports it: only the flags, the name
// and the address texts matter here.
struct SystemInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Address texts in the order the system gives them ("192.168.1.20",
  // "fe80::1", "::ffff:10.0.0.1", optionally with a "/prefix").
  std::vector<std::string> addresses;
  // Set when the addresses of this interface could not be read; the
  // interface is then skipped.
  base::Error addresses_err;
};

// Enumerates the system's interfaces; an error drops all candidates.
using InterfaceLister = std::function<base::Result<std::vector<SystemInterface>>()>;

// The platform's interfaces through getifaddrs.
base::Result<std::vector<SystemInterface>> ListSystemInterfaces();

// The ranked local IPv4 addresses, the first recommended, or the loopback
// fallback when none qualifies. Never fails.
Context DetectContext();
// DetectContext over the interfaces list gives.
Context DetectContextFrom(const InterfaceLister& list);

// The trimmed text when it is a decimal integer (optional sign), else "8787".
std::string NormalizePort(std::string_view port);
// "0.0.0.0:<port>" with bind_all; otherwise host (127.0.0.1 when blank)
// joined with the normalised port, brackets around a host with a colon.
std::string BuildListen(std::string_view host, std::string_view port, bool bind_all);
// "http://" + host:port as BuildListen without bind-all.
std::string BuildLANBaseURL(std::string_view address, std::string_view port);
// "public"/"public-url" -> public-url, "tunnel"/"managed-beta" ->
// managed-beta, anything else -> lan (after trimming, case-sensitive).
Mode NormalizeMode(std::string_view mode);
// "lan", "public-url" or "managed-beta".
std::string_view ModeText(Mode mode);
// The normalised custom public URL, or an empty value and the user message of
// the first rule it breaks.
base::Result<std::string> ValidatePublicURL(std::string_view raw, bool require_https);
// ValidatePublicURL without the HTTPS requirement; kPlaceholderPublicURL on failure.
std::string NormalizePublicURL(std::string_view raw);

namespace internal {

bool ShouldSkipInterface(std::string_view name);
std::string FormatInterfaceLabel(std::string_view name, std::string_view ip);
int ScoreInterface(std::string_view name, std::string_view ip);
// ip is dotted-decimal IPv4 text.
bool IsPrivateRFC1918(std::string_view ip);

}  // namespace internal

}  // namespace larkspindle::network
