// Folders put in a node table the ways the host puts them there: a folder
// the trov holds comes with its parent's listing, and one a program makes
// comes through mkdir's path with the trov's answer.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "NodeTable.hpp"

namespace trov::test {

// The trov's listing of `folder`: `items`, and nothing else.
inline void listFolder(NodeTable& table, NodeTable::Ino folder,
                       const std::vector<FileProviderItemPtr>& items) {
  std::map<std::string, FileProviderItemPtr> byId;
  std::map<std::string, std::string> entryToId;
  for (const auto& item : items) {
    const std::string id = item->itemIdentifier().rawValue();
    byId[id] = item;
    entryToId[item->filename()] = id;
  }
  table.applyListing(folder, byId, entryToId);
}

// `folder`, a folder of the trov that holds `item` alone, listed, and then
// `item`, empty, listed too: its node.
inline NodeTable::Ino listedFolder(NodeTable& table, NodeTable::Ino folder,
                                   const FileProviderItemPtr& item) {
  listFolder(table, folder, {item});
  const auto ino = table.child(folder, item->filename());
  EXPECT_TRUE(ino) << item->filename() << " is not in its folder's listing";
  if (!ino) return 0;
  listFolder(table, *ino, {});
  return *ino;
}

// mkdir of `item`'s name in `folder`, the trov answering with `item`: the
// new folder's node (0: the table did not take the answer).
inline NodeTable::Ino madeFolder(NodeTable& table, NodeTable::Ino folder,
                                 const FileProviderItemPtr& item) {
  const auto making = table.startFolder(folder, item->filename());
  EXPECT_EQ(making.error, 0) << "mkdir " << item->filename();
  if (making.error) return 0;
  return table.madeFolder(making, item, folder, item->filename());
}

}  // namespace trov::test
