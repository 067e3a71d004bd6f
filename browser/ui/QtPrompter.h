// The program's answers to the model's questions: Qt dialogs with German buttons.
#pragma once

#include "browser/model/session/Prompter.h"

#include <functional>

class QWidget;

namespace vesp::browser {

class QtPrompter final : public IPrompter {
 public:
  // Only a non-owning pointer is kept, and a null owner is the default.
  explicit QtPrompter(QWidget* owner = nullptr) : owner_(owner) {}
  // Replaces the stored pointer; null is accepted, as in the constructor.
  void SetOwner(QWidget* owner) { owner_ = owner; }

  MessageAnswer ShowMessage(const MessageRequest& request) override;
  std::optional<QString> ChooseOpenFile(const QString& title, const QString& filter) override;
  std::optional<QString> InputText(const QString& caption, const QString& prompt,
                                   const QString& preset) override;
  PasswordAnswer AskPassword(const PasswordRequest& request) override;
  std::optional<QString> ChooseFolder(const QString& caption, const QString& start,
                                      bool allowNewFolder) override;
  std::optional<QStringList> ChooseOpenFiles(const QString& title, const QString& filter) override;
  std::optional<QStringList> ChooseFilesToWipe(const QStringList& exported,
                                               const QStringList& changed,
                                               const QStringList& inUse) override;

  // Public and empty by default: a callable that takes a widget and a text and gives secret bytes.
  // Calling it while empty throws std::bad_function_call.
  std::function<SecretBytes(QWidget*, const QString&)> keyFileReader;

 private:
  // Raw pointer that this class neither creates nor deletes.
  QWidget* owner_;
};

// "name|patterns|name|patterns" as Qt's name filters ("name (p1 p2)").
QStringList QtNameFilters(const QString& filter);

}  // namespace vesp::browser
