#pragma once
// The fixed description of the launcher application: its names, its one window, the
// page's security policy and the files the page is made of. Constant by design: the
// page cannot change any of it at run time.

#include <array>
#include <cstdint>
#include <string_view>

namespace kv::app {

inline constexpr std::string_view kProductName = "Kestrine Vell Launcher";
inline constexpr std::string_view kProductVersion = "0.1.0";
inline constexpr std::string_view kProgramName = "kestrine-vell-launcher";

struct Colour {
  std::uint8_t red, green, blue, alpha;
};

struct WindowSettings {
  std::string_view label;
  std::string_view title;
  int width, height;          // initial inner size, logical pixels
  int min_width, min_height;  // no maximum
  Colour background;  // window and web view, so nothing flashes white before the page paints
};

inline constexpr WindowSettings kMainWindow{
    .label = "main",
    .title = kProductName,
    .width = 1000,
    .height = 640,
    .min_width = 740,
    .min_height = 490,
    .background = {8, 19, 30, 255},
};

// Sent with every page response. The IPC sources name the transports a web-view shell
// may carry commands over; ours uses script message handlers, which no policy governs.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; "
    "base-uri 'none'; frame-src 'none'";

struct PageFile {
  std::string_view path;  // as requested by the page
  std::string_view mime;  // sent as Content-Type: the page is served with nosniff semantics
};

inline constexpr std::array<PageFile, 7> kPageFiles{{
    {"/index.html", "text/html; charset=utf-8"},
    {"/launcher.js", "text/javascript; charset=utf-8"},
    {"/texts.js", "text/javascript; charset=utf-8"},
    {"/launcher.css", "text/css; charset=utf-8"},
    {"/assets/anton.ttf", "font/ttf"},
    {"/assets/anton-OFL.txt", "text/plain; charset=utf-8"},
    {"/assets/expedition.webp", "image/webp"},
}};

// The document the window opens.
inline constexpr std::string_view kStartPage = "/index.html";

}  // namespace kv::app
