// A person at the window, for the tests that run TrovFinderUI as a program.
// Qt loads it as a generic plugin:
//
//   QT_PLUGIN_PATH=<folder holding generic/>  QT_QPA_GENERIC_PLUGINS="trovpresser:Make link|Done"
//
// It presses the named buttons once each, in order, each as soon as it shows
// and can be pressed, and notes every press (and the program's quitting) as
// a line of the file TROV_TEST_PRESSED names.
#include <QAbstractButton>
#include <QApplication>
#include <QGenericPlugin>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <fstream>

namespace {

class Presser : public QObject {
 public:
  explicit Presser(const QString& spec)
      : pending_(spec.split('|', Qt::SkipEmptyParts)),
        notes_(qEnvironmentVariable("TROV_TEST_PRESSED").toStdString()) {
    connect(&timer_, &QTimer::timeout, this, &Presser::look);
    timer_.start(20);
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { note("quit"); });
  }

 private:
  void look() {
    if (pending_.isEmpty()) return;
    for (QWidget* top : QApplication::topLevelWidgets())
      for (QAbstractButton* button : top->findChildren<QAbstractButton*>())
        if (button->text() == pending_.front() && button->isVisible() && button->isEnabled()) {
          note(pending_.takeFirst());
          button->click();
          return;
        }
  }
  void note(const QString& line) const {
    if (!notes_.empty()) std::ofstream(notes_, std::ios::app) << line.toStdString() << std::endl;
  }

  QStringList pending_;
  std::string notes_;
  QTimer timer_;
};

class PresserPlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "presser.json")
 public:
  QObject* create(const QString&, const QString& spec) override { return new Presser(spec); }
};

}  // namespace

#include "ButtonPresser.moc"
