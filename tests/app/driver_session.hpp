// One headless driver session for end-to-end tests: the driver started with
// the test keys and a mirror list, calls by id, and every line it printed
// kept in order.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/headless_process.hpp"
#include "support/signing.hpp"

namespace qx::test {

// Reading happens in next(), which call() and until() both use, so a line they pass over is still
// kept in lines_ and can be looked up later with since().
class DriverSession {
 public:
  DriverSession(const std::filesystem::path& exe, const std::filesystem::path& xdg,
                const std::vector<std::string>& mirrors) {
    std::string list;
    // The comma goes before each mirror but the first: `a` and `b` give `a,b`, in the order they
    // are to be listed.
    for (const auto& m : mirrors) list += (list.empty() ? "" : ",") + m;
    process_ = std::make_unique<HeadlessProcess>(
        exe,
        std::vector<std::string>{"--main-key", test_key(1).public_hex, "--translation-key", test_key(2).public_hex},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + xdg.string(), "QUILLARC_MIRRORS=" + list});
  }

  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    int id = ++next_id_;
    process_->send(id, cmd, args);
    // Lines with another id or none, such as events printed before the answer, are skipped here
    // but stay recorded.
    for (;;) {
      nlohmann::json line = next();
      if (line.contains("id") && line["id"] == id) return line;
    }
  }
  // Nothing is read and the id is not returned, so the answer has to be picked up with next() or
  // until().
  void send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    process_->send(++next_id_, cmd, args);
  }

  // The time-out is for one line, not for a whole call(); a quiet driver ends the test with an
  // exception.
  nlohmann::json next(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto line = process_->next(timeout);
    if (!line) throw std::runtime_error("driver went quiet");
    lines_.push_back(*line);
    return *line;
  }
  // Reads until a line satisfies `done`; gives it.
  template <class Pred>
  nlohmann::json until(Pred done) {
    for (;;) {
      nlohmann::json line = next();
      if (done(line)) return line;
    }
  }

  // Take the mark before the action: with five lines kept it is 5, and since(5) later gives the
  // sixth line onwards. since() itself reads nothing new.
  std::size_t mark() const { return lines_.size(); }
  std::vector<nlohmann::json> since(std::size_t mark) const {
    return {lines_.begin() + static_cast<long>(mark), lines_.end()};
  }
  int finish() { return process_->finish(); }

 private:
  std::unique_ptr<HeadlessProcess> process_;
  std::vector<nlohmann::json> lines_;
  int next_id_ = 0;
};

}  // namespace qx::test
