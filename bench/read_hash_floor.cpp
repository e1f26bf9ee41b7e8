// What a reader that hashes one file at a time pays: each file given is read
// with read() in 1 MiB pieces into one buffer and fed to OpenSSL's SHA-256,
// nothing else. scripts/bench_hash.sh runs one per core beside `openssl
// speed`, which hashes a buffer that never leaves the core's cache, to show
// what the copy out of the page cache costs on the machine at hand; hashing
// two files side by side on a thread is how a reader gets past it.
// Prints "<hex digest>  <file>" per file; exit status 1 when a file fails.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <openssl/evp.h>

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;

bool hash_one(const char* path, unsigned char* buffer) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  ssize_t got = 0;
  while (ok && (got = ::read(fd, buffer, kPiece)) > 0) {
    ok = EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(got)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || got < 0 || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return false;
  for (unsigned int i = 0; i < length; ++i) std::printf("%02x", digest[i]);
  std::printf("  %s\n", path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kPiece);
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (!hash_one(argv[i], buffer.get())) {
      std::fprintf(stderr, "cannot hash %s\n", argv[i]);
      status = 1;
    }
  }
  return status;
}
