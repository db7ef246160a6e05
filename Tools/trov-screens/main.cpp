// trov-screens: draws every window and control in fixed states, offscreen,
// and writes each as a PNG file into the folder given (build/screens).

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "Screens.hpp"
#include "TrovDesign/DesignStyle.hpp"

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  // As the application makes it.
  QApplication::setStyle(new trov::DesignStyle);
  const std::filesystem::path out = argc > 1 ? argv[1] : "build/screens";
  std::filesystem::create_directories(out);
  int failed = 0;
  for (const auto& screen : trov::screens::all()) {
    const auto file = out / (screen.name + ".png");
    if (!screen.draw().save(QString::fromStdString(file.string()))) {
      std::cerr << "trov-screens: could not write " << file << std::endl;
      ++failed;
    }
  }
  std::cout << "trov-screens: " << trov::screens::all().size() - failed << " pictures in " << out
            << std::endl;
  return failed == 0 ? 0 : 1;
}
