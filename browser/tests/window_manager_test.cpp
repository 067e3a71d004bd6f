// The main window under a real window manager (openbox on a virtual X display): the
// stored bounds and splitters come back as they were saved, start after start, and the
// clipboard copy takes the selection even after another program took it last, also when
// a wrong time in a focus message has pushed the program's X11 clock ahead of the server;
// the password dialogs offer no maximising, and a message shows a long file name whole.
#include "browser/testing/ModalPlace.h"
#include "browser/testing/WrappedContainer.h"

#include "browser/model/transfers/FileWatcher.h"
#include "browser/ui/dialogs/KeyboardEntryDlg.h"
#include "browser/ui/dialogs/PasswordDlg.h"
#include "browser/ui/dialogs/QtPrompter.h"
#include "browser/ui/mainwindow/MainWindow.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QLabel>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <QXmlStreamReader>
#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;
using vesp::browser::testing::Bin;

namespace {

QString ConfigFile(const QTemporaryDir& dir) {
  return dir.filePath("config/Tarnwillow Vesp Zuvo/VespZuvo.xml");
}

StartupOptions Options(const QTemporaryDir& dir) {
  StartupOptions o;
  o.programFile = Bin() + "TWLZuvo";
  o.appDataDir = dir.filePath("config");
  return o;
}

QMap<QString, QString> StoredAttributes(const QString& file) {
  QFile f(file);
  QMap<QString, QString> out;
  if (!f.open(QIODevice::ReadOnly)) return out;
  QXmlStreamReader xml(&f);
  if (!xml.readNextStartElement()) return out;
  for (const QXmlStreamAttribute& a : xml.attributes()) {
    out.insert(a.name().toString(), a.value().toString());
  }
  return out;
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// Sees a window manager's message to one window reach this program's event loop; Qt
// handles it right after the filter has looked at it.
class ProtocolMessageSeen : public QAbstractNativeEventFilter {
 public:
  ProtocolMessageSeen(xcb_window_t window, xcb_atom_t type) : window_(window), type_(type) {
    qApp->installNativeEventFilter(this);
  }
  ~ProtocolMessageSeen() override { qApp->removeNativeEventFilter(this); }
  bool nativeEventFilter(const QByteArray& kind, void* message, qintptr*) override {
    if (kind != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
    if (m->window == window_ && m->type == type_) seen = true;
    return false;
  }
  bool seen = false;

 private:
  xcb_window_t window_;
  xcb_atom_t type_;
};

// Counts the mouse releases and key releases that reach this program.
class InputSeen : public QObject {
 public:
  InputSeen() { qApp->installEventFilter(this); }
  ~InputSeen() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease) ++clicks;
    if (event->type() == QEvent::KeyRelease) ++keys;
    return false;
  }
  int clicks = 0, keys = 0;
};

// What a window manager with a wrong clock does: offers focus stamped ten minutes ahead of
// the server, a time Qt takes for its own and stamps its next clipboard request with.
void SendFocusStampedAhead(QWidget& window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  QVERIFY(x11);
  xcb_connection_t* c = x11->connection();
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = static_cast<xcb_window_t>(window.winId());
  message.type = Atom(c, "WM_PROTOCOLS");
  message.data.data32[0] = Atom(c, "WM_TAKE_FOCUS");
  // The X server's time is the monotonic clock in milliseconds, modulo 2^32.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  message.data.data32[1] = static_cast<uint32_t>(ms + 600000);
  char event[32] = {};
  std::memcpy(event, &message, sizeof(message));
  ProtocolMessageSeen arrived(message.window, message.type);
  xcb_send_event(c, 0, message.window, XCB_EVENT_MASK_NO_EVENT, event);
  xcb_flush(c);
  QTRY_VERIFY_WITH_TIMEOUT(arrived.seen, 20000);
}

// Runs a helper to its end while this program's event loop keeps answering the display.
bool RunServing(const QString& program, const QStringList& args, QByteArray* output = nullptr) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForStarted(60000)) return false;
  QElapsedTimer waited;
  waited.start();
  while (p.state() != QProcess::NotRunning && waited.elapsed() < 60000) QTest::qWait(20);
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished(2000);
    return false;
  }
  if (output) *output = p.readAllStandardOutput();
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The managed windows from bottom to top, as the window manager stacks them.
QList<xcb_window_t> StackingOrder() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  QList<xcb_window_t> out;
  if (!x11) return out;
  xcb_connection_t* c = x11->connection();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      c,
      xcb_get_property(c, 0, root, Atom(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 4096),
      nullptr);
  if (!reply) return out;
  const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
  const int count = xcb_get_property_value_length(reply) / int(sizeof(xcb_window_t));
  for (int i = 0; i < count; ++i) out << windows[i];
  std::free(reply);
  return out;
}

