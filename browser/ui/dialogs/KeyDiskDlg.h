// TfmKeyDisk ("Schlüsseldatei"): reads a key file, plain or encrypted under its own
// password, checks its validity period and hands its key text to the password prompt.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "browser/keyfile/KeyFileManagers.h"
#include "browser/model/base/PasswordText.h"
#include "browser/model/session/Prompter.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace vesp::browser {

class TfmKeyDisk : public QDialog {
  Q_OBJECT
 public:
  explicit TfmKeyDisk(IPrompter& prompter, QWidget* parent = nullptr);
  ~TfmKeyDisk() override;

  // 1 and 2: reading (2 for the password prompt). This program offers no creation mode.
  void SetDialogMode(int mode) { dialogMode = mode; }
  void SetKeyDiskPath(const QString& folder) { keyDiskPath = folder; }
  // The key text of the accepted key: its first 100 bytes, zero bytes included; empty when
  // no valid key was accepted.
  SecretBytes GetKeyText() const;
  bool KeyHandedOver() const { return handedOver_; }

  // The open dialog (start folder, or empty); tests replace it.
  std::function<std::optional<QString>(QWidget* parent, const QString& startFolder)> chooseFile;
  // The current local time as a DOS date-time; tests replace it.
  std::function<uint32_t()> now;
  std::function<void(int context)> showHelp = [](int) {};

  // Steps, public for tests.
  void btnKeyDiskClick();
  bool LoadKeyFile(const QString& file);
  void tmrCloseTimer();
  void Button1Click();

  int dialogMode = 1;
  QString keyDiskPath;
  bool plainKeyFile = true;
  bool noKeyLoaded = true;
  bool keyInvalid = false;
  QString keyFileName;

  // Controls, named as the form names them, for tests.
  QPushButton* FlatButton1 = nullptr;
  QLabel* stKeyFile = nullptr;
  QLineEdit* evon = nullptr;
  QLineEdit* ebis = nullptr;
  QLabel* stHash = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button4 = nullptr;
  QTimer* tmrClose = nullptr;
  // The hash and the cipher every key file of this dialog is read with.
  keyfile::THashManager keyHash;
  keyfile::TCipherManager keyCipher;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Error(const QString& text);
  void HandOverKey();

  IPrompter& prompter_;
  SecretBytes keyPassword_;
  SecretBytes keyText_;
  bool firstOpen_ = true;
  bool shownOnce_ = false;
  bool handedOver_ = false;
};

// Reads a key file for the password prompt: the dialog in reading mode started in the
// folder, its accepted key text, or nothing (also after Abbrechen). weakKey learns how few bytes a
// key text has before its first zero when that makes a weak password.
SecretBytes ReadKeyFileForPrompt(
    IPrompter& prompter, QWidget* parent, const QString& folder,
    const std::function<void(int context)>& showHelp,
    const std::function<void(std::size_t effectiveBytes)>& weakKey,
    const std::function<std::optional<QString>(QWidget*, const QString&)>& chooseFile = {});

// The log's warning about a key text that acts with few bytes only.
QString WeakKeyFileText(std::size_t effectiveBytes);

}  // namespace vesp::browser
