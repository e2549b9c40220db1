#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace kv {

Error::Error(Notice notice) : Error(Layer{notice.en, std::move(notice)}, 0) {}

Error Error::plain(std::string text) {
  return Error(Layer{std::move(text), std::nullopt}, 0);
}

Error Error::system(int code, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += std::strerror(code);
  return Error(Layer{std::move(text), std::nullopt}, code);
}

Error Error::last_system(std::string_view what) {
  return system(errno, what);
}

Error Error::over_limit(std::string text) {
  Error error = plain(std::move(text));
  error.kind_ = Kind::over_limit;
  return error;
}

Error Error::stopped() {
  Error error = plain("stopped on request");
  error.kind_ = Kind::stopped;
  return error;
}

Error Error::stopped(Notice notice) {
  Error error(std::move(notice));
  error.kind_ = Kind::stopped;
  return error;
}

Error Error::refused(Notice notice) {
  Error error(std::move(notice));
  error.kind_ = Kind::refused;
  return error;
}

Error Error::with(Notice notice) && {
  layers_.push_back(Layer{notice.en, std::move(notice)});
  return std::move(*this);
}

Error Error::with(std::string context) && {
  layers_.push_back(Layer{std::move(context), std::nullopt});
  return std::move(*this);
}

Error Error::about(std::string_view subject) && {
  Layer& outermost = layers_.back();
  if (outermost.notice) {
    layers_.insert(layers_.end() - 1, Layer{std::string(subject), std::nullopt});
  } else {
    outermost.text = std::string(subject) + ": " + outermost.text;
  }
  return std::move(*this);
}

std::string Error::describe() const {
  std::string text;
  for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
    if (!text.empty()) text += ": ";
    text += layer->text;
  }
  return text;
}

const Notice* Error::notice() const {
  for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer)
    if (layer->notice) return &*layer->notice;
  return nullptr;
}

}  // namespace kv
