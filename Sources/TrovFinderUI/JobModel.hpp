#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Background.hpp"
#include "FinderUIPorts.hpp"
#include "Platform/Published.hpp"
#include "TrovProvider/TrovActions.hpp"

namespace trov {

// The job window's state: loads the chosen items and a first list of jobs,
// looks jobs up while the person types (one lookup, 250 ms after the last
// change), and files the items against the chosen job. Lives on the main
// queue.
class JobModel {
 public:
  static constexpr Duration debounce = std::chrono::milliseconds(250);
  static constexpr std::size_t rowsShown = 6;

  JobModel(FinderUIPorts ports, TrovActions actions, std::vector<std::int64_t> ids);

  const std::vector<std::int64_t>& ids() const { return ids_; }

  Published<std::vector<TrovItem>> items{};
  Published<std::string> typed{};
  Published<std::vector<TrovJob>> suggestions{};
  Published<std::optional<TrovJob>> chosen{};
  Published<bool> working{false};
  Published<std::optional<std::string>> problem{};
  Published<std::optional<std::int64_t>> filed{};
  // The job filed against, once filed (the choice may have changed since).
  Published<std::optional<TrovJob>> filedJob{};

  void load();
  // The field's text changed to `text`.
  void setTyped(std::string text);
  void pick(const TrovJob& job);
  // Does nothing without a chosen job, without items, or while filing.
  void file();

  // The items as one phrase, empty for none.
  std::string what() const;
  std::string title() const;
  std::string fileButton() const;
  bool canFile() const { return !working.get() && chosen.get() && !items->empty(); }
  // The rows offered: the first six suggestions.
  std::vector<TrovJob> rows() const;
  bool showsNoMatch() const;
  // "title, client", without the empty ones.
  static std::string details(const TrovJob& job);

 private:
  void typedChanged();
  std::optional<TrovJob> matching(const std::string& text) const;

  FinderUIPorts ports_;
  TrovActions actions_;
  std::vector<std::int64_t> ids_;
  Timer lookup_;
  std::uint64_t lookups_ = 0;  // the newest lookup's number
  Background background_;
};

}  // namespace trov
