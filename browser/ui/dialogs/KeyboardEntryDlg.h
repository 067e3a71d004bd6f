// The on-screen keyboard: 50 keys drawn as small noisy pictures in changing colours,
// redrawn after every press; the entered text is shown only as "*".
#pragma once

#include "browser/model/volume/KeyboardModel.h"

#include <QDialog>

#include <array>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace vesp::browser {

class TKeyboardEntryDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TKeyboardEntryDlg(QWidget* parent, RandomSource& random = DefaultRandom());
  ~TKeyboardEntryDlg() override;

  KeyboardModel& Model() { return model_; }
  void PressKey(int key);  // igKeyClick
  void Scramble();         // pbScrambleClick
  void ClearText();        // pbClearClick
  QLineEdit* PasswordEdit() const { return edPassword_; }
  QCheckBox* ShiftBox() const { return ckShift_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void PaintKeys();
  QPixmap DrawKeyImage(const QString& text);

  KeyboardModel model_;
  QLineEdit* edPassword_ = nullptr;
  QCheckBox* ckShift_ = nullptr;
  std::array<QLabel*, kKeyCount> keys_{};
};

// Shows the keyboard and keeps the accepted text until WipePassword.
class TKeyboardDialog {
 public:
  ~TKeyboardDialog() { WipePassword(); }
  bool Execute(QWidget* parent);
  void WipePassword();
  QString Password;
};

}  // namespace vesp::browser
