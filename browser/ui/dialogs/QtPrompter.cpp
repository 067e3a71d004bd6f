/*
 * Implements the program's prompter with Qt dialogs: message boxes, file and folder choosers, a
 * text input, the wipe list and the password prompt. Each runs modally over owner_ and is turned
 * into the prompter's answer types or nullopt. Message boxes go through a local QMessageBox
 * subclass that, once shown, breaks words too wide for its text and centres itself on the main
 * window. QtNameFilters turns file filters in the alternating description|patterns form into Qt
 * name filters. The wipe-list dialog is created once and reused by later calls.
 */
#include "browser/ui/dialogs/QtPrompter.h"

#include "browser/ui/dialogs/DialogPlacement.h"
#include "browser/ui/dialogs/DualListDlg.h"

#include <QPointer>

#include "browser/ui/dialogs/PasswordDlg.h"
#include "browser/ui/dialogs/QtGerman.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace vesp::browser {
namespace {

QString CaptionOf(MessageKind kind) {
  switch (kind) {
    case MessageKind::Error:
      return QStringLiteral("Fehler");
    case MessageKind::Warning:
      return QStringLiteral("Warnung");
    case MessageKind::Confirmation:
      return QStringLiteral("Bestätigung");
    case MessageKind::Information:
      break;
  }
  // Information and any value outside the listed cases get the information caption; IconOf maps
  // kinds the same way.
  return QStringLiteral("Information");
}

QMessageBox::Icon IconOf(MessageKind kind) {
  switch (kind) {
    case MessageKind::Error:
      return QMessageBox::Critical;
    case MessageKind::Warning:
      return QMessageBox::Warning;
    case MessageKind::Confirmation:
      return QMessageBox::Question;
    case MessageKind::Information:
      break;
  }
  return QMessageBox::Information;
}

// A message box shown over the middle of the main window, also when it has no owner (the
// box then stays a window of its own): a box the window manager places elsewhere is
// easily missed, or sits partly outside the window it belongs to.
class TCentredMessageBox : public QMessageBox {
 public:
  TCentredMessageBox(QWidget* parent, QWidget* centreOn)
      : QMessageBox(parent), centreOn_(centreOn) {}

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);  // gives the box its size
    FitLongWords();
    // The box is not moved when the window to centre on is gone (the QPointer is null), hidden or
    // minimised; the window manager's placement then stays.
    if (!centreOn_ || !centreOn_->isVisible() || centreOn_->isMinimized()) return;
    MoveFrameCentreTo(this, centreOn_->frameGeometry().center());
  }

 private:
  // Qt caps a box's width well inside the screen and wraps only between words, so a long
  // file name ran past the box's right edge. A word wider than the text's room is given
  // break points there (zero-width spaces, nothing the user sees); the box then lays
  // itself out anew.
  void FitLongWords() {
    // This is Qt's internal text label, found by its object name; when it is not there, the text
    // stays unbroken.
    auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!label) return;
    const QFontMetrics metrics = label->fontMetrics();
    const int room = label->contentsRect().width();
    // The 1<<20 pixel height lets only the width limit the layout, so the result is the widest
    // wrapped line. A single word longer than room makes it wider than room.
    const int used = metrics
                         .boundingRect(QRect(0, 0, room, 1 << 20),
                                       Qt::TextWordWrap | Qt::TextExpandTabs, label->text())
                         .width();
    // room can be 0 or less before a layout, and nothing needs breaking when every line fits.
    if (room <= 0 || used <= room) return;
    // A character's room to spare: shaping can make a run a little wider than its parts.
    label->setText(BreakLongWords(label->text(), metrics, room - metrics.averageCharWidth()));
    // The layout request posted by setText is handled now, so the box has its new size before
    // showEvent centres it.
    QApplication::sendPostedEvents(this, QEvent::LayoutRequest);
  }

  // Example with width 100 and every character 10 px wide: the tenth character brings run to 100
  // and the eleventh would make 110. A zero-width space therefore goes before the eleventh, and
  // the run restarts at 10.
  static QString BreakLongWords(const QString& text, const QFontMetrics& metrics, int width) {
    QString out;
    int run = 0;  // width of the current word so far
    for (const QChar c : text) {
      if (c.isSpace()) {
        // Qt can wrap at any space, so each word starts a new run.
        run = 0;
      } else {
        const int advance = metrics.horizontalAdvance(c);
        // Never inside a character: not before the second half of a pair or a mark.
        if (run > 0 && run + advance > width && !c.isLowSurrogate() && !c.isMark()) {
          out += QChar(0x200B);
          run = 0;
        }
        run += advance;
      }
      out += c;
    }
    return out;
  }

 private:
  // Guarded: becomes null if the main window is deleted while the box is up.
  QPointer<QWidget> centreOn_;
};

}  // namespace

