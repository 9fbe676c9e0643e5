#include "desktop-app/internal/platform/nativeui/web_view.h"

#include "internal/base/paths.h"

namespace larkspindle::nativeui {

namespace {

// Memory pressure: past a part of the limit WebKit drops its caches and
// collects garbage, looking every poll interval. The page's web process
// is larger than a low limit would allow, so such a limit keeps it
// releasing memory every few seconds, even with the window hidden (over 1%
// of a CPU for 64 MB polled every 2 s). A limit far above the page's size,
// looked at rarely, only stops a page that grows without end; it costs no
// CPU to speak of, and about 15 MB of memory against that low limit.
WebKitMemoryPressureSettings* MemoryPressure() {
  constexpr guint kLimitMiB = 512;
  constexpr gdouble kPollSeconds = 30;
  WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(s, kLimitMiB);
  webkit_memory_pressure_settings_set_poll_interval(s, kPollSeconds);
  return s;
}

}  // namespace

WebKitWebView* NewWebView(const std::string& data_dir, const std::string& cache_dir, const shell::Colour& background) {
  // The view shows one page of our own that stays small: WebKit's caches and
  // its compositing cost more memory than they save work here.
  WebKitMemoryPressureSettings* pressure = MemoryPressure();
  webkit_website_data_manager_set_memory_pressure_settings(pressure);  // the network process
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory",
      (cache_dir.empty() ? base::JoinPath({data_dir, "cache"}) : cache_dir).c_str(), nullptr);
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(
      WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const GdkRGBA colour{background.r / 255.0, background.g / 255.0, background.b / 255.0, background.a / 255.0};
  webkit_web_view_set_background_color(view, &colour);
  return view;
}

}  // namespace larkspindle::nativeui
