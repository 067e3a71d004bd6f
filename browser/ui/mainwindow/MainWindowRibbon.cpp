// The main window's title area: the ribbon's pages, each a row of toolbars whose buttons
// mirror the window's actions, and the status corner right of the pager.
#include "browser/ui/commands/FtpCommands.h"
#include "browser/ui/mainwindow/MainWindow.h"

#include <QAction>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <functional>
#include <utility>

namespace vesp::browser {

namespace {

// The pager's tabs are as tall as the status line beside them needs: the pager gives its
// corner no more height than its tab bar has, and the status line has two lines.
class TPagerTabBar : public QTabBar {
 public:
  using QTabBar::QTabBar;

 protected:
  // A tab's height is the largest of three values: Qt's own hint; two bold lines plus 4 pixels
  // plus the bar base; and the corner's hint plus the base. For example, a bold line spacing of 16
  // and a base of 2 give 2*16+4+2 = 38.
  QSize tabSizeHint(int index) const override {
    QSize size = QTabBar::tabSizeHint(index);
    // The parent is a QTabWidget only once TPager has installed this bar. Otherwise no corner is
    // taken into account.
    const auto* pager = qobject_cast<const QTabWidget*>(parentWidget());
    const QWidget* corner = pager ? pager->cornerWidget(Qt::TopRightCorner) : nullptr;
    QFont bold = font();
    bold.setBold(true);
    const int base = style()->pixelMetric(QStyle::PM_TabBarBaseHeight, nullptr, pager);
    const int twoLines = 2 * QFontMetrics(bold).lineSpacing() + 4 + base;
    size.setHeight(
        std::max({size.height(), twoLines, corner ? corner->sizeHint().height() + base : 0}));
    return size;
  }
};

class TPager : public QTabWidget {
 public:
  // The bar is replaced in the constructor, before any page is added, so every tab is measured by
  // TPagerTabBar.
  explicit TPager(QWidget* parent) : QTabWidget(parent) { setTabBar(new TPagerTabBar(this)); }
};

}  // namespace

// Adding the first tab makes QTabWidget emit currentChanged, so tbPagerChange is connected only
// after the pages exist. The page calls fix the tab order: main, tools, help, settings. The corner
// uses Action(acCancelAction), so the actions must be built before this runs.
void TfmVBMain::BuildTitleArea(QWidget* parent) {
  tbPager = new TPager(parent);
  tbPager->setObjectName(QStringLiteral("tbPager"));
  BuildMainRibbonPage();
  BuildToolsRibbonPage();
  BuildHelpRibbonPage();
  BuildSettingsRibbonPage();
  connect(tbPager, &QTabWidget::currentChanged, this, &TfmVBMain::tbPagerChange);
  BuildPagerCorner();
}

// Returns the new page together with its horizontal row, so callers can append toolbars to it. The
// tab is labelled with `name`.
std::pair<QWidget*, QHBoxLayout*> TfmVBMain::AddRibbonPage(const QString& name) {
  auto* w = new QWidget(tbPager);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(2, 2, 2, 2);
  tbPager->addTab(w, name);
  return {w, row};
}

// A toolbar: its buttons in three rows under its title. Its option button opens the
// toolbar's help topic.
QGroupBox* TfmVBMain::RibbonToolbar(const QString& title, QWidget* owner,
                                    std::initializer_list<QWidget*> items, int helpContext) {
  auto* box = new QGroupBox(title, owner);
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(4, 2, 4, 2);
  grid->setSpacing(1);
  int i = 0;
  for (QWidget* w : items) {
    // Items fill columns from top to bottom: item i goes to row i % 3, column i / 3. Five items
    // take rows 0–2 of column 0 and rows 0–1 of column 1.
    grid->addWidget(w, i % 3, i / 3);
    ++i;
  }
  auto* option = new QToolButton(box);
  option->setText(QStringLiteral("?"));
  option->setAutoRaise(true);
  option->setToolTip(QStringLiteral("Hilfe"));
  connect(option, &QToolButton::clicked, this, [this, helpContext] { ShowHelp(helpContext); });
  // (i + 2) / 3 is the first column with no items. With five items that is column 2; with none it
  // is column 0. The "?" button sits at the bottom right of that column.
  grid->addWidget(option, 2, (i + 2) / 3, Qt::AlignRight | Qt::AlignBottom);
  return box;
}

// A flat button that mirrors its action: caption, picture, hint and enabled state. A
// button may carry a caption of its own where the action's is only a letter.
QPushButton* TfmVBMain::ActionButton(ActionId id, QWidget* owner, const QString& caption) {
  // Needs an action built by BuildActions; the button reads it right away.
  QAction* action = Action(id);
  auto* b = new QPushButton(owner);
  b->setFlat(true);
  b->setFocusPolicy(Qt::NoFocus);
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Copies the action's current text, icon, hint and enabled state. A non-empty caption, captured
  // by value, replaces the action's text.
  auto sync = [b, action, caption] {
    b->setText(caption.isEmpty() ? action->text() : caption);
    b->setIcon(action->icon());
    b->setToolTip(action->toolTip());
    b->setEnabled(action->isEnabled());
  };
  sync();
  // QAction::changed fires when alMainUpdate enables or disables the action, so the button follows
  // it. The button as context ends the connection when the button is destroyed.
  QObject::connect(action, &QAction::changed, b, sync);
  // A click triggers the action, which runs the handler connected in BindActionHandlers.
  QObject::connect(b, &QPushButton::clicked, action, &QAction::trigger);
  return b;
}

void TfmVBMain::BuildMainRibbonPage() {
  using enum ActionId;
  auto [page, row] = AddRibbonPage(QStringLiteral("Hauptfunktionen"));
  row->addWidget(
      RibbonToolbar(QStringLiteral("Öffnen, Schließen und Erstellen"), page,
                    {ActionButton(acOpenLocal, page), ActionButton(acOpenLocalReadOnly, page),
                     ActionButton(acOpenInternet, page), ActionButton(acUnmount, page),
                     ActionButton(acCreateVespDrive, page)},
                    22100));
  row->addWidget(RibbonToolbar(
      QStringLiteral("Neues Verzeichnis, Suchen,  Attribute"), page,
      {ActionButton(acCreateDirectory, page), ActionButton(acSearch, page),
       ActionButton(acShowAttributes, page), ActionButton(acDeleteSelectedListItems, page)},
      22200));
  // Both buttons are created before their toolbar, so their captions can be cleared first.
  auto* copyButton = ActionButton(acCopyToClipBoard, page);
  auto* pasteButton = ActionButton(acPaste, page);
  // The clipboard buttons of this toolbar show their pictures without captions.
  for (QPushButton* b : {copyButton, pasteButton}) {
    QAction* action = Action(b == copyButton ? acCopyToClipBoard : acPaste);
    b->setText(QString());
    b->setToolTip(action->text());
    // The sync from ActionButton resets the text on every change. This later connection runs after
    // it, in connection order, and clears the text again.
    connect(action, &QAction::changed, b, [b] { b->setText(QString()); });
  }
  // In a group box title "&&" shows a single "&", since a lone "&" marks a mnemonic.
  row->addWidget(RibbonToolbar(
      QStringLiteral("Import && Export"), page,
      {ActionButton(acImportMulti, page, QStringLiteral("Dateien importieren")),
       ActionButton(acImportDirectory, page, QStringLiteral("Verzeichnis importieren")),
       ActionButton(acExportMulti, page), copyButton, pasteButton},
      22300));
  // The stretch keeps the toolbars packed to the left of the page.
  row->addStretch(1);
}

void TfmVBMain::BuildToolsRibbonPage() {
  auto [page, row] = AddRibbonPage(QStringLiteral("Werkzeuge"));
  auto* usbButton = ActionButton(ActionId::acCreateUSB, page);
  usbButton->setObjectName(QStringLiteral("btnCreateUSB"));
  row->addWidget(
      RibbonToolbar(QStringLiteral("Mobile Version erstellen"), page, {usbButton}, 22400));
  // The backup toolbar holds what changes from one upload to the next: the container file
  // (typed or chosen in its file dialog), the remote folder and the upload itself.
  auto* localFile = new QWidget(page);
  auto* localRow = new QHBoxLayout(localFile);
  localRow->setContentsMargins(0, 0, 0, 0);
  // A member, so the FTP commands can read the chosen container file.
  edtFTPLocalFile = new QLineEdit(localFile);
  edtFTPLocalFile->setObjectName(QStringLiteral("edtFTPLocalFile"));
  edtFTPLocalFile->setPlaceholderText(QStringLiteral("Vesp Laufwerk wählen"));
  auto* chooseLocal = new QToolButton(localFile);
  chooseLocal->setObjectName(QStringLiteral("btnFTPLocalFile"));
  chooseLocal->setText(QStringLiteral("..."));
  localRow->addWidget(edtFTPLocalFile);
  localRow->addWidget(chooseLocal);
  // Without ftp_ the "..." button does nothing.
  connect(chooseLocal, &QToolButton::clicked, this, [this] {
    if (ftp_) ftp_->ChooseLocalFile(this);
  });
  auto* remoteDir = new QWidget(page);
  auto* remoteRow = new QHBoxLayout(remoteDir);
  remoteRow->setContentsMargins(0, 0, 0, 0);
  // The remote folder starts as the server's root "/".
  edtRemoteDir = new QLineEdit(QStringLiteral("/"), remoteDir);
  edtRemoteDir->setObjectName(QStringLiteral("edtRemoteDir"));
  remoteRow->addWidget(new QLabel(QStringLiteral("Remote Verzeichnis:"), remoteDir));
  remoteRow->addWidget(edtRemoteDir);
  // The file row, folder row and upload button fill exactly the first column of three rows.
  row->addWidget(RibbonToolbar(QStringLiteral("Laufwerk auf FTP Server sichern"), page,
                               {localFile, remoteDir, ActionButton(ActionId::acFTPUpload, page)},
                               22500));
  row->addWidget(RibbonToolbar(QStringLiteral("Tarnwillow Tools"), page,
                               {ActionButton(ActionId::acLoadTools, page)}, 22600));
  row->addStretch(1);
}

void TfmVBMain::BuildHelpRibbonPage() {
  auto [page, row] = AddRibbonPage(QStringLiteral("Hilfe"));
  auto* tutorial = new QToolButton(page);
  tutorial->setObjectName(QStringLiteral("AdvGlowButton19"));
  tutorial->setText(QStringLiteral("Tutorial"));
  tutorial->setToolTip(QStringLiteral("Video - So verwenden Sie Vesp Zuvo"));
  // Opens FTutorialUrl through openAddress, like the other links of this page.
  connect(tutorial, &QToolButton::clicked, this, [this] { openAddress(QUrl(FTutorialUrl)); });
  auto* net = new QLabel(page);
  net->setObjectName(QStringLiteral("htmlNet"));
  net->setTextFormat(Qt::RichText);
  // The URL is HTML-escaped before it goes into the href. The click itself is handled by
  // linkActivated below, which opens FLinkUrl and ignores the href.
  net->setText(
      QStringLiteral("<A href=\"%1\">Tarnwillow im Internet</A>").arg(FLinkUrl.toHtmlEscaped()));
  connect(net, &QLabel::linkActivated, this, [this] { openAddress(QUrl(FLinkUrl)); });
  // The action's caption is an identifier, so the button shows its own.
  auto* updateButton =
      ActionButton(ActionId::acCheckForUpdate, page, QStringLiteral("Update verfügbar?"));
  updateButton->setObjectName(QStringLiteral("AdvGlowButton11"));
  row->addWidget(
      RibbonToolbar(QStringLiteral("Hilfe"), page,
                    {ActionButton(ActionId::acHilfe, page),
                     ActionButton(ActionId::acSendFeedback, page), tutorial, net, updateButton},
                    22800));
  row->addStretch(1);
}

// The settings tab of the pager: its page below the pager is the settings page.
void TfmVBMain::BuildSettingsRibbonPage() {
  auto [page, row] = AddRibbonPage(QStringLiteral("Einstellungen"));
  page->setObjectName(QStringLiteral("pcMainSettings"));
  lblProduct = new QLabel(page);
  lblVersion = new QLabel(page);
  lblVersion->setObjectName(QStringLiteral("lblVersion"));
  // The homepage opens in the desktop's browser, the "mailto:" address in the mail program.
  lblHomepage = new QLabel(page);
  lblHomepage->setObjectName(QStringLiteral("lblHomepage"));
  lblSupport = new QLabel(page);
  lblSupport->setObjectName(QStringLiteral("lblSupport"));
  // With external links off, QLabel only emits linkActivated, and the connections below choose the
  // address.
  for (QLabel* label : {lblHomepage, lblSupport}) {
    label->setTextFormat(Qt::RichText);
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  }
  // Each label opens its fixed member URL, whatever its link's href says.
  connect(lblHomepage, &QLabel::linkActivated, this, [this] { openAddress(QUrl(FHomepageUrl)); });
  connect(lblSupport, &QLabel::linkActivated, this, [this] { openAddress(QUrl(FFeedbackUrl)); });
  row->addWidget(RibbonToolbar(QStringLiteral("Produktinformation"), page,
                               {lblProduct, lblVersion, lblHomepage, lblSupport}, 22700));
  row->addStretch(1);
  // Records the tab position of this page, which is 3 given the call order in BuildTitleArea.
  settingsTabIndex = tbPager->indexOf(page);
}

namespace {

// Follows a widget's moves and resizes.
class TGeometryWatch : public QObject {
 public:
  // Parented to the watched widget, so it is deleted with it.
  TGeometryWatch(QWidget* watched, std::function<void()> moved)
      : QObject(watched), moved_(std::move(moved)) {
    watched->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    // Both kinds of event call moved_. The base result (false) lets the event reach the widget
    // unchanged.
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize) moved_();
    return QObject::eventFilter(object, event);
  }

