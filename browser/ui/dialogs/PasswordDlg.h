// The container password prompt: typed, entered on the on-screen keyboard, or read from a
// key file; the text can be shown plainly and hidden again.
#pragma once

#include "browser/model/base/PasswordText.h"

#include <QDialog>
#include <QString>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace vesp::browser {

class TPasswordDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TPasswordDlg(QWidget* parent);
  ~TPasswordDlg() override;

  void SetHint(const QString& html);
  void SetKeyFileButtonEnabled(bool enabled);
  void SetKeyFileFolder(const QString& folder) { FKeyFileFolder = folder; }
  // The raw text entered ("$" escapes undecoded); the caller decodes and wipes it.
  QString TakePasswordText();
  bool Cancelled() const { return FCancelled; }

  // The key text of an accepted key file (raw bytes, used without decoding).
  SecretBytes TakeKeyText() { return std::move(keyText_); }

  // Reads a key file; returns its key text, or nothing when none was accepted. Without a
  // reader the key-file button stays disabled.
  std::function<SecretBytes(QWidget* parent, const QString& folder)> keyFileReader;

  // Controls, named as the form names them, for tests.
  QLineEdit* Password = nullptr;
  QPushButton* btnpwdchar = nullptr;
  QPushButton* btnHiddenEntry = nullptr;
  QPushButton* btnKeyDisk = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnAbbruch = nullptr;
  QLabel* lblHint = nullptr;
  bool keyFileWasUsed = false;

  void btnOKClick();
  void btnAbbruchClick();
  void btnPwdCharClick();
  void btnHiddenEntryClick();
  void btnKeyDiskClick();
  bool TextHidden() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void reject() override { btnAbbruchClick(); }

 private:
  void HideText(const QColor& bulletColour);

  bool FCancelled = true;
  QString FPasswordText;
  QString FKeyFileFolder;
  SecretBytes keyText_;
  QTimer* tmrFocus = nullptr;
};

}  // namespace vesp::browser
