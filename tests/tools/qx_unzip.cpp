// qx-unzip ARCHIVE DEST: extracts with the launcher's own extractor (every
// entry overwritten), prints the number of files written. For benchmarks and
// scripted checks.
#include <iostream>

#include "zip/zipx.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qx-unzip ARCHIVE DEST\n";
    return 2;
  }
  auto written = qx::extract_zip_all(argv[1], argv[2], nullptr);
  if (!written) {
    std::cerr << "qx-unzip: " << written.error().display() << "\n";
    return 1;
  }
  std::cout << *written << "\n";
  return 0;
}
