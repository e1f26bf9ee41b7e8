#include "core/signed_document.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/mirror_list.hpp"
#include "net/mirrors.hpp"
#include "net/newest_signed.hpp"
#include "trust/signature.hpp"

namespace qx {

namespace {

// The version a signed document declares at its top level ("version" as
// text), empty when it declares none: such documents count as equal.
std::string declared_version(std::string_view bytes) {
  nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto version = doc.find("version");
  return version != doc.end() && version->is_string() ? version->get<std::string>() : std::string();
}

}  // namespace

DocumentResult<std::string> fetch_signed_bytes(const HttpClient& client, std::string_view rel, const KeyRing& keys,
                                               const std::function<Status(std::string_view bytes)>& accept,
                                               const RequestOptions& options) {
  const MirrorSet mirrors = make_mirrors(configured_mirrors());
  if (mirrors.empty()) return tl::unexpected(std::string("no mirrors reachable"));
  // The caller's cancel reaches every request through a client of its own.
  std::stop_source stop;
  const HttpClient asking = options.cancelled ? client.with_stop(stop.get_token()) : client;
  std::atomic<bool> finished{false};
  // Groups are read on threads of their own; the reader fills one record.
  std::mutex reading;
  std::jthread watch;
  if (options.cancelled) {
    watch = std::jthread([&](std::stop_token done) {
      while (!done.stop_requested() && !finished.load()) {
        if (options.cancelled()) {
          stop.request_stop();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  SignedRecordRequest request{
      .rel = std::string(rel),
      .max_bytes = kDocumentMaxBytes,
      .max_signature_bytes = kDocumentSignatureMaxBytes,
      .check = [&](std::string_view bytes, std::string_view signature) -> Result<VerifiedRecord> {
        if (Status verified = verify_manifest_signature(keys, bytes, signature); !verified) {
          return fail(verified.error());
        }
        // The reader's own text, without the kind's prefix.
        Status read = [&] {
          std::lock_guard lock(reading);
          return accept(bytes);
        }();
        if (!read) return fail(EngineError::other(read.error().text()));
        return VerifiedRecord{declared_version(bytes), {}};
      }};
  Result<NewestRecord> newest = fetch_newest_signed(asking, ordered_mirrors(mirrors), request);
  finished.store(true);
  if (!newest) return tl::unexpected(newest.error().display());
  // The reader fills the caller's record: read the winner last.
  (void)accept(newest->bytes);
  return std::move(newest->bytes);
}

}  // namespace qx