// Example: "Text (*.txt)|*.txt;*.log|All|*.*" gives "Text (*.txt *.log)" and "All (*)".
QStringList QtNameFilters(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList filters;
  // Only pairs are read: a trailing description without patterns is dropped.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    // Qt matches "*.*" only against names with a dot, so it becomes "*" to list every file.
    if (patterns == QStringLiteral("*.*")) patterns = QStringLiteral("*");
    // One pattern list per entry, as a Qt dialog shows it: the description's own list in
    // brackets gives way to the patterns that really apply.
    QString description = parts[i].trimmed();
    const qsizetype open = description.lastIndexOf(QLatin1Char('('));
    // open > 0 keeps a description that starts with "(" whole.
    if (open > 0 && description.endsWith(QLatin1Char(')')))
      description = description.left(open).trimmed();
    filters << description + QStringLiteral(" (") + patterns + QLatin1Char(')');
  }
  return filters;
}

MessageAnswer QtPrompter::ShowMessage(const MessageRequest& request) {
  // withoutOwner drops only the parent; owner_ is still the window the box centres on.
  TCentredMessageBox box(request.withoutOwner ? nullptr : owner_, owner_);
  box.setIcon(IconOf(request.kind));
  box.setWindowTitle(request.caption.isEmpty() ? CaptionOf(request.kind) : request.caption);
  box.setTextFormat(Qt::PlainText);  // never interpret a file name as markup
  QString text = request.text;
  // CR LF pairs become single newlines for the plain-text label.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  box.setText(text);
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;
  QPushButton* yes = nullptr;
  QPushButton* no = nullptr;
  switch (request.buttons) {
    case MessageButtons::Ok:
      ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
      // With OK alone, Escape or closing the box counts as OK.
      box.setEscapeButton(ok);
      break;
    case MessageButtons::OkCancel:
      ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
      cancel = box.addButton(QStringLiteral("Abbrechen"), QMessageBox::RejectRole);
      box.setEscapeButton(cancel);
      break;
    case MessageButtons::YesNo:
      yes = box.addButton(QStringLiteral("&Ja"), QMessageBox::YesRole);
      no = box.addButton(QStringLiteral("&Nein"), QMessageBox::NoRole);
      box.setEscapeButton(no);
      break;
    case MessageButtons::YesNoCancel:
      yes = box.addButton(QStringLiteral("&Ja"), QMessageBox::YesRole);
      no = box.addButton(QStringLiteral("&Nein"), QMessageBox::NoRole);
      cancel = box.addButton(QStringLiteral("Abbrechen"), QMessageBox::RejectRole);
      box.setEscapeButton(cancel);
      break;
  }
  // defaultNo has an effect only for the two sets that contain a No button.
  if (request.defaultNo && no) box.setDefaultButton(no);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  if (clicked && clicked == yes) return MessageAnswer::Yes;
  if (clicked && clicked == no) return MessageAnswer::No;
  if (clicked && clicked == ok) return MessageAnswer::Ok;
  // No button was clicked: Yes/No boxes answer No, an OK box answers OK, and the rest answer
  // Cancel.
  if (request.buttons == MessageButtons::YesNo) return MessageAnswer::No;
  return request.buttons == MessageButtons::Ok ? MessageAnswer::Ok : MessageAnswer::Cancel;
}

