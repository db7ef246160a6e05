#pragma once

#include <memory>
#include <string>

#include "Support/FakeTrov.hpp"
#include "Support/SkippingTime.hpp"
#include "Support/TempDir.hpp"
#include "TrovProvider/TrovUploader.hpp"
#include "TrovProvider/TrovWriter.hpp"

namespace trov::test {

// A fake trov, local files, private gates and instant pauses, with an
// uploader and a writer wired to them. Chunks are 4 bytes.
struct UploaderRig {
  TempDir dir;
  std::shared_ptr<FakeTrov> trov = std::make_shared<FakeTrov>();
  SkippingTime time;
  UploadGate gate{3};
  MacWideGate macWide{3, dir.path() / "group", time};

  TrovUploader uploader() {
    TrovUploader u(trov);
    u.gate = &gate;
    u.macWide = &macWide;
    u.clock = &time;
    u.sleeper = &time;
    return u;
  }
  TrovWriter writer() {
    TrovWriter w(trov);
    w.uploader = uploader();
    return w;
  }
  std::filesystem::path local(const std::string& name, const std::string& bytes) {
    return dir.write("local/" + name, bytes);
  }
};

}  // namespace trov::test
