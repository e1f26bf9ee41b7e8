// One signed JSON document from the configured mirrors: the body, its ".sig"
// checked with the main key under the label "manifest", and the verified
// bytes read into the wanted record. The build catalog and the realm record
// are fetched this way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.hpp"
#include "net/http_client.hpp"
#include "trust/keys.hpp"

namespace qx {

// Caps on a document and on its signature: a longer body fails as soon as
// the cap is passed, never held whole.
inline constexpr std::uint64_t kDocumentMaxBytes = 1ull << 20;
inline constexpr std::uint64_t kDocumentSignatureMaxBytes = 4ull << 10;

// The document or the text of the last mirror's failure.
template <class T>
using DocumentResult = tl::expected<T, std::string>;

// The newest document that passes among every configured mirror (no probe,
// no exclusions; list order breaks ties), heard as fetch_newest_signed says:
// each mirror's "<rel>.sig", then "<rel>" once per distinct signature; the
// version is the document's top-level "version" text (none: all equal). A
// status from 400 to 599, a transport failure or a body over its cap fails a
// mirror with the HTTP client's error (display form); a failed check with
// "signature: " and the check's text; a record the reader refuses with the
// reader's text without prefix. With every mirror failed, the last one's
// text; "no mirrors reachable" when there is none. `accept` is called for
// each candidate and last for the winner. `options`' cancel hook applies to
// every request. Blocks; any thread.
DocumentResult<std::string> fetch_signed_bytes(const HttpClient& client, std::string_view rel, const KeyRing& keys,
                                               const std::function<Status(std::string_view bytes)>& accept,
                                               const RequestOptions& options = {});

// fetch_signed_bytes with `reader` (bytes -> Result<T>) as the acceptance
// test; gives what the reader made of the winning mirror's bytes.
template <class T, class Reader>
DocumentResult<T> fetch_signed_document(const HttpClient& client, std::string_view rel, const KeyRing& keys,
                                        Reader&& reader, const RequestOptions& options = {}) {
  T document{};
  DocumentResult<std::string> bytes = fetch_signed_bytes(
      client, rel, keys,
      [&](std::string_view body) -> Status {
        Result<T> read = reader(body);
        if (!read) return tl::unexpected(read.error());
        document = std::move(*read);
        return {};
      },
      options);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  return document;
}

}  // namespace qx
