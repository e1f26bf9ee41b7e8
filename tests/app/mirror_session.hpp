// A headless driver talking to publisher-built mirrors: the driver process
// with the test keys and the mirror list, every line it printed kept in
// order, and the recipe publishing the mirror trees.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/headless_process.hpp"
#include "support/publisher.hpp"
#include "support/signing.hpp"
#include "support/test_files.hpp"

namespace qx::test {

// Publishes `recipe` (paths relative to `recipe_dir`) into `mirror`.
inline void publish_recipe(const nlohmann::json& recipe, const std::filesystem::path& recipe_dir,
                           const std::filesystem::path& mirror) {
  const auto path = recipe_dir / "recipe.json";
  put_file(path, recipe.dump(2));
  run_publisher({"recipe", path.string(), "--out", mirror.string()});
}

inline bool is_event(const nlohmann::json& line, std::string_view name) { return line.value("event", "") == name; }
inline bool is_platform(const nlohmann::json& line, std::string_view what) {
  return line.value("platform", "") == what;
}

class MirrorSession {
 public:
  // `env` ("NAME=value") is added to the driver's environment; a non-empty
  // `wrapper` (a program and its arguments, such as a tracer) runs the driver.
  MirrorSession(const std::filesystem::path& exe, const std::filesystem::path& xdg,
                const std::vector<std::string>& mirrors, const std::vector<std::string>& env = {},
                const std::vector<std::string>& wrapper = {}) {
    std::string list;
    for (const auto& m : mirrors) list += (list.empty() ? "" : ",") + m;
    std::vector<std::string> environment{"XDG_CONFIG_HOME=" + xdg.string(), "QUILLARC_MIRRORS=" + list};
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<std::string> args{"--main-key", test_key(1).public_hex, "--translation-key", test_key(2).public_hex};
    std::filesystem::path program = exe;
    if (!wrapper.empty()) {
      program = wrapper.front();
      std::vector<std::string> wrapped(wrapper.begin() + 1, wrapper.end());
      wrapped.insert(wrapped.end(), {exe.string(), "--code-api-base", "https://127.0.0.1:9", "--code-web-base",
                                     "https://127.0.0.1:9"});
      args.insert(args.begin(), wrapped.begin(), wrapped.end());
    }
    process_ = std::make_unique<HeadlessProcess>(program, args, environment);
  }

  int send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    int id = ++next_id_;
    process_->send(id, cmd, args);
    return id;
  }
  // The answer line of call `id`, also when it was read while waiting for
  // something else. Leaves the reading position of until() alone.
  nlohmann::json answer(int id) {
    auto is_answer = [id](const nlohmann::json& line) { return line.contains("id") && line["id"] == id; };
    for (const auto& line : lines_) {
      if (is_answer(line)) return line;
    }
    for (;;) {
      nlohmann::json line = next();
      if (is_answer(line)) return line;
    }
  }
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    return answer(send(cmd, args));
  }

  nlohmann::json next(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto line = process_->next(timeout);
    if (!line) {
      std::string last;
      for (std::size_t i = lines_.size() > 5 ? lines_.size() - 5 : 0; i < lines_.size(); ++i) {
        last += "\n  " + lines_[i].dump();
      }
      throw std::runtime_error("driver went quiet after:" + last);
    }
    lines_.push_back(*line);
    read_at_.push_back(std::chrono::steady_clock::now());
    return *line;
  }
  // The first line after the one until() gave last (lines read meanwhile by
  // answer() included) that satisfies `done`.
  template <class Pred>
  nlohmann::json until(Pred done) {
    for (;;) {
      while (cursor_ < lines_.size()) {
        const nlohmann::json& line = lines_[cursor_++];
        if (done(line)) return line;
      }
      next();
    }
  }
  // The payload of the next event `name`.
  nlohmann::json event(std::string_view name) {
    return until([name](const nlohmann::json& line) { return is_event(line, name); })["payload"];
  }

  const std::vector<nlohmann::json>& lines() const { return lines_; }
  // When the line until() gave last was read.
  std::chrono::steady_clock::time_point last_match_read_at() const { return read_at_.at(cursor_ - 1); }
  int finish() { return process_->finish(); }
  void kill_now() { process_->kill_now(); }
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return process_->wait_exit(timeout);
  }

 private:
  std::unique_ptr<HeadlessProcess> process_;
  std::vector<nlohmann::json> lines_;
  std::vector<std::chrono::steady_clock::time_point> read_at_;
  std::size_t cursor_ = 0;
  int next_id_ = 0;
};

// Polls `done` every 20 ms for up to `timeout`; its last answer.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace qx::test
