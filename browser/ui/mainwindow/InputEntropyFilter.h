// Hands the user's mouse and key events to the process-wide input-hook registry, where
// the creation engine's entropy pool listens. It only looks; every event goes on.
#pragma once

#include <QObject>

namespace vesp::browser {

class InputEntropyFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace vesp::browser
