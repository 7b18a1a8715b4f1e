// A temporary asset folder for the image and model-import tests (their log
// capture is testenv::LogCapture).
#pragma once

#include <string>

#include "support/test_env.h"
#include "system/data.h"

namespace imagetest {

// Points the asset base path at a fresh folder for the lifetime of the object.
class AssetDir {
 public:
  AssetDir() { use(); }
  ~AssetDir() { dataSetBasePath("assets/"); }
  AssetDir(const AssetDir&) = delete;
  AssetDir& operator=(const AssetDir&) = delete;

  // Points the base path at the folder again (after a process reset cleared it).
  void use() const { dataSetBasePath(dir_.str() + "/"); }

  void write(const std::string& relative, const std::string& bytes) const {
    testenv::write_text_file(dir_.path() / relative, bytes);
  }

 private:
  testenv::TempDir dir_;
};

}  // namespace imagetest
