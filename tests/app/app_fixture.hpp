// An in-process application core for unit tests: a recording platform with
// its settings folder in a temp folder, an event list, and the App.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "platform/recording_platform.hpp"
#include "core/settings.hpp"
#include "support/gate_fixture.hpp"

namespace qx::test {

class EventList final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct AppFixture {
  explicit AppFixture(Cfg cfg = {}, Registry registry = {}, KeyRing keys = {}) {
    platform.set_app_data_dir(dir.path() / "xdg");
    platform.set_executable_path(dir.path() / "bin" / "quillarc");
    AppPaths paths = app_paths(platform.app_data_dir());
    app = std::make_unique<App>(std::make_shared<AppSt>(std::move(cfg), std::move(registry)), platform, events,
                                std::move(keys), paths);
  }

  GateDir dir;
  RecordingPlatform platform;
  EventList events;
  std::unique_ptr<App> app;
};

}  // namespace qx::test