std::optional<QString> QtPrompter::ChooseOpenFile(const QString& title, const QString& filter) {
  QFileDialog dialog(owner_, title);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // This is Qt's own dialog, whose button labels setLabelText can change.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  UseProgramSizes(dialog);
  dialog.setNameFilters(QtNameFilters(filter));
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Ö&ffnen"));
  dialog.setLabelText(QFileDialog::Reject, QStringLiteral("Abbrechen"));
  // A rejected dialog and an empty selection both give nullopt.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first();
}

std::optional<QStringList> QtPrompter::ChooseOpenFiles(const QString& title,
                                                       const QString& filter) {
  QFileDialog dialog(owner_, title);
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  UseProgramSizes(dialog);
  // An empty filter sets no filters here, so every file is listed.
  if (!filter.isEmpty()) dialog.setNameFilters(QtNameFilters(filter));
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Ö&ffnen"));
  dialog.setLabelText(QFileDialog::Reject, QStringLiteral("Abbrechen"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles();
}

std::optional<QStringList> QtPrompter::ChooseFilesToWipe(const QStringList& exported,
                                                         const QStringList& changed,
                                                         const QStringList& inUse) {
  // One dialog for the program's run.
  static QPointer<TDualListDlg> dialog;
  // The static QPointer turns null when the dialog is deleted, for instance with its parent, and
  // the next call creates a new one. Until then, the owner_ of the first call stays its parent.
  if (!dialog) dialog = new TDualListDlg(owner_);
  dialog->SetFiles(exported, changed, inUse);
  if (dialog->exec() != QDialog::Accepted) return std::nullopt;
  return dialog->Chosen();
}

std::optional<QString> QtPrompter::ChooseFolder(const QString& caption, const QString& start,
                                                bool allowNewFolder) {
  QFileDialog dialog(owner_, caption);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  UseProgramSizes(dialog);
  // ReadOnly keeps the dialog from creating folders when allowNewFolder is false.
  dialog.setOption(QFileDialog::ReadOnly, !allowNewFolder);
  // A start that is empty or is not an existing folder leaves the dialog's default directory.
  if (!start.isEmpty() && QFileInfo(start).isDir()) dialog.setDirectory(start);
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("&Auswählen"));
  dialog.setLabelText(QFileDialog::Reject, QStringLiteral("Abbrechen"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first();
}

std::optional<QString> QtPrompter::InputText(const QString& caption, const QString& prompt,
                                             const QString& preset) {
  QInputDialog dialog(owner_);
  dialog.setWindowTitle(caption);
  dialog.setLabelText(prompt);
  dialog.setTextValue(preset);
  dialog.setOkButtonText(QStringLiteral("OK"));
  dialog.setCancelButtonText(QStringLiteral("Abbrechen"));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.textValue();
}

PasswordAnswer QtPrompter::AskPassword(const PasswordRequest& request) {
  TPasswordDlg dialog(owner_);
  dialog.keyFileReader = keyFileReader;
  dialog.SetKeyFileFolder(request.keyFileFolder);
  if (!request.caption.isEmpty()) dialog.setWindowTitle(request.caption);
  if (!request.hintHtml.isEmpty()) dialog.SetHint(request.hintHtml);
  // Called after keyFileReader is set, since the button is enabled only when the dialog has a
  // reader.
  dialog.SetKeyFileButtonEnabled(request.keyFileButtonEnabled);
  // The result of exec is not used; the answer is read from the dialog's own state.
  dialog.exec();
  PasswordAnswer answer;
  answer.accepted = !dialog.Cancelled();
  // Exactly one secret is taken: the key text for an accepted key file, otherwise the typed text,
  // which after a cancel has already been wiped.
  if (dialog.keyFileWasUsed) {
    answer.keyFileUsed = true;
    answer.keyText = dialog.TakeKeyText();
  } else {
    answer.typedText = dialog.TakePasswordText();
  }
  return answer;
}

}  // namespace vesp::browser
