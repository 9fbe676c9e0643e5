#pragma once

#include <string>

namespace larkspindle::widget {

// The floating widget as the regular service's starts and stops move it.
class EndpointFollower {
 public:
  virtual ~EndpointFollower() = default;
  // The widget endpoint a start gives the service ("127.0.0.1:0" once the
  // widget credential is ready); "" for none.
  virtual std::string WidgetListenAddress() = 0;
  // After a start or restart of the service: the widget follows it to the
  // endpoint it announces.
  virtual void FollowEndpoint() = 0;
  // Before a stop: the widget stops following and its helper stops.
  virtual void StopFollowing() = 0;
  // After config.json was reset: the widget credential's hash is written again.
  virtual void ConfigReset() = 0;
};

}  // namespace larkspindle::widget
