/*
 * Lays out the properties dialog in code: a grid of captions and selectable value labels, a column
 * of four attribute check boxes, and OK and Abbruch buttons bound to accept and reject. Show
 * copies one TPropertiesData into these widgets; the dialog keeps no copy of its own, so the
 * boxes' states after exec can be read from the public members.
 */
#include "browser/ui/dialogs/AttributesDlg.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vesp::browser {

TfmProperties::TfmProperties(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("fmProperties"));
  setWindowTitle(QStringLiteral("Eigenschaften"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  // Adds a caption in column 0 and an empty value label in column 1 of the given row, named so it
  // can be found with findChild, and returns the label.
  auto value = [this, grid](const char* caption, const char* name, int row) {
    grid->addWidget(new QLabel(QString::fromUtf8(caption), this), row, 0,
                    Qt::AlignLeft | Qt::AlignTop);
    auto* label = new QLabel(this);
    label->setObjectName(QString::fromLatin1(name));
    // Names come from the container: never read as rich text.
    label->setTextFormat(Qt::PlainText);
    // The value can be selected and copied with the mouse but not edited.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(label, row, 1);
    return label;
  };
  lblName = value("Name:", "lblName", 0);
  lblTyp = value("Typ:", "lblTyp", 1);
  lblSize = value("Größe:", "lblSize", 2);
  lblErstellt = value("Erstellt:", "lblErstellt", 3);
  lblGeaendertAm = value("Geändert am:", "lblGeaendertAm", 4);
  lblLetzterZugriff = value("Letzter Zugriff:", "lblLetzterZugriff", 5);
  grid->addWidget(new QLabel(QStringLiteral("Attribute:"), this), 6, 0,
                  Qt::AlignLeft | Qt::AlignTop);
  auto* boxes = new QVBoxLayout;
  auto box = [this, boxes](const char* caption, const char* name) {
    auto* check = new QCheckBox(QString::fromUtf8(caption), this);
    check->setObjectName(QString::fromLatin1(name));
    boxes->addWidget(check);
    return check;
  };
  cbReadOnly = box("Schreibgeschützt", "cbReadOnly");
  cbHidden = box("Versteckt", "cbHidden");
  cbSystem = box("System", "cbSystem");
  cbArchiv = box("Archiv", "cbArchiv");
  grid->addLayout(boxes, 6, 1);
  // Column 1 takes any extra width, so long values get the room.
  grid->setColumnStretch(1, 1);
  layout->addLayout(grid);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  btnOK = new QPushButton(QStringLiteral("&OK"), this);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  // Enter in the dialog activates OK.
  btnOK->setDefault(true);
  btnAbbruch = new QPushButton(QStringLiteral("Abbruch"), this);
  btnAbbruch->setObjectName(QStringLiteral("btnAbbruch"));
  buttons->addWidget(btnOK);
  buttons->addWidget(btnAbbruch);
  layout->addLayout(buttons);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnAbbruch, &QPushButton::clicked, this, &QDialog::reject);
  setMinimumWidth(320);
}

void TfmProperties::Show(const TPropertiesData& data) {
  lblName->setText(data.name);
  lblTyp->setText(data.type);
  lblSize->setText(data.size);
  lblErstellt->setText(data.created);
  lblGeaendertAm->setText(data.modified);
  lblLetzterZugriff->setText(data.accessed);
  // Each box is paired with its flag so the loop sets the checked and the enabled state alike;
  // with editable false the boxes still show the flags but cannot be changed.
  const std::pair<QCheckBox*, bool> states[] = {{cbReadOnly, data.readOnly},
                                                {cbHidden, data.hidden},
                                                {cbSystem, data.system},
                                                {cbArchiv, data.archive}};
  for (const auto& [check, on] : states) {
    check->setChecked(on);
    check->setEnabled(data.editable);
  }
}

}  // namespace vesp::browser
