/*
 * Makes a CA and a server certificate signed by it, by running one shell script that calls
 * openssl. The paths are quoted, filled into the script by name, and run_status tells whether it
 * worked. The CA's key, the request and the extension file stay in the folder beside the three
 * returned files.
 */
#include "support/test_tls.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "support/test_files.hpp"

namespace qx::test {

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string ca_key = shell_quote(dir / "ca.key");
  const std::string csr = shell_quote(dir / "server.csr");
  const std::string ext = shell_quote(dir / "server.ext");
  // "set -e" stops at the first failing step, so one status covers them all. The address goes into
  // subjectAltName because TLS clients match an IP there.
  const std::string script = fmt::format(
      "set -e; exec >/dev/null 2>&1\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj '/CN=quillarc test CA' -keyout {ca_key} -out {ca}\n"
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj '/CN=127.0.0.1' -keyout {key} -out {csr}\n"
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > {ext}\n"
      "openssl x509 -req -in {csr} -CA {ca} -CAkey {ca_key} -CAcreateserial -days 2 -extfile {ext} -out {cert}\n",
      fmt::arg("ca_key", ca_key), fmt::arg("ca", shell_quote(out.ca_cert)), fmt::arg("key", shell_quote(out.server_key)),
      fmt::arg("csr", csr), fmt::arg("ext", ext), fmt::arg("cert", shell_quote(out.server_cert)));
  if (run_status(script) != 0) throw std::runtime_error("openssl could not make the test certificates");
  return out;
}

}  // namespace qx::test
