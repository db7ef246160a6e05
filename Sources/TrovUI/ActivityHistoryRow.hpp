#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "TrovApp/Views/HistoryRowModel.hpp"

class QLabel;
class QStackedLayout;

namespace trov {

// One line of the Activity window's history: the kind's symbol, the text,
// the place and the time; while the pointer is over a row that names a
// folder, "Show in Files" takes the time's place.
class HistoryRowView : public QWidget {
  Q_OBJECT
 public:
  HistoryRowView(const HistoryRowModel& row, std::function<void(const std::string&)> show,
                 QWidget* parent = nullptr);

  bool hovered() const { return hover_; }
  void setHovered(bool hover);
  // "Show in Files" is what the trailing place shows now.
  bool offersShow() const;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  HistoryRowModel row_;
  std::function<void(const std::string&)> show_;
  bool hover_ = false;
  QStackedLayout* trailing_ = nullptr;
};

}  // namespace trov
