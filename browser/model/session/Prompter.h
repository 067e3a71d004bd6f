// Every question, message and dialog of the main window goes through this one interface:
// the program answers with Qt dialogs, tests with scripted answers.
#pragma once

#include "browser/model/volume/PasswordText.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace vesp::browser {

enum class MessageKind { Error, Warning, Information, Confirmation };
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MessageAnswer { Ok, Cancel, Yes, No };

struct MessageRequest {
  MessageKind kind = MessageKind::Information;
  MessageButtons buttons = MessageButtons::Ok;
  QString text;     // plain text; "\r\n" breaks lines
  QString caption;  // empty: the caption of the kind
  bool withoutOwner = false;
  bool defaultNo = false;  // Enter answers No (a question whose safe answer is No)
};

inline MessageRequest MakeMessage(MessageKind kind, MessageButtons buttons, const QString& text) {
  MessageRequest r;
  r.kind = kind;
  r.buttons = buttons;
  r.text = text;
  return r;
}

struct PasswordRequest {
  QString caption;   // empty: the prompt's own caption
  QString hintHtml;  // rich text of the hint line (outside text already escaped)
  QString keyFileFolder;
  bool keyFileButtonEnabled = true;
};

struct PasswordAnswer {
  bool accepted = false;  // false: cancelled
  QString typedText;      // raw text as typed or entered on the keyboard ("$" escapes undecoded)
  bool keyFileUsed = false;
  SecretBytes keyText;  // the key file's text when keyFileUsed
};

class IPrompter {
 public:
  virtual ~IPrompter() = default;
  virtual MessageAnswer ShowMessage(const MessageRequest& request) = 0;
  // filter in the "name|patterns|name|patterns" form; nothing when cancelled.
  virtual std::optional<QString> ChooseOpenFile(const QString& title, const QString& filter) = 0;
  virtual std::optional<QString> InputText(const QString& caption, const QString& prompt,
                                           const QString& preset) = 0;
  virtual PasswordAnswer AskPassword(const PasswordRequest& request) = 0;
  // A folder chosen by the user (existing folders only); nothing when cancelled.
  virtual std::optional<QString> ChooseFolder(const QString& caption, const QString& start,
                                              bool allowNewFolder) {
    (void)caption, (void)start, (void)allowNewFolder;
    return std::nullopt;
  }
  // Several existing files chosen by the user; nothing when cancelled.
  virtual std::optional<QStringList> ChooseOpenFiles(const QString& title, const QString& filter) {
    (void)title, (void)filter;
    return std::nullopt;
  }
  // The exported copies the user wants wiped, out of those given; nothing when cancelled.
  // changed: those whose last change did not reach the container; inUse: those another
  // program still holds open.
  virtual std::optional<QStringList> ChooseFilesToWipe(const QStringList& exported,
                                                       const QStringList& changed,
                                                       const QStringList& inUse) {
    (void)exported, (void)changed, (void)inUse;
    return std::nullopt;
  }
};

}  // namespace vesp::browser
