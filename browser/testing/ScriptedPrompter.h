// A prompter that answers from a script and records every question it was asked.
#pragma once

#include "browser/model/session/Prompter.h"

#include <QStringList>

#include <deque>
#include <functional>

namespace vesp::browser::testing {

// Each queue is consumed from the front, one entry per question of its kind; an empty queue gives
// that kind's default.
class ScriptedPrompter : public IPrompter {
 public:
  // When the queue is empty, ShowMessage answers No to a yes/no question and Ok to any other.
  std::deque<MessageAnswer> messageAnswers;      // default: Ok / No
  std::deque<std::optional<QString>> files;      // default: cancelled
  std::deque<std::optional<QString>> inputs;     // default: cancelled
  // A queued nullopt cancels one password prompt and is used up like an answer.
  std::deque<std::optional<QString>> passwords;  // nullopt: cancelled
  std::deque<std::optional<QString>> folders;    // default: cancelled

  std::deque<std::optional<QStringList>> wipeChoices;  // default: cancelled
  std::deque<std::optional<QStringList>> fileLists;    // default: cancelled
  // Runs inside a question, before its answer is given (the window runs meanwhile).
  std::function<void(const MessageRequest&)> onMessage;

  // The question is recorded before onMessage runs, so the callback already sees it in this list.
  std::vector<MessageRequest> messages;
  std::vector<QStringList> wipeOffers;
  std::vector<QStringList> changedOffers;  // the changed copies of each offer
  std::vector<QStringList> inUseOffers;    // the copies held open elsewhere, of each offer
  std::vector<PasswordRequest> passwordRequests;

  // The order is fixed: record, run the hook, then take the scripted or default answer.
  MessageAnswer ShowMessage(const MessageRequest& request) override {
    messages.push_back(request);
    if (onMessage) onMessage(request);
    if (!messageAnswers.empty()) {
      const MessageAnswer a = messageAnswers.front();
      messageAnswers.pop_front();
      return a;
    }
    return request.buttons == MessageButtons::YesNo ? MessageAnswer::No : MessageAnswer::Ok;
  }
  std::optional<QString> ChooseOpenFile(const QString&, const QString&) override {
    return Pop(files);
  }
  std::optional<QString> InputText(const QString&, const QString&, const QString&) override {
    return Pop(inputs);
  }
  // Every request is recorded, even a cancelled one; it counts as accepted only when the queued
  // entry has a value.
  PasswordAnswer AskPassword(const PasswordRequest& request) override {
    passwordRequests.push_back(request);
    PasswordAnswer answer;
    const std::optional<QString> typed = Pop(passwords);
    answer.accepted = typed.has_value();
    if (typed) answer.typedText = *typed;
    return answer;
  }

  std::optional<QString> ChooseFolder(const QString&, const QString&, bool) override {
    return Pop(folders);
  }

  // An empty queue gives nullopt, which reads as a cancelled dialog.
  std::optional<QStringList> ChooseOpenFiles(const QString&, const QString&) override {
    std::optional<QStringList> result;
    if (!fileLists.empty()) {
      result = fileLists.front();
      fileLists.pop_front();
    }
    return result;
  }
  // The three offer lists grow together, so index i in each belongs to the same call.
  std::optional<QStringList> ChooseFilesToWipe(const QStringList& exported,
                                               const QStringList& changed,
                                               const QStringList& inUse) override {
    wipeOffers.push_back(exported);
    changedOffers.push_back(changed);
    inUseOffers.push_back(inUse);
    std::optional<QStringList> result;
    if (!wipeChoices.empty()) {
      result = wipeChoices.front();
      wipeChoices.pop_front();
    }
    return result;
  }

  // The texts of all recorded questions, in the order they were asked.
  QStringList MessageTexts() const {
    QStringList texts;
    for (const auto& m : messages) texts << m.text;
    return texts;
  }

 private:
  // The front entry is popped even when it is nullopt, so a scripted cancel is used up. An empty
  // queue is left as it is and gives nullopt.
  static std::optional<QString> Pop(std::deque<std::optional<QString>>& queue) {
    std::optional<QString> result;
    if (!queue.empty()) {
      if (queue.front().has_value()) result.emplace(*queue.front());
      queue.pop_front();
    }
    return result;
  }
};

}  // namespace vesp::browser::testing
