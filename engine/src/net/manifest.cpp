#include "net/manifest.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "trust/signature.hpp"
#include "records/version.hpp"

namespace qx {
namespace {

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

Result<FetchedManifest> read_from(const HttpClient& client, const Mirror& mirror, std::string_view product,
                                  const KeyRing& keys, const RequestOptions& options) {
  const std::string url = fmt::format("{}/{}/manifest.json", mirror.base, product);
  Result<std::string> bytes = client.get_body(url, kManifestMaxBytes, options);
  if (!bytes) return fail(bytes.error());
  Result<std::string> signature = client.get_body(url + ".sig", kSignatureMaxBytes, options);
  if (!signature) return fail(signature.error());
  Result<AnyManifest> manifest = parse_signed_manifest(*bytes, *signature, public_key_for_channel(keys, product));
  if (!manifest) return fail(manifest.error());
  // The manifest's own product names its payload folder in every later URL.
  if (Status key = check_product_key(manifest_product(*manifest)); !key) return fail(key.error());
  // A correctly signed manifest of another product answers another question:
  // installed here it would put that product's release in this one's place.
  if (manifest_product(*manifest) != product) {
    return fail(EngineError::signature(fmt::format("manifest declares product \"{}\" but was fetched as \"{}\"",
                                                   manifest_product(*manifest), product)));
  }
  if (is_translation_channel(product)) {
    if (Status scope = check_translation_manifest(*manifest, product); !scope) return fail(scope.error());
  }
  return FetchedManifest{std::move(*manifest), std::move(*bytes)};
}

// A mirror that drips the manifest below the floor sits out the job's
// transfers too, as a stalled payload transfer would make it.
Result<FetchedManifest> fetch_from(const HttpClient& client, Mirror& mirror, std::string_view product,
                                   const KeyRing& keys, const RequestOptions& options) {
  Result<FetchedManifest> fetched = read_from(client, mirror, product, keys, options);
  if (!fetched && fetched.error().kind() == ErrorKind::Stalled) bench_mirror(mirror, client.timings().bench_duration);
  return fetched;
}

bool at_floor(const FetchedManifest& fetched, const std::optional<std::string>& floor) {
  return !floor || compare_versions(manifest_version(fetched.manifest), *floor) >= 0;
}

// The answers of the mirrors asked, one slot each in the order asked, as
// they come in from the helper threads. Once closed, later answers are
// dropped: the choice is made from what came in time.
class Answers {
 public:
  Answers(std::size_t count, std::optional<std::string> floor) : slots_(count), floor_(std::move(floor)) {}

  void put(std::size_t slot, Result<FetchedManifest> answer) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!first_at_floor_ && answer && at_floor(*answer, floor_)) first_at_floor_ = MonoClock::now();
    slots_[slot] = std::move(answer);
    ++answered_;
    changed_.notify_all();
  }

  // Waits until every mirror has answered, or `grace` after the first answer
  // at the floor, then closes.
  void wait_and_close(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu_);
    const auto all_in = [this] { return answered_ == slots_.size(); };
    changed_.wait(lock, [&] { return all_in() || first_at_floor_.has_value(); });
    if (!all_in()) changed_.wait_until(lock, *first_at_floor_ + grace, all_in);
    closed_ = true;
  }

  // After wait_and_close; the answers stay in their slots.
  std::vector<std::optional<Result<FetchedManifest>>>& slots() { return slots_; }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::optional<Result<FetchedManifest>>> slots_;
  std::optional<std::string> floor_;
  std::size_t answered_ = 0;
  std::optional<MonoClock::time_point> first_at_floor_;
  bool closed_ = false;
};

// The slot of the newest manifest among the answers that `take` admits
// (equal versions: the earlier slot); none when it admits none.
template <class Take>
std::optional<std::size_t> newest(const std::vector<std::optional<Result<FetchedManifest>>>& slots, Take take) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i] || !*slots[i] || !take(**slots[i])) continue;
    if (!best || compare_versions(manifest_version((*slots[i])->manifest),
                                  manifest_version((*slots[*best])->manifest)) > 0) {
      best = i;
    }
  }
  return best;
}

// The answer `slots` gives: the newest release at the floor, else the newest
// older one, else the last mirror's error; with the mirrors behind it.
Result<FetchedManifest> choose(std::vector<std::optional<Result<FetchedManifest>>>& slots, const MirrorSet& order,
                               const std::optional<std::string>& floor) {
  std::optional<std::size_t> best = newest(slots, [&](const FetchedManifest& m) { return at_floor(m, floor); });
  if (!best) best = newest(slots, [](const FetchedManifest&) { return true; });
  if (!best) {
    for (std::size_t i = slots.size(); i-- > 0;) {
      if (slots[i]) return fail(std::move(*slots[i]).error());
    }
    return fail(EngineError::other("no mirrors available"));
  }
  FetchedManifest chosen = std::move(**slots[*best]);
  const std::string& version = manifest_version(chosen.manifest);
  chosen.every_mirror_answered = true;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    chosen.every_mirror_answered &= slots[i].has_value();
    if (i != *best && slots[i] && *slots[i] && compare_versions(manifest_version((*slots[i])->manifest), version) < 0) {
      chosen.behind.push_back(order[i]);
    }
  }
  return chosen;
}

}  // namespace

Status check_product_key(std::string_view key) {
  if (key.empty() || key == "." || key == ".." || !std::all_of(key.begin(), key.end(), is_key_char)) {
    return fail(EngineError::other(fmt::format("invalid product key: {}", key)));
  }
  return {};
}

const std::string& manifest_version(const AnyManifest& manifest) {
  return std::visit([](const auto& m) -> const std::string& { return m.version; }, manifest);
}

const std::string& manifest_product(const AnyManifest& manifest) {
  return std::visit([](const auto& m) -> const std::string& { return m.product; }, manifest);
}

Result<FetchedManifest> fetch_manifest(const HttpClient& client, const MirrorSet& mirrors,
                                       std::string_view product, const KeyRing& keys,
                                       const std::optional<std::string>& floor, std::chrono::milliseconds grace) {
  if (Status key = check_product_key(product); !key) return fail(key.error());
  const MirrorSet order = ordered_mirrors(mirrors);
  if (order.empty()) return fail(EngineError::other("no mirrors available"));
  Answers answers(order.size(), floor);
  // Set once the choice is made: the requests still running end at once.
  std::atomic<bool> cut{false};
  RequestOptions options;
  options.cancelled = [&cut] { return cut.load(); };
  {
    std::vector<std::jthread> attempts;
    attempts.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      attempts.emplace_back([&, i] {
        try {
          answers.put(i, fetch_from(client, *order[i], product, keys, options));
        } catch (const std::exception& e) {
          answers.put(i, fail(EngineError::other(fmt::format("internal error: {}", e.what()))));
        }
      });
    }
    answers.wait_and_close(grace);
    cut.store(true);
    // The jthreads join here: every request still running ends within one poll.
  }
  return choose(answers.slots(), order, floor);
}

}  // namespace qx
