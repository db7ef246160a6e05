// The Trov program's folder exchange on its own, for the bundles the update
// tests make: their Trov is a shell script that hands the exchange to this.
//
//   exchange-folders --exchange-folders A B

#include <iostream>
#include <string_view>

#include "TrovCore/Update/UpdateSwap.hpp"

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != trov::UpdateSwap::exchangeOption) {
    std::cerr << "usage: exchange-folders " << trov::UpdateSwap::exchangeOption << " A B"
              << std::endl;
    return 2;
  }
  return trov::UpdateSwap::exchangeFolders(argv[2], argv[3], std::cerr);
}