 private:
  std::function<void()> moved_;
};

// A round progress display: the share done as an arc, the percentage in the middle.
class TCircularProgress : public QProgressBar {
 public:
  using QProgressBar::QProgressBar;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The ring is the largest centred square minus 4 pixels, leaving room for the 3-pixel pen at
    // the edges.
    const int side = std::min(width(), height()) - 4;
    const QRectF ring((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    p.setPen(QPen(palette().color(QPalette::Mid), 3));
    p.drawEllipse(ring);
    // Qt measures angles in 1/16 degree. With a range of 0..100 and a value of 25, span =
    // 25*5760/100 = 1440, a quarter turn. An empty range draws no arc.
    const int span =
        maximum() > minimum() ? (value() - minimum()) * 360 * 16 / (maximum() - minimum()) : 0;
    p.setPen(QPen(palette().color(QPalette::Highlight), 3));
    // The arc starts at 12 o'clock (90 degrees); the negative span runs it clockwise.
    p.drawArc(ring, 90 * 16, -span);
    QFont small = font();
    // The number is a third of the ring's height, but never smaller than 6 pixels.
    small.setPixelSize(std::max(6, side / 3));
    p.setFont(small);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(ring, Qt::AlignCenter, QString::number(value()));
  }
};

}  // namespace

// Right of the pager: the status line, tray, stay on top and exit in a row; the upload's
// progress bar, circle and the cancel button are placed left of the tray button
// (PlaceTitleControls), in room the row keeps free for them.
void TfmVBMain::BuildPagerCorner() {
  auto* corner = new QWidget(tbPager);
  auto* row = new QHBoxLayout(corner);
  row->setContentsMargins(2, 0, 2, 0);
  lblStatus = new QLabel(corner);
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  lblStatus->setTextFormat(Qt::RichText);
  auto* room = new QWidget(corner);
  room->setObjectName(QStringLiteral("titleProgressRoom"));
  // Kept as a member, so PlaceTitleControls can find the tray button.
  AdvGlowButton21 = new QToolButton(corner);
  QToolButton* tray = AdvGlowButton21;
  tray->setObjectName(QStringLiteral("AdvGlowButton21"));
  tray->setToolTip(QStringLiteral("Systemtray"));
  tray->setStatusTip(QStringLiteral("In den Systemtray minimieren"));
  tray->setIcon(style()->standardIcon(QStyle::SP_TitleBarMinButton));
  connect(tray, &QToolButton::clicked, this, &TfmVBMain::AdvShapeButton1Click);
  itVordergrund = new QToolButton(corner);
  itVordergrund->setObjectName(QStringLiteral("itVordergrund"));
  itVordergrund->setToolTip(QStringLiteral("Stay on top"));
  itVordergrund->setCheckable(true);
  itVordergrund->setIcon(style()->standardIcon(QStyle::SP_TitleBarShadeButton));
  connect(itVordergrund, &QToolButton::toggled, this, &TfmVBMain::itVordergrundClick);
  auto* exit = new QToolButton(corner);
  exit->setObjectName(QStringLiteral("AdvGlowButton12"));
  exit->setToolTip(QStringLiteral("Beenden"));
  exit->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
  connect(exit, &QToolButton::clicked, this, &QWidget::close);
  // Only these five widgets are laid out in the row. The progress widgets created below are
  // children of the corner outside the layout, placed by hand.
  for (QWidget* w : std::initializer_list<QWidget*>{lblStatus, room, tray, itVordergrund, exit}) {
    row->addWidget(w);
  }

  // The circle as wide as the tray button: it sits one such width and 10 pixels left of it.
  const QSize traySize = tray->sizeHint();
  circi = new TCircularProgress(corner);
  circi->setObjectName(QStringLiteral("circi"));
  circi->setRange(0, 100);
  // At least as tall as it is wide, so the ring is not squeezed.
  circi->setFixedSize(traySize.width(), std::max(traySize.height(), traySize.width()));
  circi->hide();
  btnAbbruchLocal = new QPushButton(QStringLiteral("Abbruch"), corner);
  btnAbbruchLocal->setObjectName(QStringLiteral("btnAbbruchLocal"));
  btnAbbruchLocal->setFixedSize(btnAbbruchLocal->sizeHint());
  // Runs the same command as the action, which only asks the session to cancel.
  connect(btnAbbruchLocal, &QPushButton::clicked, Action(ActionId::acCancelAction),
          &QAction::trigger);
  btnAbbruchLocal->hide();
  prgBarFTP = new QProgressBar(corner);
  prgBarFTP->setObjectName(QStringLiteral("prgBarFTP"));
  prgBarFTP->setRange(0, 100);
  prgBarFTP->setFixedSize(80, prgBarFTP->sizeHint().height());
  prgBarFTP->hide();
  // Reserves the width of circle, gaps, cancel button and bar beside the tray. For example, tray
  // 24, cancel 75, bar 80 give 24+10+75+5+80 = 194. A height of 1 adds nothing to the row's
  // height.
  room->setFixedSize(traySize.width() + 10 + btnAbbruchLocal->width() + 5 + prgBarFTP->width(), 1);
  // Any move or resize of the tray repositions the hand-placed controls. The watch belongs to the
  // tray.
  new TGeometryWatch(tray, [this] { PlaceTitleControls(); });
  // Set last, once the corner is complete, so TPagerTabBar measures its final height.
  tbPager->setCornerWidget(corner, Qt::TopRightCorner);
}

void TfmVBMain::PlaceTitleControls() {
  // Guards against geometry events that arrive before the corner's controls exist.
  if (!AdvGlowButton21 || !circi) return;
  QWidget* tray = AdvGlowButton21;
  const int middle = tray->y() + tray->height() / 2;
  // Each control is centred on the tray's middle and placed right to left. With the tray at x 300
  // and 24 wide, the circle goes to 266, the cancel button (75 wide) to 186 and the bar (80 wide)
  // to 106, filling the reserved room.
  circi->move(tray->x() - tray->width() - 10, middle - circi->height() / 2);
  btnAbbruchLocal->move(circi->x() - btnAbbruchLocal->width() - 5,
                        middle - btnAbbruchLocal->height() / 2);
  prgBarFTP->move(btnAbbruchLocal->x() - prgBarFTP->width(), middle - prgBarFTP->height() / 2);
}

}  // namespace vesp::browser
