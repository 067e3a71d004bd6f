// TfmNewPwd: the dialog in which the user describes a new container (size, file, password
// typed twice) while the password is rated. It creates nothing itself.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "browser/model/base/PasswordText.h"
#include "browser/model/session/Prompter.h"
#include "browser/model/volume/PasswordRating.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QToolButton;

class QVBoxLayout;

namespace vesp::browser {

class TfmNewPwd : public QDialog {
  Q_OBJECT
 public:
  explicit TfmNewPwd(IPrompter& prompter, QWidget* parent = nullptr);
  ~TfmNewPwd() override;

  // The four queries the create command reads after the dialog has closed.
  bool IsCancelled() const { return cancelled; }
  // The decoded password bytes; empty when cancelled.
  SecretBytes GetPassword() const;
  QString GetVolumeFileName() const;
  uint64_t GetVolumeSizeKB() const;
  // The name was chosen in the save dialog, which already asked before replacing a file.
  bool OverwriteConfirmed() const;

  // Why the typed password cannot make a container, or empty: a character outside
  // Windows-1252, a "$00" zero byte (an engine would end the password there) or more than
  // 100 bytes.
  QString PasswordProblem() const;

  // A key file's text instead of a typed password: the key-file dialog behind the button
  // "Schlüsseldatei" (the button is enabled once a reader is set).
  void SetKeyFileReader(std::function<SecretBytes(QWidget* parent)> reader);
  bool KeyFileUsed() const { return !keyText_.empty(); }

  // The save dialog behind the browse button; tests replace it.
  std::function<std::optional<QString>(QWidget* parent, const QString& current)> chooseFile;

  // Controls, named as the form names them, for tests.
  QSpinBox* sedtVespFileSize = nullptr;
  QLineEdit* edtVespFileName = nullptr;
  QToolButton* btnVespFileName = nullptr;
  QLineEdit* edtpwd = nullptr;
  QLineEdit* edtpwdverify = nullptr;
  QPushButton* btnpwdchar = nullptr;
  QPushButton* AdvGlowButton1 = nullptr;
  QPushButton* btnKeyFile = nullptr;
  QLabel* lblLength = nullptr;
  QLabel* lblKey = nullptr;
  QLabel* stBewertung = nullptr;
  QProgressBar* pbpwd = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* AdvGlowButton3 = nullptr;
  QLabel* HTMLabel5 = nullptr;

  // Event handlers, public for tests.
  void edtpwdChange();
  void ApplyOkRule();
  bool PasswordsMatch() const;
  void EnterReleased(QLineEdit* edit);
  void btnpwdcharClick();
  void AdvGlowButton1Click();
  void btnKeyFileClick();
  void btnOKClick();
  void AdvGlowButton3Click();
  void BrowseClick();
  bool TextHidden() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void reject() override;

 private:
  void BuildSizeBox(QVBoxLayout* layout);
  void BuildNameBox(QVBoxLayout* layout);
  void BuildPasswordBox(QVBoxLayout* layout);
  void BuildTipAndButtons(QVBoxLayout* layout);
  void ConnectHandlers();
  void SetLook(bool hidden);
  void ActiveControlChanged(QWidget* now);
  void UpdateFocusColour(QWidget* control, bool focused);
  bool FileNameGiven() const;

  IPrompter& prompter_;
  bool cancelled = true;
  QString passwordText;
  QPointer<QWidget> lastFocused;
  QString confirmedName_;
  std::function<SecretBytes(QWidget*)> keyFileReader_;
  SecretBytes keyText_;  // a key file's text, used as it is
  QMetaObject::Connection focusConnection_;
};

// Texts of the dialog that tests compare.
QString PasswordTooLongText();
QString PasswordZeroByteText();
QString KeyFileEmptyPasswordText();

}  // namespace vesp::browser
