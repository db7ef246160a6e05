#pragma once

#include <QLabel>
#include <QRadioButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FinderUIController.hpp"
#include "FinderUIParts.hpp"
#include "Platform/Published.hpp"
#include "TrovDesign/Controls.hpp"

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

// What the share and job windows have in common: a title; a form that ends
// with its problem line, Cancel and its main button; a result that ends with
// Done. Escape cancels while the form shows, Return and Enter press Done once
// the result does; the window is drawn again whenever one of its model's
// fields changes, and its model loads when the window first comes on screen.
class ActionWindow : public QWidget {
  Q_OBJECT
 public:
  QLabel* title() const { return title_; }
  QLabel* problem() const { return problem_; }
  TrovButton* cancelButton() const { return cancel_; }
  TrovButton* doneButton() const { return done_; }

 protected:
  ActionWindow(std::function<void()> load, QWidget* parent);
  void showEvent(QShowEvent* event) override;

  // The window's own parts go into these, before finish().
  QVBoxLayout* formColumn() const { return formLayout_; }
  QVBoxLayout* resultColumn() const { return resultLayout_; }
  // Puts the feet of the form (with `main` as its button) and of the result
  // in place, wires Cancel and Done, and redraws on every change of `fields`.
  template <class... T>
  void finish(TrovButton* main, std::function<void()> cancel, std::function<void()> done,
              Published<T>&... fields) {
    addFeet(main, std::move(cancel), std::move(done));
    (watching_.push_back(fields.subscribe([this](const T&) { refresh(); })), ...);
    refresh();
  }
  // Title, problem line, and the form or the result with the keys of each.
  void showCommon(const std::string& title, const std::optional<std::string>& problem,
                  bool finished);
  virtual void refresh() = 0;

  QWidget* formBlock_;
  QWidget* resultBlock_;

 private:
  void addFeet(TrovButton* main, std::function<void()> cancel, std::function<void()> done);

  std::function<void()> load_;
  bool loaded_ = false;
  QVBoxLayout* column_;
  QLabel* title_;
  QVBoxLayout* formLayout_;
  QVBoxLayout* resultLayout_;
  QLabel* problem_ = nullptr;
  TrovButton* cancel_ = nullptr;
  TrovButton* done_ = nullptr;
  QShortcut* escape_ = nullptr;
  QShortcut* returnKey_ = nullptr;
  QShortcut* enter_ = nullptr;
  std::vector<Subscription> watching_;
};

// Who, how long and a message; then the made link.
class ShareWindow : public ActionWindow {
  Q_OBJECT
 public:
  ShareWindow(std::shared_ptr<ShareModel> model, std::function<void()> cancel,
              std::function<void()> done, QWidget* parent = nullptr);

  ShareModel& model() const { return *model_; }
  const std::vector<QRadioButton*>& audiences() const { return audiences_; }
  SegmentedPicker* expiry() const { return expiry_; }
  MessageField* message() const { return message_; }
  TrovButton* makeButton() const { return make_; }
  QLabel* link() const { return link_; }
  QLabel* sentence() const { return sentence_; }

 private:
  void refresh() override;

  std::shared_ptr<ShareModel> model_;
  std::vector<QRadioButton*> audiences_;
  SegmentedPicker* expiry_;
  MessageField* message_;
  TrovButton* make_;
  QLabel* link_;
  QLabel* sentence_;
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
class JobWindow : public ActionWindow {
  Q_OBJECT
 public:
  JobWindow(std::shared_ptr<JobModel> model, std::function<void()> cancel,
            std::function<void()> done, QWidget* parent = nullptr);

  JobModel& model() const { return *model_; }
  TrovField* field() const { return field_; }
  JobList* list() const { return list_; }
  QLabel* noMatch() const { return noMatch_; }
  TrovButton* fileButton() const { return file_; }
  QLabel* result() const { return result_; }

 private:
  void refresh() override;

  std::shared_ptr<JobModel> model_;
  TrovField* field_;
  JobList* list_;
  QLabel* noMatch_;
  TrovButton* file_;
  QLabel* result_;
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
