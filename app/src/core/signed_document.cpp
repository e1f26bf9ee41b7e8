#include "core/signed_document.hpp"

#include <fmt/format.h>

#include "net/mirror_list.hpp"
#include "trust/signature.hpp"

namespace qx {

DocumentResult<std::string> fetch_signed_bytes(const HttpClient& client, std::string_view rel, const KeyRing& keys,
                                               const std::function<Status(std::string_view bytes)>& accept,
                                               const RequestOptions& options) {
  std::string last = "no mirrors reachable";
  for (const std::string& base : configured_mirrors()) {
    const std::string url = fmt::format("{}/{}", base, rel);
    Result<std::string> body = client.get_body(url, kDocumentMaxBytes, options);
    if (!body) {
      last = body.error().display();
      continue;
    }
    Result<std::string> signature = client.get_body(fmt::format("{}.sig", url), kDocumentSignatureMaxBytes, options);
    if (!signature) {
      last = signature.error().display();
      continue;
    }
    if (Status verified = verify_manifest_signature(keys, *body, *signature); !verified) {
      last = verified.error().display();
      continue;
    }
    if (Status read = accept(*body); !read) {
      // The reader's own text, without the kind's prefix.
      last = read.error().text();
      continue;
    }
    return std::move(*body);
  }
  return tl::unexpected(std::move(last));
}

}  // namespace qx
