// TfmProperties: an entry's name, type, size, times and attribute boxes. It only shows
// what it is given; reading and writing the attributes is the file operations' work.
#pragma once

#include "browser/model/transfers/FileOperations.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;

namespace vesp::browser {

class TfmProperties : public QDialog {
  Q_OBJECT
 public:
  explicit TfmProperties(QWidget* owner);

  // Fills the labels and boxes; the boxes are enabled only for an editable entry.
  void Show(const TPropertiesData& data);

  QLabel* lblName = nullptr;
  QLabel* lblTyp = nullptr;
  QLabel* lblSize = nullptr;
  QLabel* lblErstellt = nullptr;
  QLabel* lblGeaendertAm = nullptr;
  QLabel* lblLetzterZugriff = nullptr;
  QCheckBox* cbReadOnly = nullptr;
  QCheckBox* cbHidden = nullptr;
  QCheckBox* cbSystem = nullptr;
  QCheckBox* cbArchiv = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnAbbruch = nullptr;
};

}  // namespace vesp::browser
