// The headless driver as the end-to-end tests drive it: one process and
// every line it printed, in order, with small readers for phase, progress and
// notification lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/headless_process.hpp"
#include "support/signing.hpp"
#include "support/test_files.hpp"

namespace qx::test {

using nlohmann::json;

// A phase payload with its report: `report` holds some of failure, held,
// offered and verdict; the rest are null, as on a working phase.
inline json with_report(json payload, const json& report = json::object()) {
  for (const char* key : {"failure", "held", "offered", "verdict"}) payload[key] = nullptr;
  payload.update(report);
  return payload;
}
// The report of a job that ended with the gate holding `version` whole.
inline json holds(const std::string& version) {
  return {{"held", version}, {"offered", version}, {"verdict", "up_to_date"}};
}
// The report's failure of an error that names no file and no cause.
inline json failure(const std::string& kind, const std::string& message) {
  return {{"kind", kind}, {"message", message}, {"path", nullptr}, {"reason", nullptr}};
}

inline bool is_phase(const json& line, const char* product = "client") {
  return line.value("event", "") == "qx://phase" && line["payload"]["product"] == product;
}

inline bool is_final_phase(const json& line) {
  if (!is_phase(line)) return false;
  std::string state = line["payload"]["state"];
  return state == "complete" || state == "uptodate" || state == "error";
}

inline bool is_notification(const json& line) { return line.value("platform", "") == "notification"; }

inline std::vector<json> phases_of(const std::vector<json>& lines) {
  std::vector<json> out;
  for (const auto& line : lines) {
    if (is_phase(line)) out.push_back(line["payload"]);
  }
  return out;
}

inline std::vector<json> ticks_of(const std::vector<json>& lines) {
  std::vector<json> out;
  for (const auto& line : lines) {
    if (line.value("event", "") == "qx://progress") out.push_back(line["payload"]);
  }
  return out;
}

// The client's progress ticks sent while its phase was `state`.
inline std::vector<json> ticks_during(const std::vector<json>& lines, const std::string& state) {
  std::vector<json> out;
  bool during = false;
  for (const auto& line : lines) {
    if (is_phase(line)) during = line["payload"]["state"] == state;
    if (during && line.value("event", "") == "qx://progress") out.push_back(line["payload"]);
  }
  return out;
}

// Ticks of a check of `units` files, `bytes` in all: the totals are the
// release's, and the counts stay within them and grow from first to last.
inline void expect_counts_grow(const std::vector<json>& ticks, std::uint64_t units, std::uint64_t bytes) {
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    SCOPED_TRACE(ticks[i].dump());
    EXPECT_EQ(ticks[i]["total_units"], units);
    EXPECT_EQ(ticks[i]["total_bytes"], bytes);
    EXPECT_LE(ticks[i]["done_units"].get<std::uint64_t>(), units);
    EXPECT_LE(ticks[i]["done_bytes"].get<std::uint64_t>(), bytes);
    if (i > 0) {
      EXPECT_GE(ticks[i]["done_units"], ticks[i - 1]["done_units"]);
      EXPECT_GE(ticks[i]["done_bytes"], ticks[i - 1]["done_bytes"]);
    }
  }
  ASSERT_FALSE(ticks.empty());
  EXPECT_LT(ticks.front()["done_units"].get<std::uint64_t>(), ticks.back()["done_units"].get<std::uint64_t>())
      << "the count grows while the check runs";
  EXPECT_LT(ticks.front()["done_bytes"].get<std::uint64_t>(), ticks.back()["done_bytes"].get<std::uint64_t>());
}

// One driver and everything it printed, in order.
class Driver {
 public:
  // `env` ("NAME=value") is added to the driver's environment.
  Driver(const std::filesystem::path& exe, const std::filesystem::path& xdg, const std::vector<std::string>& mirrors,
         const std::vector<std::string>& env = {}) {
    std::string list;
    for (const auto& m : mirrors) list += (list.empty() ? "" : ",") + m;
    std::vector<std::string> environment{"XDG_CONFIG_HOME=" + xdg.string(), "QUILLARC_MIRRORS=" + list};
    environment.insert(environment.end(), env.begin(), env.end());
    process_ = std::make_unique<HeadlessProcess>(
        exe,
        std::vector<std::string>{"--main-key", test_key(1).public_hex, "--translation-key",
                                 test_key(2).public_hex},
        environment);
  }

  json call(const std::string& cmd, const json& args = json::object()) {
    int id = ++next_id_;
    process_->send(id, cmd, args);
    for (;;) {
      json line = next();
      if (line.contains("id") && line["id"] == id) return line;
    }
  }
  void send(const std::string& cmd, const json& args = json::object()) { process_->send(++next_id_, cmd, args); }

  // Starts a job and gives the answer (see start_when_free).
  json start(const std::string& cmd, const json& args = json::object()) { return start_when_free(*this, cmd, args); }

  json next(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto line = process_->next(timeout);
    if (!line) {
      // The last lines say where it stopped.
      std::string last;
      for (std::size_t i = lines_.size() > 8 ? lines_.size() - 8 : 0; i < lines_.size(); ++i) {
        last += "\n  " + lines_[i].dump();
      }
      throw std::runtime_error("driver went quiet after:" + last);
    }
    lines_.push_back(*line);
    return *line;
  }
  // Reads until a line satisfies `done`; gives it.
  template <class Pred>
  json until(Pred done) {
    for (;;) {
      json line = next();
      if (done(line)) return line;
    }
  }
  json until_final_phase() { return until(is_final_phase); }

  std::size_t mark() const { return lines_.size(); }
  std::vector<json> since(std::size_t mark) const { return {lines_.begin() + static_cast<long>(mark), lines_.end()}; }
  int finish() { return process_->finish(); }
  // The window's close: the driver's input ends. Then wait_exit bounds the
  // wait for the process to end (-1 when it has not ended by then).
  void close_input() { process_->close_input(); }
  int wait_exit(std::chrono::milliseconds timeout) { return process_->wait_exit(timeout); }
  // Closes the input and waits at most `timeout` for the end (-1 past it).
  int finish(std::chrono::milliseconds timeout) { return process_->finish(timeout); }

 private:
  std::unique_ptr<HeadlessProcess> process_;
  std::vector<json> lines_;
  int next_id_ = 0;
};

// Creates the gate "Main" in `gate` through the folder dialog; gives its id.
// The folder is made first, as a folder dialog only offers existing ones.
inline std::string create_gate(Driver& d, const std::filesystem::path& gate) {
  std::filesystem::create_directories(gate);
  json picked = d.call("__pick", {{"path", gate.string()}});
  if (picked["ok"] != nullptr) throw std::runtime_error("__pick failed: " + picked.dump());
  json made = d.call("create_instance", {{"name", "Main"}});
  if (made["ok"].is_null() || made["ok"]["name"] != "Main") throw std::runtime_error("no gate: " + made.dump());
  return made["ok"].value("id", "");
}

// True when every file under `src` stands in `gate` with the same bytes, by
// sha256sum -c (the sums written to `sums`).
inline bool sums_match(const std::filesystem::path& src, const std::filesystem::path& gate,
                       const std::filesystem::path& sums) {
  return run_status("cd " + shell_quote(src) + " && find . -type f -print0 | xargs -0 sha256sum > " +
                    shell_quote(sums) + " && cd " + shell_quote(gate) + " && sha256sum -c --quiet " +
                    shell_quote(sums)) == 0;
}

}  // namespace qx::test
