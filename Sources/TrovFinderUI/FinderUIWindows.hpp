#pragma once

#include <QLabel>
#include <QRadioButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "FinderUIController.hpp"
#include "FinderUIParts.hpp"
#include "Platform/Published.hpp"
#include "TrovUI/Controls.hpp"

class QShortcut;
class QVBoxLayout;

namespace trov {

// The panel shown while the items resolve or in place of a window: a
// spinner and Cancel while busy, else OK. Its one button calls `done`.
class NoticeView : public QWidget {
  Q_OBJECT
 public:
  NoticeView(const Notice& notice, std::function<void()> done, QWidget* parent = nullptr);
  TrovButton* button() const { return button_; }
  QLabel* title() const { return title_; }
  QLabel* text() const { return text_; }
  Spinner* spinner() const { return spinner_; }

 private:
  TrovButton* button_;
  QLabel* title_;
  QLabel* text_;
  Spinner* spinner_ = nullptr;
};

// Who, how long and a message; then the made link.
class ShareWindow : public QWidget {
  Q_OBJECT
 public:
  ShareWindow(std::shared_ptr<ShareModel> model, std::function<void()> cancel,
              std::function<void()> done, QWidget* parent = nullptr);

  ShareModel& model() const { return *model_; }
  QLabel* title() const { return title_; }
  const std::vector<QRadioButton*>& audiences() const { return audiences_; }
  SegmentedPicker* expiry() const { return expiry_; }
  MessageField* message() const { return message_; }
  QLabel* problem() const { return problem_; }
  TrovButton* cancelButton() const { return cancel_; }
  TrovButton* makeButton() const { return make_; }
  QLabel* link() const { return link_; }
  QLabel* sentence() const { return sentence_; }
  TrovButton* doneButton() const { return done_; }

 protected:
  // The items load when the window first comes on screen.
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();

  std::shared_ptr<ShareModel> model_;
  bool loaded_ = false;
  QLabel* title_;
  QWidget* form_;
  std::vector<QRadioButton*> audiences_;
  SegmentedPicker* expiry_;
  MessageField* message_;
  QLabel* problem_;
  TrovButton* cancel_;
  TrovButton* make_;
  QWidget* result_;
  QLabel* link_;
  QLabel* sentence_;
  TrovButton* done_;
  QShortcut* escape_;
  QShortcut* enter_;
  QShortcut* returnKey_;
  std::vector<Subscription> watching_;
};

// The suggestions of the job window: up to six rows; a click picks one.
class JobList : public QWidget {
  Q_OBJECT
 public:
  static constexpr int rowPaddingV = 7;
  static constexpr int rowPaddingH = 12;

  explicit JobList(QWidget* parent = nullptr);
  void setRows(std::vector<TrovJob> rows, std::optional<std::int64_t> chosen);
  const std::vector<TrovJob>& rows() const { return rows_; }
  int rowHeight() const;
  QSize sizeHint() const override;

 signals:
  void picked(int row);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::vector<TrovJob> rows_;
  std::optional<std::int64_t> chosen_;
};

// Finds a job by number or title, and files the items against it.
class JobWindow : public QWidget {
  Q_OBJECT
 public:
  JobWindow(std::shared_ptr<JobModel> model, std::function<void()> cancel,
            std::function<void()> done, QWidget* parent = nullptr);

  JobModel& model() const { return *model_; }
  QLabel* title() const { return title_; }
  TrovField* field() const { return field_; }
  JobList* list() const { return list_; }
  QLabel* noMatch() const { return noMatch_; }
  QLabel* problem() const { return problem_; }
  TrovButton* cancelButton() const { return cancel_; }
  TrovButton* fileButton() const { return file_; }
  QLabel* result() const { return result_; }
  TrovButton* doneButton() const { return done_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();

  std::shared_ptr<JobModel> model_;
  bool loaded_ = false;
  QLabel* title_;
  QWidget* form_;
  TrovField* field_;
  JobList* list_;
  QLabel* noMatch_;
  QLabel* problem_;
  TrovButton* cancel_;
  TrovButton* file_;
  QWidget* resultBlock_;
  QLabel* result_;
  TrovButton* done_;
  QShortcut* escape_;
  QShortcut* returnKey_;
  QShortcut* enter_;
  std::vector<Subscription> watching_;
};

// The program's one window: hosts a notice or a window, 480 pixels wide on
// the window ground, and ends the request through the callbacks.
class FinderUIWindow : public QWidget, public FinderUIController::Window {
  Q_OBJECT
 public:
  struct Ends {
    std::function<void()> cancel;  // a view's way out
    std::function<void()> done;    // a window's Done
    std::function<void(bool completed, const ProviderError* error)> ended;
  };
  explicit FinderUIWindow(Ends ends, QWidget* parent = nullptr);

  void showNotice(const Notice& notice) override;
  void showShare(std::shared_ptr<ShareModel> model) override;
  void showJob(std::shared_ptr<JobModel> model) override;
  void completeRequest() override;
  void cancelRequest(const ProviderError& error) override;

  QWidget* content() const { return content_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void host(QWidget* view);

  Ends ends_;
  QVBoxLayout* layout_;
  QWidget* content_ = nullptr;
  bool ended_ = false;
};

}  // namespace trov
