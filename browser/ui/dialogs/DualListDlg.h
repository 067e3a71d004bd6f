// TDualListDlg: the user picks which exported copies are wiped when a container closes.
#pragma once

#include <QDialog>
#include <QStringList>

class QFontMetrics;
class QLabel;
class QListWidget;
class QPushButton;

namespace vesp::browser {

class TDualListDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TDualListDlg(QWidget* parent = nullptr);

  // Fills SrcList with the copies and empties DstList. A changed copy (its last change is
  // not in the container) is red and says so, a copy another program holds open says
  // that; the marks go with an entry into DstList.
  void SetFiles(const QStringList& exported, const QStringList& changed = {},
                const QStringList& inUse = {});
  // The paths of DstList's entries in their order.
  QStringList Chosen() const;

  void IncludeBtnClick();
  void ExcludeBtnClick();
  void IncAllBtnClick();
  void ExcAllBtnClick();
  void ClearBothLists();
  void UpdateMoveButtons();

  QLabel* Label1 = nullptr;
  QLabel* SrcLabel = nullptr;
  QLabel* DstLabel = nullptr;
  QListWidget* SrcList = nullptr;
  QListWidget* DstList = nullptr;
  QPushButton* IncludeBtn = nullptr;
  QPushButton* IncAllBtn = nullptr;
  QPushButton* ExcludeBtn = nullptr;
  QPushButton* ExAllBtn = nullptr;
  QPushButton* OKBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
  QPushButton* HelpBtn = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Widens the dialog so that the lines show whole, within the screen.
  void FitToLines();
  static void MoveSelectedItems(QListWidget* from, QListWidget* to);
  static int FirstSelectedIndex(QListWidget* list);
  void SelectAfterMove(QListWidget* list, int index);
};

// The marks a copy's line carries in the lists.
QString ChangedMark();
QString InUseMark();
// A copy's line within width pixels: the path shortened in its middle, the marks whole.
QString ElideWipeLine(const QFontMetrics& metrics, const QString& path, const QString& marks,
                      int width);

}  // namespace vesp::browser
