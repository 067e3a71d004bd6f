/*
 * Shows an on-screen keyboard over a KeyboardModel. Each key is a label tagged with its 1-based
 * number and filtered by this dialog. A left click passes that tag to the model, the edit shows
 * the model's stars, and then every key is redrawn from the model's captions. Shift, scramble and
 * clear each change the model first and then redraw. TKeyboardDialog::Execute copies the hidden
 * text out on accept and wipes the model's copy.
 */
#include "browser/ui/dialogs/KeyboardEntryDlg.h"

#include "browser/model/base/PasswordText.h"

#include <QCheckBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace vesp::browser {

// The window has a title bar but no other frame buttons, and it stays above other windows.
TKeyboardEntryDlg::TKeyboardEntryDlg(QWidget* parent, RandomSource& random)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint),
      model_(random) {
  auto* layout = new QVBoxLayout(this);
  // A box of its content's size, as its border allows no resizing: a window manager then
  // offers neither a resize handle nor maximising (openbox takes both from the size hints,
  // where it ignores the title-bar buttons the window flags leave out).
  layout->setSizeConstraint(QLayout::SetFixedSize);
  auto* top = new QHBoxLayout;
  auto* lbl1 = new QLabel(QStringLiteral("&Passwort:"), this);
  edPassword_ = new QLineEdit(this);
  edPassword_->setObjectName(QStringLiteral("edPassword"));
  edPassword_->setReadOnly(true);
  lbl1->setBuddy(edPassword_);
  top->addWidget(lbl1);
  top->addWidget(edPassword_);
  layout->addLayout(top);

  auto* grid = new QGridLayout;
  grid->setSpacing(3);
  for (int k = 1; k <= kKeyCount; ++k) {
    auto* key = new QLabel(this);
    key->setObjectName(QStringLiteral("igKey%1").arg(k));
    key->setFixedSize(25, 25);
    key->setFrameShape(QFrame::Box);
    key->setAlignment(Qt::AlignCenter);
    // The tag is what eventFilter reads to tell key labels apart from every other watched object.
    key->setProperty("tag", k);
    key->installEventFilter(this);
    // Keys fill rows of ten. For example, k = 23 lands at row 22/10 = 2, column 22%10 = 2.
    grid->addWidget(key, (k - 1) / 10, (k - 1) % 10);
    keys_[static_cast<size_t>(k - 1)] = key;
  }
  layout->addLayout(grid);

  ckShift_ = new QCheckBox(QStringLiteral("&Shift-Taste"), this);
  ckShift_->setObjectName(QStringLiteral("ckShift"));
  connect(ckShift_, &QCheckBox::toggled, this, [this](bool on) {
    model_.SetShift(on);
    PaintKeys();
  });
  layout->addWidget(ckShift_);

  auto* buttons = new QHBoxLayout;
  auto* scramble = new QPushButton(QStringLiteral("&Tasten mischen"), this);
  scramble->setObjectName(QStringLiteral("Button2"));
  auto* clear = new QPushButton(QStringLiteral("L&öschen"), this);
  clear->setObjectName(QStringLiteral("pbClear"));
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("pbOK"));
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Abbruch"), this);
  cancel->setObjectName(QStringLiteral("pbCancel"));
  for (QPushButton* b : {scramble, clear, ok, cancel}) {
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  ok->setDefault(true);
  connect(scramble, &QPushButton::clicked, this, &TKeyboardEntryDlg::Scramble);
  connect(clear, &QPushButton::clicked, this, &TKeyboardEntryDlg::ClearText);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  layout->addLayout(buttons);

  setWindowTitle(model_.RandomCaption());
  PaintKeys();
}

// Wiping here means the entered text is cleared from the model when the dialog is destroyed,
// whether it was accepted or not.
TKeyboardEntryDlg::~TKeyboardEntryDlg() { model_.WipeHiddenText(); }

// Only widgets that carry a tag, and only the left button, are consumed. All other events go on to
// QDialog.
bool TKeyboardEntryDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QVariant tag = watched->property("tag");
    if (tag.isValid() && mouse->button() == Qt::LeftButton) {
      PressKey(tag.toInt());  // a double click enters the character a second time
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Redrawing after every press lets the key pictures change with each character.
void TKeyboardEntryDlg::PressKey(int key) {
  model_.PressKey(key);
  edPassword_->setText(model_.Stars());
  PaintKeys();
}

void TKeyboardEntryDlg::Scramble() {
  model_.Scramble();
  PaintKeys();
}

void TKeyboardEntryDlg::ClearText() {
  edPassword_->clear();
  model_.Clear();
  PaintKeys();
}

void TKeyboardEntryDlg::PaintKeys() {
  for (int k = 1; k <= kKeyCount; ++k) {
    keys_[static_cast<size_t>(k - 1)]->setPixmap(DrawKeyImage(model_.KeyCaption(k)));
  }
}

// The key picture is 19×19 pixels on the button colour. Captions longer than one character use
// 7-pixel text and single characters use 12-pixel text. The text is centred: for example, w 7, h
// 14 and ascent 11 give x 6 and a baseline at 2 + 11 = 13.
QPixmap TKeyboardEntryDlg::DrawKeyImage(const QString& text) {
  QImage image(19, 19, QImage::Format_RGB888);
  image.fill(palette().color(QPalette::Button));
  const uint32_t colour = model_.KeyTextColour();  // 0x00BBGGRR
  {
    QPainter painter(&image);
    QFont font = painter.font();
    font.setPixelSize(text.size() > 1 ? 7 : 12);
    painter.setFont(font);
    // The colour is packed as BBGGRR, so the lowest byte is red and the highest used byte is blue.
    painter.setPen(QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF));
    const QFontMetrics metrics(font);
    const int w = metrics.horizontalAdvance(text);
    const int h = metrics.height();
    painter.drawText((19 - w) / 2, (19 - h) / 2 + metrics.ascent(), text);
  }
  // The painter's scope has already closed here, so the drawing is finished before pixels are
  // written directly.
  RandomSource& random = model_.Random();
  for (int y = 0; y < 19; ++y) {
    uchar* line = image.scanLine(y);
    for (int x = 0; x < 19; ++x) {
      // A pixel is recoloured only when Random(200) returns 0. Its three RGB888 bytes at x*3 each
      // get a Random(16) value.
      if (random.Random(200) == 0) {
        for (int c = 0; c < 3; ++c) line[x * 3 + c] = static_cast<uchar>(random.Random(16));
      }
    }
  }
  return QPixmap::fromImage(image);
}

// On cancel it returns false and leaves Password as it was. On accept, the old password is wiped
// first. detach gives Password its own buffer, so wiping the model's hidden text right after does
// not clear the copy.
bool TKeyboardDialog::Execute(QWidget* parent) {
  TKeyboardEntryDlg dialog(parent);
  if (dialog.exec() != QDialog::Accepted) return false;
  WipePassword();
  Password = dialog.Model().HiddenText();
  Password.detach();
  dialog.Model().WipeHiddenText();
  return true;
}

void TKeyboardDialog::WipePassword() { WipeQString(Password); }

}  // namespace vesp::browser