// The names of the atoms a 32-bit atom list property of a window holds; empty while the
// window manager has not set it.
QStringList AtomListProperty(xcb_window_t window, const char* property) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  QStringList out;
  if (!x11) return out;
  xcb_connection_t* c = x11->connection();
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, Atom(c, property), XCB_ATOM_ATOM, 0, 256), nullptr);
  if (!reply) return out;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
  const int count = xcb_get_property_value_length(reply) / int(sizeof(xcb_atom_t));
  for (int i = 0; i < count; ++i) {
    xcb_get_atom_name_reply_t* name =
        xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atoms[i]), nullptr);
    if (!name) continue;
    out << QString::fromLatin1(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
    std::free(name);
  }
  std::free(reply);
  return out;
}

// Writes a settings file that places the main window; no FirstStart attribute means the
// program's first start.
void WriteSettings(const QTemporaryDir& dir, const QString& attributes) {
  QVERIFY(QDir().mkpath(QFileInfo(ConfigFile(dir)).path()));
  QFile config(ConfigFile(dir));
  QVERIFY(config.open(QIODevice::WriteOnly));
  config.write(("<VespZuvo " + attributes + "/>").toUtf8());
}

void CloseAndWait(TfmVBMain& w) {
  w.close();
  QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 60000);
}

}  // namespace

class WindowManagerTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    if (QGuiApplication::platformName() != "xcb") QSKIP("needs an X display");
    QVERIFY(runtime_.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
  }

  void storedBoundsComeBackAfterThreeRestarts_data() {
    QTest::addColumn<QPoint>("frame");
    // The top left corner of the screen was where the title bar went out of reach.
    QTest::newRow("corner") << QPoint(0, 0);
    QTest::newRow("inside") << QPoint(130, 70);
  }

  void storedBoundsComeBackAfterThreeRestarts() {
    QFETCH(QPoint, frame);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir().mkpath(QFileInfo(ConfigFile(dir)).path()));
    QFile config(ConfigFile(dir));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("<VespZuvo FirstStart=\"false\" fmVBMain_Left=\"%1\" "
                                "fmVBMain_Top=\"%2\" fmVBMain_Width=\"900\" "
                                "fmVBMain_Height=\"640\" SplitTreePos=\"280\" "
                                "SplitLogBuchPos=\"150\"/>")
                     .arg(frame.x())
                     .arg(frame.y())
                     .toUtf8());
    config.close();
    const QMap<QString, QString> first = StoredAttributes(ConfigFile(dir));
    for (int start = 1; start <= 3; ++start) {
      ScriptedPrompter prompter;
      TfmVBMain w(prompter, Options(dir));
      QVERIFY(!w.StartupFailed());
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      // The window manager's frame is known once it has reparented the window.
      QTRY_VERIFY_WITH_TIMEOUT(w.frameGeometry().top() < w.geometry().top(), 60000);
      const QString at = QStringLiteral("start %1").arg(start);
      // The placement reaches Qt in events of its own after the frame.
      QTRY_COMPARE_WITH_TIMEOUT(w.frameGeometry().topLeft(), frame, 20000);
      QCOMPARE(w.size(), QSize(900, 640));
      QSplitter* tree = nullptr;  // between tree and list
      QSplitter* log = nullptr;   // between list and log
      for (QSplitter* s : w.findChildren<QSplitter*>())
        (s->orientation() == Qt::Horizontal ? tree : log) = s;
      QVERIFY(tree && log);
      QCOMPARE(tree->sizes().value(0), 280);
      QCOMPARE(log->sizes().value(1), 150);
      CloseAndWait(w);
      const QMap<QString, QString> stored = StoredAttributes(ConfigFile(dir));
      for (const char* name : {"fmVBMain_Left", "fmVBMain_Top", "fmVBMain_Width", "fmVBMain_Height",
                               "SplitTreePos", "SplitLogBuchPos"}) {
        QVERIFY2(stored.value(name) == first.value(name),
                 qPrintable(at + ": " + name + " " + stored.value(name)));
      }
    }
  }

  // The first start's help comes in front of the main window, not behind it.
  void firstStartHelpIsInFront() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    WriteSettings(dir, R"(fmVBMain_Left="40" fmVBMain_Top="40" fmVBMain_Width="900" )"
                       R"(fmVBMain_Height="640")");
    // The program's own dialogs: the first-start question is a real box, answered "Nein"
    // once it is up.
    QtPrompter prompter;
    TfmVBMain w(prompter, Options(dir));
    prompter.SetOwner(&w);
    QVERIFY(!w.StartupFailed());
    bool asked = false;
    bool helpInFrontDuringQuestion = false;
    QElapsedTimer waited;
    waited.start();
    QTimer answer;
    answer.setInterval(100);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) {
        if (waited.elapsed() > 30000) answer.stop();
        return;
      }
      if (!box->windowHandle() || !box->windowHandle()->isExposed()) return;
      if (box->frameGeometry().top() >= box->geometry().top() && waited.elapsed() < 10000) return;
      // While the question is up the help is already in front of the main window.
      QWidget* help = w.HelpWindow();
      if (!help || !help->isVisible()) return;
      const QList<xcb_window_t> order = StackingOrder();
      const qsizetype helpAt = order.indexOf(static_cast<xcb_window_t>(help->winId()));
      const qsizetype mainAt = order.indexOf(static_cast<xcb_window_t>(w.winId()));
      if ((helpAt < 0 || helpAt < mainAt) && waited.elapsed() < 15000) return;
      helpInFrontDuringQuestion = helpAt > mainAt;
      answer.stop();
      asked = true;
      for (QAbstractButton* b : box->buttons()) {
        if (box->buttonRole(b) == QMessageBox::NoRole) b->click();
      }
    });
    answer.start();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_VERIFY_WITH_TIMEOUT(asked, 30000);
    QVERIFY2(helpInFrontDuringQuestion, "the help lay behind the window while the question was up");
    QTRY_VERIFY_WITH_TIMEOUT(w.HelpWindow() && w.HelpWindow()->isVisible(), 10000);
    QWidget* help = w.HelpWindow();
    QVERIFY(QTest::qWaitForWindowExposed(help));
    const xcb_window_t mainId = static_cast<xcb_window_t>(w.winId());
    const xcb_window_t helpId = static_cast<xcb_window_t>(help->winId());
    QTRY_VERIFY_WITH_TIMEOUT(StackingOrder().contains(mainId) && StackingOrder().contains(helpId),
                             10000);
    // The help has the focus once the question is gone, and lies above the main window.
    QTRY_VERIFY_WITH_TIMEOUT(help->isActiveWindow(), 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(StackingOrder().indexOf(helpId) > StackingOrder().indexOf(mainId),
                              "the help lies behind the window", 10000);
    CloseAndWait(w);
  }

  // Message boxes, with an owner or without one ("Öffnen fehlgeschlagen"), come up over the
  // middle of the main window, wherever that stands on the screen.
  void messageBoxesAreCentredOnTheWindow_data() {
    QTest::addColumn<bool>("withoutOwner");
    QTest::newRow("Fehler") << false;
    QTest::newRow("Öffnen fehlgeschlagen") << true;
  }

  void messageBoxesAreCentredOnTheWindow() {
    QFETCH(bool, withoutOwner);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    WriteSettings(dir, R"(FirstStart="false" fmVBMain_Left="0" fmVBMain_Top="0" )"
                       R"(fmVBMain_Width="640" fmVBMain_Height="480")");
    QtPrompter prompter;
    TfmVBMain w(prompter, Options(dir));
    prompter.SetOwner(&w);
    QVERIFY(!w.StartupFailed());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_VERIFY_WITH_TIMEOUT(w.frameGeometry().top() < w.geometry().top(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(w.frameGeometry().topLeft(), QPoint(0, 0), 20000);
    MessageRequest r = MakeMessage(MessageKind::Error, MessageButtons::Ok,
                                   QStringLiteral("Der Fehler ist hier zu lesen."));
    r.withoutOwner = withoutOwner;
    const QRect seen = testing::PlaceOfModal<QMessageBox>([&] { prompter.ShowMessage(r); });
    QVERIFY(seen.isValid());
    const QPoint off = seen.center() - w.frameGeometry().center();
    QVERIFY2(off.manhattanLength() <= 48,
             qPrintable(QString("box at %1,%2 %3x%4, window centre %5,%6")
                            .arg(seen.x())
                            .arg(seen.y())
                            .arg(seen.width())
                            .arg(seen.height())
                            .arg(w.frameGeometry().center().x())
                            .arg(w.frameGeometry().center().y())));
    CloseAndWait(w);
  }

  // The password and keyboard dialogs ask the window manager for no minimise, maximise or
  // close (the Motif functions Qt sets from the window flags), and openbox, which ignores
  // those three bits, still neither resizes nor maximises them: their fixed size is what it
  // goes by. It is left to openbox's theme whether the disabled maximise button is drawn.
  void passwordDialogsOfferNoTitleBarButtons_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("Passwort eingeben") << QStringLiteral("password");
    QTest::newRow("Bildschirmtastatur") << QStringLiteral("keyboard");
  }

  void passwordDialogsOfferNoTitleBarButtons() {
    QFETCH(QString, kind);
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    QVERIFY(x11);
    xcb_connection_t* c = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (AtomListProperty(root, "_NET_SUPPORTED").isEmpty()) QSKIP("needs a window manager");
    std::unique_ptr<QDialog> d;
    if (kind == "password") {
      d = std::make_unique<TPasswordDlg>(nullptr);
    } else {
      d = std::make_unique<TKeyboardEntryDlg>(nullptr);
    }
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    const auto window = static_cast<xcb_window_t>(d->winId());

    // flags, functions, decorations, input mode, status
    const xcb_atom_t motif = Atom(c, "_MOTIF_WM_HINTS");
    xcb_get_property_reply_t* hints =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, motif, motif, 0, 5), nullptr);
    QVERIFY(hints);
    QByteArray raw(static_cast<const char*>(xcb_get_property_value(hints)),
                   xcb_get_property_value_length(hints));
    std::free(hints);
    QCOMPARE(raw.size(), qsizetype(5 * sizeof(uint32_t)));
    uint32_t motifHints[5];
    std::memcpy(motifHints, raw.constData(), sizeof(motifHints));
    constexpr uint32_t kFunctionsGiven = 1, kAll = 1, kMinimise = 8, kMaximise = 16, kClose = 32;
    QVERIFY(motifHints[0] & kFunctionsGiven);
    QCOMPARE(motifHints[1] & (kAll | kMinimise | kMaximise | kClose), 0u);

    QStringList allowed;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(allowed = AtomListProperty(window, "_NET_WM_ALLOWED_ACTIONS")).isEmpty(), 20000);
    // Moving stays allowed: the list is the window manager's answer, not an empty default.
    QVERIFY2(allowed.contains("_NET_WM_ACTION_MOVE"), qPrintable(allowed.join(' ')));
    for (const char* action : {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT",
                               "_NET_WM_ACTION_RESIZE"}) {
      QVERIFY2(!allowed.contains(action), qPrintable(allowed.join(' ')));
    }
    QVERIFY(AtomListProperty(window, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"));
    d->reject();
  }

  // The re-import question shows a long file name whole: a name wider than the box's text
  // is broken over lines, and no line runs past the text's edge nor the box the screen's.
  void reimportQuestionShowsALongNameWhole_data() {
    QTest::addColumn<int>("length");
    QTest::newRow("wider than a box") << 90;
    QTest::newRow("wider than the widest box") << 130;
    QTest::newRow("wider than the screen") << 250;
  }

  void reimportQuestionShowsALongNameWhole() {
    QFETCH(int, length);
    QString name;
    for (int i = 0; name.size() < length - 4; ++i) name += QChar(u'a' + i % 26);
    name += QStringLiteral(".txt");
    QtPrompter prompter;
    bool seen = false;
    QString problem = QStringLiteral("no box came");
    QElapsedTimer waited;
    waited.start();
    QTimer look;
    look.setInterval(50);
    connect(&look, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->windowHandle() || !box->windowHandle()->isExposed()) {
        if (waited.elapsed() > 60000) look.stop();
        return;
      }
      look.stop();
      QTest::qWait(300);
      auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
      seen = label != nullptr;
      if (label) {
        const QRect room = label->contentsRect();
        // Laid out as the label draws plain text: a word longer than the line runs past it.
        const QRect used = label->fontMetrics().boundingRect(
            QRect(0, 0, room.width(), 1 << 20), Qt::TextWordWrap | Qt::TextExpandTabs,
            label->text());
        const QRect screen = box->screen()->availableGeometry();
        problem.clear();
        if (used.width() > room.width() || used.height() > room.height())
          problem = QStringLiteral("text %1x%2 in %3x%4")
                        .arg(used.width()).arg(used.height()).arg(room.width()).arg(room.height());
        else if (!screen.contains(box->frameGeometry()))
          problem = QStringLiteral("box beyond the screen");
      }
      box->done(0);
    });
    look.start();
    MessageRequest r = MakeMessage(MessageKind::Confirmation, MessageButtons::YesNoCancel,
                                   ReimportQuestion(name));
    prompter.ShowMessage(r);
    QVERIFY(seen);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
  }

  void copyTakesTheClipboardFromAnotherProgram_data() {
    QTest::addColumn<bool>("clockAhead");
    QTest::newRow("after another program's copy") << false;
    QTest::newRow("clock pushed ahead by a focus message") << true;
  }

  void copyTakesTheClipboardFromAnotherProgram() {
    QFETCH(bool, clockAhead);
    if (!testing::HaveTools({"xclip", "mkfs.fat", "mcopy"})) QSKIP("needs xclip and mtools");
    if (!QFileInfo::exists(Bin() + "TWLRawEngine.so")) QSKIP("needs the raw engine");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString image = dir.filePath("plain.img");
    const QString container = dir.filePath("Ablage.twly");
    QVERIFY(testing::Run("mkfs.fat", {"-C", "-n", "ABLAGE", image, "2048"}));
    QFile text(dir.filePath("notiz.txt"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("Inhalt der Notiz\n");
    text.close();
    QVERIFY(testing::Run("mcopy", {"-i", image, text.fileName(), "::notiz.txt"}));
    QVERIFY(testing::WrapImage(image, container));

    ScriptedPrompter prompter;
    TfmVBMain w(prompter, Options(dir));
    QVERIFY(!w.StartupFailed());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    prompter.files = {container};
    prompter.passwords = {QString::fromLatin1(testing::kTestPassword)};
    w.Action("acOpenLocal")->trigger();
    QVERIFY2(w.Session()->State().volumeOpen, qPrintable(prompter.MessageTexts().join('|')));
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; i < w.rightList->topLevelItemCount(); ++i) {
      if (w.rightList->topLevelItem(i)->text(0) == "notiz") row = w.rightList->topLevelItem(i);
    }
    QVERIFY(row);
    row->setSelected(true);
    // Real input first (a click, a key as when typing the password): this program's last
    // event time is then a real one, older than the other program's copy below.
    QVERIFY2(testing::HaveTools({"xdotool"}), "needs xdotool (browser/packages.txt)");
    {
      InputSeen input;
      w.activateWindow();
      const QPoint at = w.Logbuch->mapToGlobal(w.Logbuch->rect().center());
      QVERIFY(RunServing("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()),
                                     "click", "1", "key", "shift"}));
      QTRY_VERIFY_WITH_TIMEOUT(input.clicks > 0 && input.keys > 0, 20000);
    }

    // Another program (as a file manager's copy would) owns the clipboard now, later
    // than anything this window received.
    QVERIFY(QProcess::startDetached("sh", {"-c", "echo fremd | xclip -selection clipboard"}));
    QByteArray owner;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 60000) {
      QTest::qWait(50);
      if (RunServing("xclip", {"-o", "-selection", "clipboard"}, &owner) && owner == "fremd\n")
        break;
    }
    QCOMPARE(owner, QByteArray("fremd\n"));
    if (clockAhead) SendFocusStampedAhead(w);

    QVERIFY(w.Action("acCopyToClipBoard")->isEnabled());
    w.Action("acCopyToClipBoard")->trigger();
    QVERIFY(QGuiApplication::clipboard()->ownsClipboard());
    QByteArray targets;
    QVERIFY(RunServing("xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"}, &targets));
    QVERIFY2(targets.contains("text/uri-list"), targets.constData());
    QByteArray uris;
    QVERIFY(RunServing("xclip", {"-o", "-selection", "clipboard", "-t", "text/uri-list"}, &uris));
    QVERIFY2(uris.contains("notiz.txt"), uris.constData());
    w.Action("acUnmount")->trigger();
    CloseAndWait(w);
  }

 private:
  QTemporaryDir runtime_;
};

QTEST_MAIN(WindowManagerTest)
#include "window_manager_test.moc"
