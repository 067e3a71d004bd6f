// The main window's title area and its own dialogs, offscreen and under openbox on a
// virtual X display: the settings page's two links and what they open, the upload's
// progress bar, circle and cancel button right to left of the tray button during a real
// upload to a loopback server, the upload-only cancel, and the password and wipe dialogs
// in the middle of the screen while message boxes keep to the window.
#include "browser/testing/HelperProcess.h"
#include "browser/testing/ModalPlace.h"
#include "browser/testing/ScriptedPrompter.h"

#include "browser/ui/dialogs/DualListDlg.h"
#include "browser/ui/dialogs/PasswordDlg.h"
#include "browser/ui/dialogs/QtPrompter.h"
#include "browser/ui/mainwindow/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QtGui/qguiapplication_platform.h>
#include <QtTest>

#include <xcb/xcb.h>

#include <cstdlib>

#include <functional>

using namespace vesp::browser;
using vesp::browser::testing::PlaceOfModal;
using vesp::browser::testing::ScriptedPrompter;

namespace {

QString StubFolder(const QString& name) {
  return qEnvironmentVariable("VESP_STUB_DIR") + "/" + name;
}

// A program folder with the stub engines, and a settings file that puts the window in the
// top left corner, small, so that its centre is far from the screen's.
StartupOptions Options(const QTemporaryDir& dir) {
  const QString folder = dir.filePath("program");
  QDir().mkpath(folder);
  QFile::copy(StubFolder("complete") + "/TWLRawEngine.so", folder + "/TWLRawEngine.so");
  QFile::copy(StubFolder("complete") + "/util.so", folder + "/util.so");
  const QString config = dir.filePath("config/Tarnwillow Vesp Zuvo");
  QDir().mkpath(config);
  QFile settings(config + "/VespZuvo.xml");
  if (settings.open(QIODevice::WriteOnly)) {
    settings.write(R"(<VespZuvo FirstStart="false" fmVBMain_Left="0" fmVBMain_Top="0" )"
                   R"(fmVBMain_Width="640" fmVBMain_Height="480"/>)");
  }
  StartupOptions o;
  o.programFile = folder + "/TWLZuvo";
  o.appDataDir = dir.filePath("config");
  return o;
}

// Qt's idea of where the window stands agrees with the X server's: the window manager's
// placement has reached this program.
bool PlacementArrived(QWidget& w) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return false;
  xcb_connection_t* c = x11->connection();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, static_cast<xcb_window_t>(w.winId()), root, 0, 0), nullptr);
  if (!at) return false;
  const QPoint server(at->dst_x, at->dst_y);
  std::free(at);
  return server == w.geometry().topLeft();
}

void ShowAndWait(TfmVBMain& w) {
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  if (QGuiApplication::platformName() == "xcb") {
    // Framed by the window manager, as the user sees it.
    QTRY_VERIFY_WITH_TIMEOUT(w.frameGeometry().top() < w.geometry().top(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(PlacementArrived(w), 20000);
  }
}

void CloseAndWait(TfmVBMain& w) {
  w.close();
  QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 60000);
}

QString Describe(const QRect& r, const QPoint& centre) {
  return QString("at %1,%2 %3x%4, centre wanted %5,%6")
      .arg(r.x())
      .arg(r.y())
      .arg(r.width())
      .arg(r.height())
      .arg(centre.x())
      .arg(centre.y());
}

}  // namespace

class TitleAreaTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path())); }

  // The homepage and support labels of the settings page show their address as link text
  // and target, and open it with the desktop's program (here a recording one); the
  // feedback command opens the same support address.
  void settingsPageLinksOpenTheirAddresses() {
    QTemporaryDir dir;
    ScriptedPrompter prompter;
    TfmVBMain w(prompter, Options(dir));
    QVERIFY(!w.StartupFailed());
    QList<QUrl> opened;
    w.openAddress = [&](const QUrl& address) {
      opened << address;
      return true;
    };
    QWidget* settingsTab = w.findChild<QWidget*>("pcMainSettings");
    QVERIFY(settingsTab);
    QCOMPARE(w.tbPager->tabText(w.tbPager->indexOf(settingsTab)), QString("Einstellungen"));
    const QRegularExpression link("^<A href=\"([^\"]+)\">([^<]+)</A>$");
    const struct {
      const char* name;
      const char* scheme;
    } labels[] = {{"lblHomepage", "https"}, {"lblSupport", "mailto"}};
    QStringList addresses;
    for (const auto& l : labels) {
      auto* label = settingsTab->findChild<QLabel*>(l.name);
      QVERIFY2(label, l.name);
      const QRegularExpressionMatch m = link.match(label->text());
      QVERIFY2(m.hasMatch(), qPrintable(label->text()));
      QCOMPARE(m.captured(1), m.captured(2));  // the address in both places
      QCOMPARE(QUrl(m.captured(1)).scheme(), QString(l.scheme));
      QVERIFY(!label->openExternalLinks());  // the window's opener, never Qt's own
      opened.clear();
      emit label->linkActivated(m.captured(1));
      QCOMPARE(opened, QList<QUrl>{QUrl(m.captured(1))});
      addresses << m.captured(1);
    }
    opened.clear();
    w.Action("acSendFeedback")->trigger();
    QCOMPARE(opened, QList<QUrl>{QUrl(addresses[1])});
  }

  // The update command's own caption, and the button that shows it with its own.
  void updateCommandAndItsButton() {
    QTemporaryDir dir;
    ScriptedPrompter prompter;
    TfmVBMain w(prompter, Options(dir));
    QVERIFY(!w.StartupFailed());
    QCOMPARE(w.Action("acCheckForUpdate")->text(), QString("CheckForUpdate"));
    auto* button = w.findChild<QPushButton*>("AdvGlowButton11");
    QVERIFY(button);
    QCOMPARE(button->text(), QString("Update verfügbar?"));
    QCOMPARE(button->toolTip(), QString("Neue Version verfügbar?"));
    w.alMainUpdate();  // the button keeps its caption when the action changes
    w.Action("acCheckForUpdate")->setEnabled(false);
    w.Action("acCheckForUpdate")->setEnabled(true);
    QCOMPARE(button->text(), QString("Update verfügbar?"));
  }

  // A real upload, slowed by the server: while it runs the progress bar, the cancel button
  // and the circle stand right to left of the tray button at their distances, both bars
  // show the same percentage; the upload-only cancel ends it, which no button of the
  // window runs.
  void uploadProgressInTheTitleAreaAndItsCancel() {
    QTemporaryDir dir, root;
    QProcess server;
    server.start(QStringLiteral("/usr/bin/python3"),
                 {QString::fromUtf8(VESP_FTP_SERVER), root.path(), "--password", "pw", "--throttle",
                  "65536"});
    const int port = testing::FirstLine(server).toInt();
    QVERIFY(port > 0);
    ScriptedPrompter prompter;
    TfmVBMain w(prompter, Options(dir));
    QVERIFY(!w.StartupFailed());
    ShowAndWait(w);
    const QString file = dir.filePath("sicherung.twly");
    {
      QFile f(file);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(4 * 1024 * 1024, 's'));  // a minute at the server's pace
    }
    w.findChild<QLineEdit*>("edtFTPAdress")->setText(QString("127.0.0.1:%1").arg(port));
    w.findChild<QLineEdit*>("edtFTPUser")->setText("anna");
    w.findChild<QLineEdit*>("edtFTPLocalFile")->setText(file);
    w.alMainUpdate();
    QVERIFY(w.Action("acFTPUpload")->isEnabled());
    prompter.passwords.push_back(QStringLiteral("pw"));
    prompter.messageAnswers.push_back(MessageAnswer::Yes);  // plain FTP on this server
    QSignalSpy cancelFtp(w.Action("acCancelFTP"), &QAction::triggered);
    QSignalSpy cancelAction(w.Action("acCancelAction"), &QAction::triggered);
    w.Action("acFTPUpload")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(w.circi->value() > 0, 60000);
    w.alMainUpdate();

    QVERIFY(w.circi->isVisible());
    QVERIFY(w.prgBarFTP->isVisible());
    QVERIFY(w.btnAbbruchLocal->isVisible());
    QCOMPARE(w.circi->minimum(), 0);
    QCOMPARE(w.circi->maximum(), 100);  // a percentage, not a busy indicator
    QCOMPARE(w.prgBarFTP->maximum(), 100);
    QCOMPARE(w.circi->value(), w.prgBarFTP->value());
    QVERIFY(w.circi->value() < 100);
    QToolButton* tray = w.AdvGlowButton21;
    QCOMPARE(w.circi->parentWidget(), tray->parentWidget());
    QCOMPARE(w.circi->x(), tray->x() - tray->width() - 10);
    QCOMPARE(w.btnAbbruchLocal->x(), w.circi->x() - w.btnAbbruchLocal->width() - 5);
    QCOMPARE(w.prgBarFTP->x(), w.btnAbbruchLocal->x() - w.prgBarFTP->width());
    // Nothing overlaps, and all three are inside the title area's corner.
    QVERIFY(w.circi->geometry().right() < tray->x());
    QVERIFY(w.prgBarFTP->x() > w.lblStatus->geometry().right());
    // A wider window moves the tray button; the three follow.
    w.resize(w.width() + 120, w.height());
    QTRY_COMPARE_WITH_TIMEOUT(w.circi->x(), tray->x() - tray->width() - 10, 10000);
    QCOMPARE(w.prgBarFTP->x(), w.btnAbbruchLocal->x() - w.prgBarFTP->width());

    w.Action("acCancelFTP")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!w.circi->isVisible(), 60000);
    QCOMPARE(cancelFtp.count(), 1);
    QCOMPARE(cancelAction.count(), 0);
    QVERIFY(w.Logbuch->toPlainText().contains("Put failed"));
    QVERIFY(!QFileInfo::exists(root.filePath("sicherung.twly")));
    QCOMPARE(w.prgBarFTP->value(), 0);
    QVERIFY(!w.prgBarFTP->isVisible());
    w.alMainUpdate();
    QVERIFY(!w.btnAbbruchLocal->isVisible());
    // The upload-only cancel is on no button: the title area's "Abbruch" runs the other.
    for (QAbstractButton* b : w.findChildren<QAbstractButton*>()) {
      if (b == w.btnAbbruchLocal || b->window() != &w) continue;  // not the dialogs' own
      QVERIFY2(b->text() != QString("Abbruch"), qPrintable(b->objectName()));
    }
    w.btnAbbruchLocal->show();
    w.Action("acCancelAction")->setEnabled(true);
    w.btnAbbruchLocal->click();
    QCOMPARE(cancelAction.count(), 1);
    QCOMPARE(cancelFtp.count(), 1);
    testing::EndHelper(server);
    CloseAndWait(w);
  }

  void dialogsOfTheirOwnAreCentredOnTheScreen() {
    QTemporaryDir dir;
    QtPrompter prompter;
    TfmVBMain w(prompter, Options(dir));
    prompter.SetOwner(&w);
    QVERIFY(!w.StartupFailed());
    ShowAndWait(w);
    const QPoint screenCentre = w.screen()->availableGeometry().center();
    if ((screenCentre - w.frameGeometry().center()).manhattanLength() <= 100) {
      // A screen no larger than the window (offscreen): the window moves off its middle.
      w.move(w.pos() + QPoint(200, 150));
      QTRY_VERIFY_WITH_TIMEOUT((screenCentre - w.frameGeometry().center()).manhattanLength() > 100,
                               10000);
    }
    const QPoint windowCentre = w.frameGeometry().center();
    QVERIFY2((screenCentre - windowCentre).manhattanLength() > 100,
             "the window must not sit in the middle of the screen");

    const QRect password = PlaceOfModal<TPasswordDlg>([&] {
      PasswordRequest r;
      r.hintHtml = "Passwort für FTP Zugang";
      prompter.AskPassword(r);
    });
    QVERIFY(password.isValid());
    QVERIFY2((password.center() - screenCentre).manhattanLength() <= 48,
             qPrintable(Describe(password, screenCentre)));

    const QRect wipe = PlaceOfModal<TDualListDlg>(
        [&] { prompter.ChooseFilesToWipe({dir.filePath("kopie.txt")}, {}, {}); });
    QVERIFY(wipe.isValid());
    QVERIFY2((wipe.center() - screenCentre).manhattanLength() <= 48,
             qPrintable(Describe(wipe, screenCentre)));

    const QRect box = PlaceOfModal<QMessageBox>([&] {
      MessageRequest m;
      m.kind = MessageKind::Information;
      m.text = "Hinweis";
      prompter.ShowMessage(m);
    });
    QVERIFY(box.isValid());
    QVERIFY2((box.center() - windowCentre).manhattanLength() <= 48,
             qPrintable(Describe(box, windowCentre)));
    CloseAndWait(w);
  }

  // The password dialog's kind of window: a tool window above all others, without the
  // title bar's buttons.
  void passwordDialogWindowKind() {
    TPasswordDlg d(nullptr);
    const Qt::WindowFlags f = d.windowFlags();
    QCOMPARE(f & Qt::WindowType_Mask, Qt::Tool);
    QVERIFY(f & Qt::WindowStaysOnTopHint);
    QVERIFY(f & Qt::CustomizeWindowHint);
    QVERIFY(!(
        f & (Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint | Qt::WindowSystemMenuHint)));
  }

 private:
  QTemporaryDir runtime_;
};

QTEST_MAIN(TitleAreaTest)
#include "title_area_test.moc"
