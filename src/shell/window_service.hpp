#pragma once

#include <memory>

#include "shell/json.hpp"
#include "shell/service.hpp"

namespace tavro::shell {

struct MonitorInfo;
struct PhysicalRect;

// The core services "window" (queries of a window's state, its monitors, the
// pointer and the colour scheme, and the maximise toggle) and "webview" (the web
// views, their bounds and the developer tools).
std::unique_ptr<Service> make_window_service();
std::unique_ptr<Service> make_webview_service();

// A monitor as pages receive it: name, position, size, workArea, scaleFactor.
Json monitor_json(const MonitorInfo& monitor);

// Whether a physical point lies on the rectangle (its right and bottom edges are
// outside).
bool rect_contains(const PhysicalRect& rect, double x, double y);

}  // namespace tavro::shell
